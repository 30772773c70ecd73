#include "platform/files/Files.h"

#include "platform/Exceptions.h"

#include <QCoreApplication>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace platform {
namespace {

// Owns one open descriptor and closes it when dropped.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }

    int Get() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }

    // Closes now, for a caller that must know whether buffered data failed
    // to reach the file (network file systems report that only here).
    bool Close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

// A new file beside target, removed again unless it is renamed into place.
class TemporaryFile {
public:
    // The process id keeps concurrent programs apart, the counter saves
    // within one process; O_EXCL steps over names that a process which died
    // mid-save left behind. Mode 0666 lets open apply the umask.
    explicit TemporaryFile(const QByteArray& target)
    {
        static std::atomic<unsigned> counter{0};
        const QByteArray directory = ExtractFilePath(target);
        const QByteArray prefix = directory + '.' + target.mid(directory.size()) + '.'
            + QByteArray::number(::getpid()) + '.';
        for (int attempt = 0; attempt < 100; ++attempt) {
            const QByteArray candidate = prefix + QByteArray::number(counter++) + ".tmp";
            Descriptor created(::open(candidate.constData(),
                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
            if (created.IsOpen()) {
                path = candidate;
                file = std::move(created);
                return;
            }
            openError = errno;
            if (openError != EEXIST)
                return;
        }
    }
    ~TemporaryFile()
    {
        if (!path.isEmpty())
            ::unlink(path.constData());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    Descriptor file;
    QByteArray path;
    int openError = 0; // why the file could not be created

    bool RenameOver(const QByteArray& target)
    {
        if (::rename(path.constData(), target.constData()) != 0)
            return false;
        path.clear();
        return true;
    }
};

// Non-blocking: a file that another program holds is refused at once, as a
// share-mode open would refuse it, rather than freezing the window. On a
// file system without locks the file is used unlocked.
bool HeldByAnother(int fd, int operation)
{
    return ::flock(fd, operation | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// A save of the same file by another program holds its lock only while it
// writes: two copies closed at once both save, the later one last, if each
// waits that long. Beyond kSavePatience the holder is not saving but keeping
// the file, and the save is refused as before.
bool HeldByAnotherSave(int fd)
{
    using namespace std::chrono_literals;
    constexpr auto kSavePatience = 2s;
    const auto deadline = std::chrono::steady_clock::now() + kSavePatience;
    while (HeldByAnother(fd, LOCK_EX)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Writes all of bytes, going on after partial writes; false on a failure
// or on a write that makes no progress.
bool WriteAll(int fd, const QByteArray& bytes)
{
    const char* next = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t count = ::write(fd, next, left);
        if (count > 0) {
            next += count;
            left -= count;
        } else if (count == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Replaces the contents of the open file with bytes: truncated first, so
// that a failure leaves a prefix of the new contents, never old and new bytes
// mixed. False when any step fails.
bool WriteInPlace(Descriptor& file, const QByteArray& bytes)
{
    return ::ftruncate(file.Get(), 0) == 0 && WriteAll(file.Get(), bytes) && ::fsync(file.Get()) == 0
        && file.Close();
}

// Makes the rename durable. A directory we may not open for reading, or a
// file system that cannot sync one (EINVAL), leaves nothing more to do:
// failing there would refuse every later save of a file already in place.
bool SyncDirectory(const QByteArray& directory)
{
    const Descriptor handle(::open(directory.isEmpty() ? "." : directory.constData(),
        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return !handle.IsOpen() || ::fsync(handle.Get()) == 0 || errno == EINVAL;
}

// The file that symbolic links at fileName lead to, whether or not it exists
// yet, so that a save creates or replaces that file and keeps the links;
// fileName itself when it is no link. A relative link is read against the
// directory of the link. Past kMaxLinkHops (as the kernel's own limit) the
// last link is returned, and opening it then fails with ELOOP.
QByteArray ResolvedTarget(const QByteArray& fileName)
{
    constexpr int kMaxLinkHops = 40;
    QByteArray path = fileName;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        char target[PATH_MAX];
        const ssize_t length = ::readlink(path.constData(), target, sizeof target);
        if (length < 0 || length >= static_cast<ssize_t>(sizeof target))
            return path;
        const QByteArray next(target, length);
        path = next.startsWith('/') ? next : ExtractFilePath(path) + next;
    }
    return path;
}

} // namespace

QByteArray ExeName()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof path))
        return QCoreApplication::applicationFilePath().toLocal8Bit();
    return QByteArray(path, static_cast<int>(n));
}

QByteArray ExtractFilePath(const QByteArray& fileName)
{
    return fileName.left(fileName.lastIndexOf('/') + 1);
}

bool FileExists(const QByteArray& fileName)
{
    struct stat status;
    return ::stat(fileName.constData(), &status) == 0 && !S_ISDIR(status.st_mode);
}

QList<QByteArray> TextToLines(const QByteArray& bytes)
{
    const qsizetype nul = bytes.indexOf('\0');
    const qsizetype end = nul < 0 ? bytes.size() : nul;
    QList<QByteArray> lines;
    qsizetype pos = 0;
    while (pos < end) {
        const qsizetype start = pos;
        while (pos < end && bytes[pos] != '\r' && bytes[pos] != '\n')
            ++pos;
        lines.append(bytes.mid(start, pos - start));
        if (pos < end && bytes[pos] == '\r')
            ++pos;
        if (pos < end && bytes[pos] == '\n')
            ++pos;
    }
    return lines;
}

QByteArray LinesToText(const QList<QByteArray>& lines)
{
    qsizetype size = 0;
    for (const QByteArray& line : lines)
        size += line.size() + 2;
    QByteArray text;
    text.reserve(size);
    for (const QByteArray& line : lines)
        text += line + "\r\n";
    return text;
}

QByteArray LoadFile(const QByteArray& fileName)
{
    const auto openError = [&] {
        return EFOpenError(("Cannot open file " + fileName).toStdString());
    };
    // O_NONBLOCK keeps a FIFO from stalling the open; it is refused below.
    const Descriptor file(::open(fileName.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat status;
    if (!file.IsOpen() || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)
        || HeldByAnother(file.Get(), LOCK_SH))
        throw openError();

    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(file.Get(), buffer, sizeof buffer);
        if (count > 0)
            bytes.append(buffer, count);
        else if (count == 0)
            return bytes;
        else if (errno != EINTR)
            throw openError();
    }
}

void SaveFile(const QByteArray& fileName, const QByteArray& bytes)
{
    const auto createError = [&] {
        return EFCreateError(("Cannot create file " + fileName).toStdString());
    };
    const QByteArray target = ResolvedTarget(fileName);

    // Opening the existing file for writing, without truncating it, asks
    // whether the user may change it; its lock keeps cooperating programs
    // out of it until the new contents have taken its place.
    Descriptor existing(::open(target.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat status {};
    if (existing.IsOpen()) {
        if (::fstat(existing.Get(), &status) != 0 || !S_ISREG(status.st_mode)
            || HeldByAnotherSave(existing.Get()))
            throw createError();
    } else if (errno != ENOENT) {
        throw createError();
    }

    TemporaryFile temporary(target);
    if (!temporary.file.IsOpen() && existing.IsOpen()
        && (temporary.openError == EACCES || temporary.openError == EPERM)) {
        // A file the user may write in a directory the user may not: the
        // contents go into the file itself, under its lock. Not all or
        // nothing, but refusing would leave the list unsavable and the window
        // impossible to close.
        if (!WriteInPlace(existing, bytes))
            throw EWriteError("Stream write error");
        return;
    }
    if (!temporary.file.IsOpen()
        || (existing.IsOpen() && ::fchmod(temporary.file.Get(), status.st_mode & 07777) != 0))
        throw createError();

    if (!WriteAll(temporary.file.Get(), bytes) || ::fsync(temporary.file.Get()) != 0
        || !temporary.file.Close() || !temporary.RenameOver(target)
        || !SyncDirectory(ExtractFilePath(target)))
        throw EWriteError("Stream write error");
}

} // namespace platform
