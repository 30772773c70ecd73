#pragma once
// One chunk of bytes that stations wait for, held once however many of
// them still need it, and the one record of where its bytes are: in
// memory, being written to a spool file, or on disk at a place in one.
// Every station's queue sends from the chunk's own place, so when a write
// job ends, marking its chunks written is all there is to it.
//
// Only the spool changes a chunk, on the relay's thread. While a chunk is
// being written, the writer's threads read its bytes and nothing changes
// them; a chunk one station alone holds, newest in memory, may take on
// more bytes for that station (tiny writes would otherwise cost more in
// records than in bytes), and once shared or written it never changes.

#include <QByteArray>

#include <list>
#include <memory>

namespace platform {

class TSpoolFile;

// A spool file as the spool uses it.
struct TSpoolFileUse {
    std::unique_ptr<TSpoolFile> file;
    qint64 written = 0; // bytes given to it: where the next write goes
    int chunks = 0;     // chunks placed in it, being written or on disk
};

class TSpoolChunk {
public:
    enum class TPlace { Memory, Writing, Disk };

    explicit TSpoolChunk(QByteArray bytes) : bytes_(std::move(bytes)), size_(bytes_.size()) {}

    TPlace Place() const { return place_; }
    qint64 Size() const { return size_; }
    // Its bytes, while in memory or being written.
    const QByteArray& Bytes() const { return bytes_; }
    // Its place in the spool, while being written or on disk.
    const TSpoolFile& File() const { return *file_->file; }
    qint64 Offset() const { return offset_; }

private:
    friend class TSpool;

    QByteArray bytes_;
    qint64 size_ = 0;
    TPlace place_ = TPlace::Memory;
    TSpoolFileUse* file_ = nullptr;
    qint64 offset_ = 0;
    int holders_ = 0;                      // station queues and the write job that hold it
    std::list<TSpoolChunk>::iterator self_; // its node in the spool's list for its place
};

} // namespace platform
