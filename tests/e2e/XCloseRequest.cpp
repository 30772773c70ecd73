/*
 * Asks a window to close the way a title bar's close button does: a WM_PROTOCOLS client message
 * naming WM_DELETE_WINDOW, sent over an X connection of its own; true once Xlib has sent it.
 */
#include "XSession.h"

#include <X11/Xlib.h>

bool XSession::RequestClose(const QByteArray& window) const
{
    Display* x = XOpenDisplay(display.toLatin1().constData());
    if (!x)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window.toULong();
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With NoEventMask the message goes to the client that created the window, not to a window
    // manager listening on the root.
    const bool sent = XSendEvent(x, event.xclient.window, False, NoEventMask, &event) != 0;
    XCloseDisplay(x);
    return sent;
}
