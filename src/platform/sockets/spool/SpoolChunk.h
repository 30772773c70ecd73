#pragma once
// One chunk of bytes that stations wait for, held once however many of
// them still need it, and the one record of where its bytes are: in
// memory, being written to a spool file, on disk at a place in one, or on
// disk and being read back into memory (or read back) for a station that
// has come to it. Every station's queue sends from the chunk's own place,
// so when a write or a read job ends, marking its chunks is all there is
// to it.
//
// Only the spool changes a chunk, on the relay's thread. While a chunk is
// being written, the writer's threads read its bytes and nothing changes
// them; while it is being read back, a writer's thread fills its bytes and
// nothing else touches them; a chunk one station alone holds, newest in memory, may take on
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
    qint64 reached = 0; // the furthest a write that failed got
    int chunks = 0;     // chunks placed in it, being written or on disk
};

class TSpoolChunk {
public:
    enum class TPlace {
        Memory,      // in memory only
        Writing,     // in memory, and being written to its place in a file
        Disk,        // at its place in a file only
        ReadingBack, // at its place, and being read into memory beside the relay
        ReadBack,    // at its place, and in memory again: sent from there
        Unreadable,  // at its place, which could not be read back
    };

    explicit TSpoolChunk(QByteArray bytes) : bytes_(std::move(bytes)), size_(bytes_.size()) {}

    TPlace Place() const { return place_; }
    // Its bytes can be sent from memory.
    bool InMemory() const
    {
        return place_ == TPlace::Memory || place_ == TPlace::Writing || place_ == TPlace::ReadBack;
    }
    // It has a place in a file, written.
    bool OnDisk() const { return place_ != TPlace::Memory && place_ != TPlace::Writing; }
    qint64 Size() const { return size_; }
    // Its bytes, while InMemory().
    const QByteArray& Bytes() const { return bytes_; }
    // Its place in the spool, while being written or OnDisk().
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
