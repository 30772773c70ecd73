/*
 * Holds count_ descriptors of /dev/null open until Release closes them; Fill tops the set up again
 * and stops at the first open that fails.
 */
#include "platform/files/DescriptorReserve.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

bool TDescriptorReserve::Fill()
{
    while (static_cast<int>(held_.size()) < count_) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        held_.push_back(fd);
    }
    return true;
}

void TDescriptorReserve::Release()
{
    for (int fd : held_)
        ::close(fd);
    held_.clear();
}

} // namespace platform
