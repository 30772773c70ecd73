#pragma once
// Memory for the bytes connections hold for their stations.
//
// A station that pauses makes every chunk read meanwhile stay in its output
// queue, so each one is memory the process has not had before: the kernel
// zero-fills it page by page, on the relay's path, and the stations still
// reading fall to about half their rate for as long as the pause lasts.
// The heap therefore keeps what it once had, and gets the output-queue
// bound's worth at start.

#include <cstddef>

namespace platform {

// Chunks are served from the heap, never from mappings of their own, the
// heap returns nothing below twice `bytes` to the system, and `bytes` of it
// are touched once now.
void ReserveBufferMemory(size_t bytes);

} // namespace platform
