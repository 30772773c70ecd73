#pragma once
// The end of the process once the program's own teardown is done, and an
// end from inside the event loop that skips it.

#include <functional>

namespace platform {

// `lastWords` runs if exit() is called while the event loop runs, which
// skips every destructor of the program: Qt's xcb plugin does so when the
// X server goes away ("The X11 connection broke"). Set before the loop;
// LoopReturned once it has returned.
void OnExitFromTheLoop(std::function<void()> lastWords);
void LoopReturned();

// Called with the event loop's result after the window has been deleted
// (its stores written, its sockets closed): on Wayland it ends the process
// there, before the application object is destroyed; elsewhere it returns
// and the toolkit is torn down as usual.
//
// Qt's wayland plugin (6.4) can hang in that destruction. It stops its two
// event threads one after the other; the first may quit right after the
// GUI thread prepared a read on the connection for it, and never cancels
// that read, so the second then waits in wl_display_read_events for a
// reader that never comes. Nothing of the program is left to tear down by
// then, and the compositor frees what its client held when the connection
// closes with the process.
void EndHereOnWayland(int exitCode);

} // namespace platform
