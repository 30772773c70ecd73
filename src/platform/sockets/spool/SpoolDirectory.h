#pragma once
// The directory spool files go to, made and checked as a private directory
// must be: the relayed bytes in it are the stations' logs. Another user who
// could plant a link or a directory of their own at its name would take
// them (or, with a file in its place, force the relay into memory only).
// The check is made on a descriptor that is then kept, and every spool file
// is made relative to it: a name swapped after the check leads nowhere.

#include <QByteArray>

#include <memory>

namespace platform {

class TSpoolDirectory {
public:
    // Opens `path` for spool files. Missing, it is made, with any missing
    // parents, with mode 0700. Present, it must be a directory owned by
    // this user; a looser mode of the directory itself (an older version
    // made it 0755) is closed to others. Reached through a link, which must
    // be this user's, its target is the user's own choice and keeps its
    // mode, but one that others can write is refused. Null with errno set
    // when it is not fit, and then says why on standard error (once per
    // process).
    static std::unique_ptr<TSpoolDirectory> Open(const QByteArray& path);
    ~TSpoolDirectory();
    TSpoolDirectory(const TSpoolDirectory&) = delete;
    TSpoolDirectory& operator=(const TSpoolDirectory&) = delete;

    int Descriptor() const { return fd_; }
    const QByteArray& Path() const { return path_; }

private:
    TSpoolDirectory(int fd, QByteArray path) : fd_(fd), path_(std::move(path)) {}

    int fd_;
    QByteArray path_;
};

} // namespace platform
