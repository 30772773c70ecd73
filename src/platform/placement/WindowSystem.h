#pragma once
// What the window system lets a window do, and where it has room.

#include <QRect>

namespace platform {

// Whether a client places its own windows and is told where they are. On
// Wayland the compositor places every window and tells the client nothing
// of its position; nor can a client start minimised there.
bool ClientPlacesWindows();

// Whether any part of `outer` lies on a screen.
bool OnSomeScreen(const QRect& outer);

// `outer` moved, and shrunk where it must be, into the available area
// (without panels and docks) of the screen it mostly lies on, or of the
// primary screen when it lies on none: every edge, and so every control,
// within reach. Where the client does not place windows, only its size is fitted.
QRect FitIntoAvailableArea(const QRect& outer);

} // namespace platform
