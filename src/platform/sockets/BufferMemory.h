#pragma once
// Memory for the bytes connections hold for their stations.
//
// A station that pauses makes every chunk read meanwhile stay in its output
// queue, so each one needs memory beyond what the relay keeps in use: if
// that memory were fresh from the kernel, it would be zero-filled page by
// page on the relay's path (on a virtual machine each page a fault in the
// host as well), and the stations still reading would fall to about half
// their rate while the pause lasts. So the heap keeps it, and it is taken
// once, when the server is made, rather than during the first pause.

#include <cstddef>

namespace platform {

// Chunks of up to `largestChunk` bytes are served from the heap, never from
// mappings of their own; `keptBytes` of them are touched now, and the heap
// returns nothing below twice `keptBytes` to the system.
void KeepBufferMemory(size_t largestChunk, size_t keptBytes);

} // namespace platform
