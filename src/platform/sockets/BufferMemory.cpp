#include "platform/sockets/BufferMemory.h"

#include <malloc.h>
#include <unistd.h>
#include <vector>

namespace platform {

void KeepBufferMemory(size_t largestChunk, size_t keptBytes)
{
    // Above the largest chunk (with its header), so no chunk gets a mapping
    // of its own that its release would unmap again.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(4 * largestChunk));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * keptBytes));
    // Chunks of the bound's worth, written once and let go: the heap keeps
    // their pages, and the queues' chunks are served from them. A byte a
    // page suffices, written through volatile: the compiler may leave out
    // stores into memory that is freed unread.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<void*> blocks;
    for (size_t held = 0; held < keptBytes; held += largestChunk) {
        auto* block = static_cast<volatile char*>(::malloc(largestChunk));
        if (!block)
            break;
        for (size_t at = 0; at < largestChunk; at += page)
            block[at] = 0;
        blocks.push_back(const_cast<char*>(block));
    }
    for (void* block : blocks)
        ::free(block);
}

} // namespace platform
