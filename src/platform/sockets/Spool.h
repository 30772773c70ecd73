#pragma once
// The bytes stations wait for, shared by all of them. A chunk that several
// stations must still be sent is held once: in memory while what waits
// there stays within a bound for all stations together, then, oldest first,
// written once to a spool file on disk, each station sending from its own
// place in it. A file's space is given back once no station needs any of
// it. The spool's own bound is the last resort: past it, or when its
// memory cannot be written out (disk full, a file size limit), the station
// furthest behind must go, and with it its share.
//
// The station queues (SocketOutputQueue.h) hold places in the spool; the
// spool moves them to disk and tells which station is furthest behind.

#include <QByteArray>

#include <list>
#include <memory>
#include <vector>

namespace platform {

class TSocketOutputQueue;
class TSpoolFile;

struct TSpoolLimits {
    qsizetype memoryBytes; // waiting chunks in memory, all stations together, bookkeeping included
    qint64 diskBytes;      // spool file bytes past which the station furthest behind is dropped
    qint64 fileBytes;      // bytes written to one spool file before the next is begun
};

class TSpool {
public:
    // Spool files go to `directory`, made when the first is needed; with
    // none there (or an empty name) waiting bytes stay in memory and its
    // bound is the only one.
    TSpool(const TSpoolLimits& limits, QByteArray directory);
    ~TSpool();
    TSpool(const TSpool&) = delete;
    TSpool& operator=(const TSpool&) = delete;

    // What waits in memory, each chunk's and each holder's bookkeeping included.
    qsizetype MemoryBytes() const { return memoryBytes_; }
    // Bytes of the spool files in use.
    qint64 DiskBytes() const { return diskBytes_; }

    // Whether a station must go: the files have passed their bound, or
    // memory has passed its own and could not be written out. Answered by
    // dropping FurthestBehind(), whose Clear gives its share back.
    bool DropDue();
    // The queue with the most bytes waiting; null when none waits.
    TSocketOutputQueue* FurthestBehind() const;

private:
    friend class TSocketOutputQueue;

    struct TChunk {
        QByteArray data;
        std::vector<TSocketOutputQueue*> holders; // by slot; null once that holder is done with it
        size_t holding = 0;                        // holders not yet done
        std::list<TChunk>::iterator place;         // its own place in memory_
    };
    struct TFile {
        std::unique_ptr<TSpoolFile> file;
        qint64 written = 0; // bytes written: the next write's offset
        qint64 needed = 0;  // bytes stations still send from it, once per station
    };

    void Register(TSocketOutputQueue* queue);
    void Unregister(TSocketOutputQueue* queue);
    // The chunk of `data` for one more holder: the newest chunk when it is
    // the same bytes (a chunk relayed to many stations), else a new one.
    TChunk* Hold(const QByteArray& data, TSocketOutputQueue* holder, size_t& slot);
    // The holder in `slot` is done with the chunk.
    void Let(TChunk* chunk, size_t slot);
    // Stations sent (or dropped) `bytes` of what they needed from `file`.
    void Sent(TFile* file, qint64 bytes);
    // Writes the oldest chunks out while memory is over its bound.
    void SpillIfOver();
    // One write of the oldest chunks; false when it failed or there is no file.
    bool SpillBatch();
    TFile* FileFor(qint64 bytes);
    void MoveToDisk(TChunk& chunk, TFile* file, qint64 offset);
    void Free(TChunk& chunk);

    TSpoolLimits limits_;
    QByteArray directory_;                      // where files are made; empty: memory only
    std::list<TChunk> memory_;                  // chunks in memory, oldest first
    std::vector<std::unique_ptr<TFile>> files_; // files in use, oldest first; the last is written
    qsizetype memoryBytes_ = 0;
    qint64 diskBytes_ = 0;
    std::vector<TSocketOutputQueue*> queues_;   // every queue, for FurthestBehind
};

} // namespace platform
