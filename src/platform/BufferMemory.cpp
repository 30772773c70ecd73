#include "platform/BufferMemory.h"

#include "platform/ServerSocket.h"

#include <malloc.h>

namespace platform {

void KeepBufferMemory(size_t bytes)
{
    // Above the largest chunk (with its header), so no chunk gets a mapping
    // of its own that its release would unmap again.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(4 * kMaxReceiveChunkBytes));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * bytes));
}

} // namespace platform
