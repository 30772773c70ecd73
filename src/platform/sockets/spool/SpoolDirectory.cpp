#include "platform/sockets/spool/SpoolDirectory.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Refuses with `error` after saying why, once: a spool that keeps failing
// would otherwise say it at every spill.
bool Refuse(const QByteArray& directory, const char* why, unsigned owner, int error)
{
    static std::atomic<bool> said = false;
    if (!said.exchange(true)) {
        std::fprintf(stderr, "The spool directory %s %s (user %u); it is not used. Remove it, "
                             "or set XDG_CACHE_HOME to a directory of your own.\n",
                     directory.constData(), why, owner);
        std::fflush(stderr);
    }
    errno = error;
    return false;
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

} // namespace

bool PrepareSpoolDirectory(const QByteArray& directory)
{
    MakeMissing(directory);
    const uid_t self = ::geteuid();
    struct stat link = {};
    if (::lstat(directory.constData(), &link) != 0)
        return false;
    if (S_ISLNK(link.st_mode) && link.st_uid != self)
        return Refuse(directory, "is a link another user made", link.st_uid, EPERM);
    const int fd = ::open(directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR)
            return Refuse(directory, "is not a directory", link.st_uid, ENOTDIR);
        return false;
    }
    struct stat target = {};
    bool fit = ::fstat(fd, &target) == 0;
    if (fit && target.st_uid != self) {
        ::close(fd);
        return Refuse(directory, "belongs to another user", target.st_uid, EPERM);
    }
    if (fit && (target.st_mode & 077) != 0)
        fit = ::fchmod(fd, target.st_mode & 0700) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return fit;
}

} // namespace platform
