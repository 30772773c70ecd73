#pragma once
// One file of the spool: bytes written once at increasing offsets and read
// back from there. No name leads to it, so nothing is left on disk however
// the program ends, a kill included.

#include <QByteArray>
#include <QtGlobal>

#include <memory>

struct iovec;

namespace platform {

class TSpoolDirectory;

class TSpoolFile {
public:
    // A new, empty file in `directory` (SpoolDirectory.h), made relative
    // to its descriptor and opened without a name (O_TMPFILE), or unlinked
    // at once where the file system refuses that. Null with errno set when
    // no file can be made there.
    static std::unique_ptr<TSpoolFile> Create(const TSpoolDirectory& directory);
    virtual ~TSpoolFile();
    TSpoolFile(const TSpoolFile&) = delete;
    TSpoolFile& operator=(const TSpoolFile&) = delete;

    int Descriptor() const { return fd_; }

    // Writes `count` buffers at `offset`, retrying short writes; returns the
    // bytes written, fewer than asked with errno set when a write failed
    // (disk full, a file size limit, an I/O error).
    virtual qint64 WriteAt(const iovec* buffers, int count, qint64 offset);
    // Reads `count` buffers from `offset` the same way.
    virtual qint64 ReadAt(const iovec* buffers, int count, qint64 offset);

    // Gives the file's blocks back and closes it on a thread that nothing
    // waits for, the ending program included: closing the last descriptor
    // of a file with no name can wait for the disk to take bytes that are
    // thrown away, and emptying it first lets most of them go unwritten.
    static void Discard(std::unique_ptr<TSpoolFile> file);

protected:
    // Takes `fd` over (a test's own kind of file, failing where it likes).
    explicit TSpoolFile(int fd) : fd_(fd) {}

private:
    int fd_;
};

} // namespace platform
