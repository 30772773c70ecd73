/*
 * Probes an X server by opening and then closing a connection, and a Wayland compositor by
 * checking that its socket path exists.
 */
#include "platform/application/DisplayReach.h"

#include <sys/stat.h>
#include <xcb/xcb.h>

namespace platform {

bool XServerAnswers(const QByteArray& display)
{
    if (display.isEmpty())
        return false;
    xcb_connection_t* connection = xcb_connect(display.constData(), nullptr);
    // xcb_connect yields a connection object even on failure, so the error check decides and the
    // disconnect is needed either way.
    const bool answers = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return answers;
}

bool WaylandSocketThere()
{
    QByteArray name = qgetenv("WAYLAND_DISPLAY");
    if (name.isEmpty())
        name = "wayland-0";
    const QByteArray path = name.startsWith('/') ? name : qgetenv("XDG_RUNTIME_DIR") + '/' + name;
    struct stat status;
    return ::stat(path.constData(), &status) == 0 && S_ISSOCK(status.st_mode);
}

} // namespace platform
