#include "platform/sockets/spool/SpoolFile.h"

#include "platform/sockets/spool/SpoolDirectory.h"

#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform {

std::unique_ptr<TSpoolFile> TSpoolFile::Create(const TSpoolDirectory& directory)
{
    const int at = directory.Descriptor();
    int fd = ::openat(at, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a named one, its name removed
        // before anything is written to it.
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            const QByteArray name = "spool-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
            fd = ::openat(at, name.constData(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
            if (fd >= 0)
                ::unlinkat(at, name.constData(), 0);
            else if (errno != EEXIST)
                break;
        }
    }
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<TSpoolFile>(new TSpoolFile(fd));
}

TSpoolFile::~TSpoolFile()
{
    ::close(fd_);
}

namespace {

// Moves `count` buffers from or to `offset` with `io` (preadv or pwritev),
// retrying where it moved less than asked; returns the bytes moved, fewer
// with errno set when it failed (EIO for an end of file).
template <class Io>
qint64 MoveAll(Io io, int fd, const iovec* buffers, int count, qint64 offset)
{
    qint64 moved = 0;
    int first = 0;
    size_t skip = 0; // bytes of buffers[first] already moved
    while (first < count) {
        iovec rest[IOV_MAX < 64 ? IOV_MAX : 64];
        int n = 0;
        for (int i = first; i < count && n < int(std::size(rest)); ++i, ++n) {
            const size_t from = i == first ? skip : 0;
            rest[n] = {static_cast<char*>(buffers[i].iov_base) + from, buffers[i].iov_len - from};
        }
        const ssize_t done = io(fd, rest, n, offset + moved);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            if (done == 0)
                errno = EIO;
            return moved;
        }
        moved += done;
        size_t left = static_cast<size_t>(done) + skip;
        skip = 0;
        while (first < count && left >= buffers[first].iov_len) {
            left -= buffers[first].iov_len;
            ++first;
        }
        skip = left;
    }
    return moved;
}

// The files given up, emptied and closed one after another by one thread
// made at the first, never joined: it holds nothing the program still needs.
class TDiscarded {
public:
    static TDiscarded& Instance()
    {
        // Never destroyed, so the thread may outlive main.
        static TDiscarded* const instance = new TDiscarded;
        return *instance;
    }
    void Add(std::unique_ptr<TSpoolFile> file)
    {
        {
            std::lock_guard lock(mutex_);
            files_.push_back(std::move(file));
        }
        added_.notify_one();
    }

private:
    TDiscarded() { std::thread([this] { Run(); }).detach(); }
    void Run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            added_.wait(lock, [this] { return !files_.empty(); });
            std::unique_ptr<TSpoolFile> file = std::move(files_.front());
            files_.pop_front();
            lock.unlock();
            // A failure leaves the blocks in use until the close; nothing else.
            (void)::ftruncate(file->Descriptor(), 0);
            file.reset();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable added_;
    std::deque<std::unique_ptr<TSpoolFile>> files_;
};

} // namespace

qint64 TSpoolFile::WriteAt(const iovec* buffers, int count, qint64 offset)
{
    return MoveAll(::pwritev, fd_, buffers, count, offset);
}

qint64 TSpoolFile::ReadAt(const iovec* buffers, int count, qint64 offset)
{
    return MoveAll(::preadv, fd_, buffers, count, offset);
}

void TSpoolFile::Discard(std::unique_ptr<TSpoolFile> file)
{
    if (file)
        TDiscarded::Instance().Add(std::move(file));
}

} // namespace platform
