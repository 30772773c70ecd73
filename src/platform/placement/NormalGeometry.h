#pragma once
// A window's normal outer rectangle (the one it has when neither maximised,
// full screen nor minimised), followed through the geometry changes the
// window system reports. A window manager may move and resize the window
// towards its maximised geometry before it says the window is maximised
// (fluxbox does it in steps, one direction at a time): such steps give the
// window the whole available width or height, so a geometry like that is
// taken back when the maximised state follows it.

#include <QRect>

namespace platform {

class NormalGeometry {
public:
    // The rectangle the window is given before it is shown.
    void Start(const QRect& outer);
    // A geometry seen while the window's state is normal: its client area,
    // its outer frame and the available area of its screen.
    void Seen(const QRect& client, const QRect& outer, const QRect& available);
    // The window has become maximised or full screen.
    void Maximised();

    QRect Outer() const { return latest_; }
    // The width and height the frame adds to the client area; empty until
    // a frame has been seen.
    QSize Frame() const { return frame_; }

    // Whether a frame of this size is such a step: it fills the available
    // width or height.
    static bool IsMaximiseStep(const QSize& frame, const QRect& available);

private:
    QRect latest_;
    // The latest geometry that does not fill the available width or height.
    QRect settled_;
    // The largest frame seen around the client area in normal state: the
    // frame a window manager reports in the middle of its steps may already
    // be its thinner maximised one.
    QSize frame_{0, 0};
};

} // namespace platform
