#include "platform/BufferMemory.h"

#include "platform/ServerSocket.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <vector>

namespace platform {

void ReserveBufferMemory(size_t bytes)
{
    constexpr size_t kPiece = static_cast<size_t>(kMaxReceiveChunkBytes);
    // Above the largest chunk (with its header), so no chunk gets a mapping
    // of its own that its release would unmap again.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(4 * kPiece));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * bytes));
    std::vector<void*> pieces;
    for (size_t held = 0; held < bytes; held += kPiece) {
        void* piece = std::malloc(kPiece);
        if (!piece)
            break;
        // A store the compiler cannot drop before the free: it makes the
        // kernel provide the pages now.
        ::explicit_bzero(piece, kPiece);
        pieces.push_back(piece);
    }
    for (void* piece : pieces)
        std::free(piece);
}

} // namespace platform
