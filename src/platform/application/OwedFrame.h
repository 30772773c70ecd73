#pragma once
// Hiding a window: on Wayland only once the compositor owes it no frame.

class QWidget;

namespace platform {

// Qt's wayland plugin (6.4) takes a window's frame callback on an event
// thread of its own and destroys it there without its lock; a window
// hidden while that runs destroys the same callback again, and libwayland
// aborts the process. The plugin holds a window's update requests back
// while a callback is outstanding, so one that comes through says none
// is: the window is hidden right there, before anything can draw (and ask
// for a new callback). Input is held off meanwhile. Where the compositor
// owes the frame for more than half a second, or takes the window off the
// screen, it is hidden then. Elsewhere it is hidden at once.
void HideOnceNoFrameIsOwed(QWidget& window);

} // namespace platform
