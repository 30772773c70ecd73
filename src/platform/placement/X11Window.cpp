#include "platform/placement/X11Window.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>
#include <QWidget>
#include <QWindow>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include <xcb/xcb.h>

namespace platform {

namespace {

// The X connection when the program runs on X11. The offscreen platform
// may answer for an X connection its windows are not on.
xcb_connection_t* Connection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (QGuiApplication::platformName() != "xcb" || !x11)
        return nullptr;
    return x11->connection();
}

template <class Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

template <class Reply>
Owned<Reply> Own(Reply* reply)
{
    return Owned<Reply>(reply, &std::free);
}

xcb_atom_t Atom(xcb_connection_t* connection, const char* name)
{
    const auto reply = Own(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

xcb_window_t RootOf(xcb_connection_t* connection)
{
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

// The 32-bit values of a property; empty when it is not set.
std::vector<uint32_t> Cardinals(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                xcb_atom_t type)
{
    const auto reply = Own(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, type, 0, 16), nullptr));
    if (!reply || reply->format != 32 || reply->type != type)
        return {};
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    return std::vector<uint32_t>(values, values + xcb_get_property_value_length(reply.get()) / 4);
}

// The X server counts device pixels, Qt's widgets logical ones: at a scale
// of 2 a point is twice as far from its screen's top left corner on the
// server, the corner itself being the same in both (as Qt scales it).
struct PixelScale {
    QPointF origin;  // the window's screen's top left corner
    qreal factor;    // device pixels per logical one

    explicit PixelScale(const QWidget& window)
        : origin(window.screen() ? QPointF(window.screen()->geometry().topLeft()) : QPointF()),
          factor(window.windowHandle()->devicePixelRatio())
    {
    }
    QPoint ToDevice(const QPoint& logical) const { return (origin + (logical - origin) * factor).toPoint(); }
    QPoint ToLogical(const QPoint& device) const { return (origin + (device - origin) / factor).toPoint(); }
};

// The frame the window manager has set in _NET_FRAME_EXTENTS of `window`;
// none while it is unset, and zeros where it has put no frame (yet).
std::optional<QMargins> FrameExtentsProperty(xcb_connection_t* connection, xcb_window_t window)
{
    static const xcb_atom_t extents = Atom(connection, "_NET_FRAME_EXTENTS");
    const std::vector<uint32_t> e = Cardinals(connection, window, extents, XCB_ATOM_CARDINAL);
    if (e.size() != 4)
        return std::nullopt;
    return QMargins(int(e[0]), int(e[2]), int(e[1]), int(e[3]));  // left, right, top, bottom
}

} // namespace

std::optional<QMargins> AnnouncedFrameExtents()
{
    xcb_connection_t* connection = Connection();
    if (!connection)
        return std::nullopt;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    // An EWMH window manager names its check window on the root; without
    // one no answer would come.
    if (Cardinals(connection, screen->root, Atom(connection, "_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW).empty())
        return std::nullopt;
    // Asked for a window of our own that is never shown, so that the
    // program's window is left to Qt alone until it is.
    const xcb_window_t probe = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_client_message_event_t request = {};
    request.response_type = XCB_CLIENT_MESSAGE;
    request.format = 32;
    request.window = probe;
    request.type = Atom(connection, "_NET_REQUEST_FRAME_EXTENTS");
    xcb_send_event(connection, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&request));
    xcb_flush(connection);
    // The answer is a property the window manager sets on the window; Qt's
    // own thread takes the events, so the property itself is looked at.
    std::optional<QMargins> announced;
    QDeadlineTimer deadline(1000);
    for (;;) {
        const std::optional<QMargins> e = FrameExtentsProperty(connection, probe);
        // Some answer nothing but zeros for a window they have not framed yet.
        if (e && !e->isNull())
            announced = e;
        if (e || deadline.hasExpired())
            break;
        QThread::msleep(5);
    }
    xcb_destroy_window(connection, probe);
    xcb_flush(connection);
    return announced;
}

std::optional<QMargins> FrameExtents(const QWidget& window)
{
    xcb_connection_t* connection = Connection();
    if (!connection || !window.windowHandle())
        return std::nullopt;
    return FrameExtentsProperty(connection, xcb_window_t(window.winId()));
}

std::optional<QPoint> ClientOriginOnScreen(const QWidget& window)
{
    xcb_connection_t* connection = Connection();
    if (!connection || !window.windowHandle())
        return std::nullopt;
    const auto origin = Own(xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, xcb_window_t(window.winId()), RootOf(connection), 0, 0),
        nullptr));
    if (!origin)
        return std::nullopt;
    return PixelScale(window).ToLogical(QPoint(origin->dst_x, origin->dst_y));
}

bool MoveClientArea(const QWidget& window, const QPoint& to)
{
    xcb_connection_t* connection = Connection();
    if (!connection || !window.windowHandle())
        return false;
    const QPoint device = PixelScale(window).ToDevice(to);
    const uint32_t place[] = {uint32_t(device.x()), uint32_t(device.y())};
    xcb_configure_window(connection, xcb_window_t(window.winId()), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
    xcb_flush(connection);
    return true;
}

void LeaveOutOfTaskbars(const QWidget& window)
{
    xcb_connection_t* connection = Connection();
    if (!connection)
        return;
    const xcb_atom_t skipTaskbar = Atom(connection, "_NET_WM_STATE_SKIP_TASKBAR");
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, xcb_window_t(window.winId()),
                        Atom(connection, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &skipTaskbar);
}

bool IsCloseRequest(const void* xcbEvent, const QWidget& window)
{
    xcb_connection_t* connection = Connection();
    const auto* event = static_cast<const xcb_generic_event_t*>(xcbEvent);
    if (!connection || (event->response_type & 0x7f) != XCB_CLIENT_MESSAGE || !window.windowHandle())
        return false;
    const auto* message = static_cast<const xcb_client_message_event_t*>(xcbEvent);
    static const xcb_atom_t protocols = Atom(connection, "WM_PROTOCOLS");
    static const xcb_atom_t deleteWindow = Atom(connection, "WM_DELETE_WINDOW");
    return message->window == xcb_window_t(window.winId()) && message->type == protocols &&
           message->format == 32 && message->data.data32[0] == deleteWindow;
}

bool IsFrameExtentsChange(const void* xcbEvent, const QWidget& window)
{
    xcb_connection_t* connection = Connection();
    const auto* event = static_cast<const xcb_generic_event_t*>(xcbEvent);
    if (!connection || (event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY || !window.windowHandle())
        return false;
    const auto* change = static_cast<const xcb_property_notify_event_t*>(xcbEvent);
    static const xcb_atom_t extents = Atom(connection, "_NET_FRAME_EXTENTS");
    return change->window == xcb_window_t(window.winId()) && change->atom == extents;
}

} // namespace platform
