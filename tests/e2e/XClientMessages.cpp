// The client messages a window manager acts on, sent as Xlib sends them
// (kept here, away from Qt's headers, because of Xlib's macros).

#include "XSession.h"

#include <X11/Xlib.h>

namespace {

// Sends `type` about `window` with up to three data words, to the window
// itself or, as EWMH asks for requests to the window manager, to the root.
bool SendClientMessage(const QString& display, const QByteArray& window, const char* type,
                       std::initializer_list<long> data, bool toRoot)
{
    Display* x = XOpenDisplay(display.toLatin1().constData());
    if (!x)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window.toULong();
    event.xclient.message_type = XInternAtom(x, type, False);
    event.xclient.format = 32;
    int i = 0;
    for (const long word : data)
        event.xclient.data.l[i++] = word;
    const bool sent =
        toRoot ? XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0
               : XSendEvent(x, event.xclient.window, False, NoEventMask, &event) != 0;
    XCloseDisplay(x);
    return sent;
}

long AtomNamed(const QString& display, const char* name)
{
    Display* x = XOpenDisplay(display.toLatin1().constData());
    if (!x)
        return 0;
    const long atom = long(XInternAtom(x, name, False));
    XCloseDisplay(x);
    return atom;
}

} // namespace

bool XSession::RequestClose(const QByteArray& window) const
{
    return SendClientMessage(display, window, "WM_PROTOCOLS",
                             {AtomNamed(display, "WM_DELETE_WINDOW"), CurrentTime}, false);
}

bool XSession::RequestMaximised(const QByteArray& window, bool maximised) const
{
    // 1 adds the states, 0 removes them; the last word names a pager as the source.
    return SendClientMessage(display, window, "_NET_WM_STATE",
                             {maximised ? 1 : 0, AtomNamed(display, "_NET_WM_STATE_MAXIMIZED_VERT"),
                              AtomNamed(display, "_NET_WM_STATE_MAXIMIZED_HORZ"), 2},
                             true);
}

bool XSession::RequestActive(const QByteArray& window) const
{
    return SendClientMessage(display, window, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0}, true);
}
