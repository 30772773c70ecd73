#pragma once
// The bytes stations wait for, shared by all of them. A chunk that several
// stations must still be sent is held once: in memory while what waits
// there stays within a bound for all stations together, then, oldest first,
// written once to a spool file on disk, each station sending from its own
// place in it. The writing is done beside the relay, on threads of its
// own (SpoolWriter.h); the relay waits for it only when memory would pass
// its bound. A file's space is given back once no station needs any of
// it. The spool's own bound is the last resort: past it, or when its
// memory cannot be written out (disk full, a file size limit), the station
// furthest behind must go, and with it its share.
//
// The station queues (SocketOutputQueue.h) hold places in the spool; the
// spool moves them to disk and tells which station is furthest behind.

#include <QByteArray>
#include <QObject>

#include <list>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

class TSocketOutputQueue;
class TSpoolFile;
class TSpoolWriter;

struct TSpoolLimits {
    qsizetype memoryBytes; // waiting chunks in memory, all stations together, bookkeeping included
    qint64 diskBytes;      // spool file bytes past which the station furthest behind is dropped
    qint64 fileBytes;      // bytes written to one spool file before the next is begun
};

// The files passed their bound; or memory passed its own and could not be
// written out (with no directory there is nowhere to write).
enum class TDropCause { SpoolFull, WriteFailed };

class TSpool {
public:
    // Spool files go to `directory`, made when the first is needed; with
    // none there (or an empty name) waiting bytes stay in memory and its
    // bound is the only one.
    TSpool(const TSpoolLimits& limits, QByteArray directory);
    ~TSpool();
    TSpool(const TSpool&) = delete;
    TSpool& operator=(const TSpool&) = delete;

    // What waits in memory, each chunk's and each holder's bookkeeping
    // included; chunks being written count until they are on disk.
    qsizetype MemoryBytes() const { return memoryBytes_; }
    // Bytes of the spool files in use, those being written included.
    qint64 DiskBytes() const { return diskBytes_; }
    // Waits for the write in progress, if any, and takes its result.
    void Settle();

    // Whether a station must go: the files have passed their bound, or
    // memory has passed its own and could not be written out. Answered by
    // dropping FurthestBehind(), whose Clear gives its share back.
    bool DropDue();
    // Why a station must go, right after DropDue said so.
    TDropCause DropCause() const
    {
        return diskBytes_ > limits_.diskBytes ? TDropCause::SpoolFull : TDropCause::WriteFailed;
    }
    // The queue with the most bytes waiting; null when none waits.
    TSocketOutputQueue* FurthestBehind() const;

private:
    friend class TSocketOutputQueue;

    struct TChunk {
        QByteArray data;
        quint64 serial;                            // order of arrival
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
    // Begins writing the oldest chunks out once memory nears its bound, and
    // waits for the writing while memory is over it.
    void SpillIfOver();
    // Hands the oldest chunks to the writer; false when there is no file.
    bool StartWrite();
    // Takes the writer's result, waiting for it if `wait`: chunks written
    // move to disk. False when no job was taken or it failed.
    bool TakeWrite(bool wait);
    TFile* FileFor(qint64 bytes);
    void MoveToDisk(TChunk& chunk, TFile* file, qint64 offset);
    void Free(TChunk& chunk);
    // Gives a file's space back once nobody needs it and it is not being written.
    void ReleaseIfUnneeded(TFile* file);

    TSpoolLimits limits_;
    QByteArray directory_;                      // where files are made; empty: memory only
    std::list<TChunk> memory_;                  // chunks in memory, oldest first
    std::vector<std::unique_ptr<TFile>> files_; // files in use, oldest first; the last is written
    qsizetype memoryBytes_ = 0;
    qint64 diskBytes_ = 0;
    std::vector<TSocketOutputQueue*> queues_;   // every queue, for FurthestBehind
    quint64 nextSerial_ = 0;

    struct TWrite {
        TFile* file;
        qint64 offset;
        std::vector<std::pair<quint64, qint64>> chunks; // serial, size
    };
    std::optional<TWrite> writing_;         // the job the writer has, as the spool sees it
    QObject context_;                       // where the writer's news is taken, on this thread
    std::unique_ptr<TSpoolWriter> writer_;  // last: ends, finishing its job, before the rest goes
};

} // namespace platform
