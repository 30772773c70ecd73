#pragma once
// What the X server and the window manager say on X11, where Qt has no
// call for it or its own idea of a window lags behind: the frame a window
// manager will put around a new window, where a window's client area is
// now and a move of it, and a request to close it. Outside X11 (Wayland,
// offscreen) each answers nothing. A shown window's place is in Qt's
// logical pixels, as its widget's geometry is, whatever the scale: the X
// server's device pixels stay inside.

#include <QMargins>
#include <QRect>
#include <optional>

class QWidget;

namespace platform {

// The frame the window manager says it will put around a new window
// (asked with _NET_REQUEST_FRAME_EXTENTS for one that is never shown): the
// left, top, right and bottom widths, in the X server's device pixels (a
// frame has no window to scale by). None without a window manager, when
// it answers zeros, or when it has not answered within a second.
std::optional<QMargins> AnnouncedFrameExtents();

// The frame the window manager has put around the shown `window`
// (_NET_FRAME_EXTENTS), in the X server's pixels: Qt learns of a frame only
// from a move or a resize that follows it. None outside X11 or while unset.
std::optional<QMargins> FrameExtents(const QWidget& window);

// Where the top left corner of the shown `window`'s client area is on the
// screen, as the X server has it now. Its size is the one Qt has: the
// server's lags behind a resize the program has asked for until the window
// manager carries it out, while Qt has it at once (and hears of any other
// size the manager gives instead).
std::optional<QPoint> ClientOriginOnScreen(const QWidget& window);

// Asks the window manager to put the client area of the shown `window` at
// `to`, as the X server has it: Qt's own idea of where the window is may
// be one the manager has since left without telling (i3), and Qt asks
// nothing for a place it believes the window has. False outside X11.
bool MoveClientArea(const QWidget& window, const QPoint& to);

// Asks taskbars to leave `window` out (_NET_WM_STATE_SKIP_TASKBAR): some
// list dialogs too (icewm, as it comes). Called before it is mapped,
// where Qt adds its own states to those already set.
void LeaveOutOfTaskbars(const QWidget& window);

// Whether the X event `xcbEvent` asks `window` to close: the window
// manager's WM_DELETE_WINDOW message, sent for the title bar's close button.
bool IsCloseRequest(const void* xcbEvent, const QWidget& window);

// Whether the X event `xcbEvent` tells that the window manager has set the
// frame extents of `window` (a change of _NET_FRAME_EXTENTS).
bool IsFrameExtentsChange(const void* xcbEvent, const QWidget& window);

} // namespace platform
