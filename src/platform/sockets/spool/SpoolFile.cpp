#include "platform/sockets/spool/SpoolFile.h"

#include "platform/sockets/spool/SpoolDirectory.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform {

std::unique_ptr<TSpoolFile> TSpoolFile::Create(const QByteArray& directory)
{
    if (!PrepareSpoolDirectory(directory))
        return nullptr;
    int fd = ::open(directory.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a named one, its name removed
        // before anything is written to it.
        QByteArray name = directory + "/spool-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(name.constData());
    }
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<TSpoolFile>(new TSpoolFile(fd));
}

TSpoolFile::~TSpoolFile()
{
    ::close(fd_);
}

qint64 TSpoolFile::WriteAt(const iovec* buffers, int count, qint64 offset)
{
    qint64 written = 0;
    int first = 0;
    size_t skip = 0; // bytes of buffers[first] already written
    while (first < count) {
        iovec rest[IOV_MAX < 64 ? IOV_MAX : 64];
        int n = 0;
        for (int i = first; i < count && n < int(std::size(rest)); ++i, ++n) {
            const size_t from = i == first ? skip : 0;
            rest[n] = {static_cast<char*>(buffers[i].iov_base) + from, buffers[i].iov_len - from};
        }
        const ssize_t done = ::pwritev(fd_, rest, n, offset + written);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            if (done == 0)
                errno = EIO;
            return written;
        }
        written += done;
        size_t left = static_cast<size_t>(done) + skip;
        skip = 0;
        while (first < count && left >= buffers[first].iov_len) {
            left -= buffers[first].iov_len;
            ++first;
        }
        skip = left;
    }
    return written;
}

void TSpoolFile::Empty()
{
    // A failure leaves the blocks in use until the file closes; nothing else.
    (void)::ftruncate(fd_, 0);
}

} // namespace platform
