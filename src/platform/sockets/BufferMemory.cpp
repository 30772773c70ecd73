#include "platform/sockets/BufferMemory.h"

#include <malloc.h>

namespace platform {

void KeepBufferMemory(size_t largestChunk, size_t keptBytes)
{
    // Above the largest chunk (with its header), so no chunk gets a mapping
    // of its own that its release would unmap again.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(4 * largestChunk));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * keptBytes));
}

} // namespace platform
