// What the X server shows of a window, read as Xlib reads it (kept here,
// away from Qt's headers, because of Xlib's macros).

#include "XSession.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

quint32 XSession::Pixel(const QByteArray& window, int x, int y) const
{
    Display* connection = XOpenDisplay(display.toLatin1().constData());
    if (!connection)
        return 0;
    // A window gone meanwhile reads black too, instead of Xlib ending the test.
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    quint32 colour = 0;
    if (XImage* image = XGetImage(connection, window.toULong(), x, y, 1, 1, AllPlanes, ZPixmap)) {
        colour = quint32(XGetPixel(image, 0, 0)) & 0xffffff;
        XDestroyImage(image);
    }
    XCloseDisplay(connection);
    XSetErrorHandler(previous);
    return colour;
}
