#pragma once
// Whether a window system answers where the environment points, asked
// before the toolkit is started: the toolkit aborts the process when the
// display it was given cannot be opened.

#include <QByteArray>

namespace platform {

// An X server accepts a connection at `display` (":0", "host:1.0"; empty
// for none named, which no server answers).
bool XServerAnswers(const QByteArray& display);

// A Wayland compositor's socket is there: WAYLAND_DISPLAY (wayland-0 when
// unset) in XDG_RUNTIME_DIR, or WAYLAND_DISPLAY itself when it is a path.
bool WaylandSocketThere();

} // namespace platform
