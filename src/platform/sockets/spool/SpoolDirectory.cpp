#include "platform/sockets/spool/SpoolDirectory.h"

#include "platform/journal/Journal.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Refuses with `error` after saying why, once: a spool that keeps failing
// would otherwise say it at every spill.
std::unique_ptr<TSpoolDirectory> Refuse(const QByteArray& directory, const char* why, unsigned owner, int error)
{
    static std::atomic<bool> said = false;
    if (!said.exchange(true)) {
        TJournal::Instance().Notice("The spool directory " + directory + " " + why + " (user " +
                                    QByteArray::number(owner) +
                                    "); it is not used. Remove it, or set XDG_CACHE_HOME to a directory of your own.");
    }
    errno = error;
    return nullptr;
}

// Makes each missing directory on the way to `directory`, and it, with mode
// 0700 (the base-directory rule for a cache made on the user's behalf).
void MakeMissing(const QByteArray& directory)
{
    for (qsizetype end = directory.indexOf('/', 1); ; end = directory.indexOf('/', end + 1)) {
        const QByteArray step = end < 0 ? directory : directory.left(end);
        if (::mkdir(step.constData(), 0700) != 0 && errno != EEXIST)
            return; // the checks below say what is wrong
        if (end < 0)
            return;
    }
}

// Closes `fd` keeping errno.
void CloseKeepingError(int fd)
{
    const int error = errno;
    ::close(fd);
    errno = error;
}

} // namespace

std::unique_ptr<TSpoolDirectory> TSpoolDirectory::Open(const QByteArray& path)
{
    MakeMissing(path);
    const uid_t self = ::geteuid();
    // Without following a link first: then the directory opened is the one
    // the program made or found at the name itself.
    int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool linked = fd < 0 && (errno == ELOOP || errno == ENOTDIR);
    struct stat link = {};
    if (linked) {
        if (::lstat(path.constData(), &link) != 0)
            return nullptr;
        if (!S_ISLNK(link.st_mode))
            return Refuse(path, "is not a directory", link.st_uid, ENOTDIR);
        if (link.st_uid != self)
            return Refuse(path, "is a link another user made", link.st_uid, EPERM);
        fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 && errno == ENOTDIR)
            return Refuse(path, "is not a directory", link.st_uid, ENOTDIR);
    }
    if (fd < 0)
        return nullptr;
    struct stat target = {};
    if (::fstat(fd, &target) != 0) {
        CloseKeepingError(fd);
        return nullptr;
    }
    if (target.st_uid != self) {
        ::close(fd);
        return Refuse(path, "belongs to another user", target.st_uid, EPERM);
    }
    if (linked && (target.st_mode & S_IWOTH) != 0) {
        ::close(fd);
        return Refuse(path, "is a link to a directory others can write", target.st_uid, EPERM);
    }
    if (!linked && (target.st_mode & 077) != 0 && ::fchmod(fd, target.st_mode & 0700) != 0) {
        CloseKeepingError(fd);
        return nullptr;
    }
    return std::unique_ptr<TSpoolDirectory>(new TSpoolDirectory(fd, path));
}

TSpoolDirectory::~TSpoolDirectory()
{
    ::close(fd_);
}

} // namespace platform
