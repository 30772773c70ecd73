#pragma once
// The bytes stations wait for, shared by all of them. A chunk that several
// stations must still be sent is held once (SpoolChunk.h): in memory while
// what waits there stays within a bound for all stations together, then,
// oldest first, written once to a spool file on disk, each station sending
// from the chunk's place in it. The writing is done beside the relay, on
// threads of its own (SpoolWriter.h); the relay waits for it only once
// memory has passed its bound. A file's space is given back once no chunk
// in it is held any more.
//
// The memory bound counts every chunk's record and every holder's entry as
// well as the bytes in memory, wherever the bytes are: a chunk spooled
// still costs its record. The spool's own bound is the last resort: past
// it, or past the memory bound when memory cannot be written out (disk
// full, a file size limit, no file), or once the records alone fill
// memory, the station furthest behind must go, and with it its share.
// What the spool needs is asked without changing anything (Pressure); the
// server acts on the answer in one place, spilling or dropping.
//
// Station queues (SocketOutputQueue.h) Hold a chunk for each piece they
// wait for and Release it once sent; the spool knows nothing of them. A
// queue that has come to chunks on disk has them read back into memory
// beside the relay, and is told when they are there. What is read back has
// a bound of its own beside the memory bound (an eighth of it, or one
// chunk when a single chunk is larger); past it, the chunks read back
// longest ago are let go from memory again.
//
// No call on the relay's thread waits for the disk: files are made there,
// but written, read, emptied and closed beside it (SpoolFile.h).

#include "platform/sockets/spool/SpoolChunk.h"
#include "platform/sockets/spool/SpoolWriter.h"

#include <QByteArray>
#include <QObject>

#include <list>
#include <memory>
#include <vector>

namespace platform {

class TSpoolDirectory;

struct TSpoolLimits {
    qsizetype memoryBytes; // bytes in memory and every record, all stations together
    qint64 diskBytes;      // spool file bytes past which the station furthest behind is dropped
    qint64 fileBytes;      // bytes written to one spool file before the next is begun
};

// The bounds a pressure answer names.
enum class TSpoolBound {
    Memory,  // what waits in memory, records included
    Records, // the chunks' and their holders' records alone, which no write takes out of memory
    Disk,    // the spool files
};

// What the spool needs now, and the bound that was met, with its figure.
struct TSpoolPressure {
    enum class TAction {
        None,  // nothing
        Spill, // chunks in memory are to be written out (or the write in flight waited for)
        Drop,  // the station furthest behind is to go
    };
    TAction action = TAction::None;
    TSpoolBound bound = TSpoolBound::Memory;
    qint64 boundBytes = 0;
};

// Told when chunks it asked to have read back are in memory, or could not
// be read (TSpoolChunk::TPlace::Unreadable).
class TSpoolReader {
public:
    virtual void ReadBackDone() = 0;

protected:
    ~TSpoolReader() = default;
};

class TSpool {
public:
    // Spool files go to `directory`, made when the first is needed; with
    // an empty name waiting bytes stay in memory and its bound is the only
    // one.
    TSpool(const TSpoolLimits& limits, QByteArray directory, TSpoolWriterSetup writer = {});
    ~TSpool();
    TSpool(const TSpool&) = delete;
    TSpool& operator=(const TSpool&) = delete;

    const TSpoolLimits& Limits() const { return limits_; }
    // What waits, in memory, bookkeeping included.
    qsizetype MemoryBytes() const { return memoryBytes_; }
    // Of that, the chunks' and holders' records.
    qsizetype RecordBytes() const { return recordBytes_; }
    // Bytes of the spool files in use, those being written included.
    qint64 DiskBytes() const;
    // A write job is in flight.
    bool Writing() const { return writer_ && writer_->Busy(); }
    // Waits for the write and the reads in flight, if any, and takes their
    // results.
    void AwaitWrite();

    // The chunk of `data` for a holder whose newest chunk is `last` (null
    // if none): the chunk made last when it is the same bytes (a chunk
    // relayed to many stations), wherever it is by now, else `last` grown
    // by the bytes when it is the newest in memory and the holder's alone
    // (then there is no new holding), else a new one.
    TSpoolChunk* Hold(const QByteArray& data, TSpoolChunk* last);
    // A holder is done with `chunk`.
    void Release(TSpoolChunk* chunk);

    // What the spool needs now; asking changes nothing. Spill once memory
    // nears its bound while something can be written; Drop once the files
    // have passed their bound, the records alone fill memory, or memory has
    // passed its bound and could not be written out. A drop is answered by
    // dropping the station furthest behind, whose chunks let go give its
    // share back.
    TSpoolPressure Pressure() const;
    // Begins writing the oldest chunks out, and waits for the writing while
    // memory is over its bound.
    void Spill();

    // Has the chunks of `run` (on disk, oldest first, as a queue waits for
    // them) read back from the first that is only on disk, as many as are
    // adjacent in its file and fit; `reader`, if any, is told once a read
    // back ends (it may ask again).
    void ReadBack(const std::vector<TSpoolChunk*>& run, TSpoolReader* reader);
    // `reader` goes: it is told nothing more.
    void Forget(TSpoolReader* reader);
    // Takes what reads have ended, without waiting.
    void TakeReadBacks() { TakeReads(false); }

private:
    // Hands the oldest chunks to the writer; false when there are none in
    // memory or no file can be had.
    bool StartWrite();
    // Takes the writer's result, waiting for it if `wait`: chunks written
    // are on disk, the rest back in memory. False when no job was taken or
    // it failed.
    bool TakeWrite(bool wait);
    // Takes the reads that have ended, after waiting for all if `wait`,
    // and tells the readers.
    void TakeReads(bool wait);
    TSpoolWriter& Writer();
    // A chunk read back goes back to being on disk only.
    void LetGoReadBack(TSpoolChunk& chunk);
    std::list<TSpoolChunk>& ListFor(const TSpoolChunk& chunk);
    // The file the next `bytes` go to: the last one while it has room.
    TSpoolFileUse* FileFor(qint64 bytes);
    // One holder fewer; the chunk goes with the last.
    void DropHolding(TSpoolChunk& chunk);
    void ForgetRelayedLast();
    void PlaceIn(TSpoolChunk& chunk, TSpoolFileUse* file, qint64 offset);
    void Unplace(TSpoolChunk& chunk);
    void ToDisk(TSpoolChunk& chunk);
    // Gives a file's space back once no chunk is placed in it.
    void ReleaseIfUnused(TSpoolFileUse* file);

    TSpoolLimits limits_;
    QByteArray directory_;                    // where files are made; empty: memory only
    std::unique_ptr<TSpoolDirectory> opened_; // it, once checked: every file is made in it
    std::list<TSpoolChunk> inMemory_;         // chunks in memory or being written, oldest first
    std::list<TSpoolChunk> onDisk_;           // chunks on disk only (or unreadable), in no order
    std::list<TSpoolChunk> readBack_;         // chunks being read back or read back, oldest read first
    qint64 readBackBytes_ = 0;                // their bytes
    std::vector<TSpoolReader*> readers_;      // to be told when a read back ends
    std::vector<std::unique_ptr<TSpoolFileUse>> files_; // oldest first; the last is written
    // The chunk made last and the caller's bytes it was made of, kept so
    // that every station the same bytes go to shares it, even after it was
    // written out (the caller still holds those bytes while it fans out).
    TSpoolChunk* relayedLast_ = nullptr;
    QByteArray relayedLastBytes_;
    qsizetype memoryBytes_ = 0;
    qsizetype recordBytes_ = 0;               // of memoryBytes_, the records
    bool writeFailed_ = false;                // the last try to write out failed: no file, or a short write
    bool fileFailureSaid_ = false;            // the last failure to make a file was reported
    TSpoolWriterSetup writerSetup_;
    QObject context_;                         // where the writer's news is taken, on this thread
    std::unique_ptr<TSpoolWriter> writer_;    // last: ends, finishing its job, before the rest goes
};

} // namespace platform
