#pragma once
// Memory for the bytes connections hold for their stations.
//
// A station that pauses makes every chunk read meanwhile stay in its output
// queue, so each one needs memory beyond what the relay keeps in use: if
// the heap gave back what the last pause freed, the kernel would zero-fill
// it again page by page, on the relay's path, and the stations still
// reading would fall to about half their rate while the pause lasts.

#include <cstddef>

namespace platform {

// Chunks of up to `largestChunk` bytes are served from the heap, never from
// mappings of their own, and the heap returns nothing below twice `keptBytes`
// to the system.
void KeepBufferMemory(size_t largestChunk, size_t keptBytes);

} // namespace platform
