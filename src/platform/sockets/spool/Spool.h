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
// wait for and Release it once sent; the spool knows nothing of them.

#include "platform/sockets/spool/SpoolChunk.h"
#include "platform/sockets/spool/SpoolWriter.h"

#include <QByteArray>
#include <QObject>

#include <list>
#include <memory>
#include <vector>

namespace platform {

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
    // Waits for the write in flight, if any, and takes its result.
    void AwaitWrite();

    // The chunk of `data` for a holder whose newest chunk is `last` (null
    // if none): that one grown by the bytes when it is the newest in memory
    // and the holder's alone (then there is no new holding), else the
    // newest chunk when it is the same bytes (a chunk relayed to many
    // stations), else a new one.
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

private:
    // Hands the oldest chunks to the writer; false when there are none in
    // memory or no file can be had.
    bool StartWrite();
    // Takes the writer's result, waiting for it if `wait`: chunks written
    // are on disk, the rest back in memory. False when no job was taken or
    // it failed.
    bool TakeWrite(bool wait);
    // The file the next `bytes` go to: the last one while it has room.
    TSpoolFileUse* FileFor(qint64 bytes);
    // One holder fewer; the chunk goes with the last.
    void DropHolding(TSpoolChunk& chunk);
    void PlaceIn(TSpoolChunk& chunk, TSpoolFileUse* file, qint64 offset);
    void Unplace(TSpoolChunk& chunk);
    void ToDisk(TSpoolChunk& chunk);
    // Gives a file's space back once no chunk is placed in it.
    void ReleaseIfUnused(TSpoolFileUse* file);

    TSpoolLimits limits_;
    QByteArray directory_;                    // where files are made; empty: memory only
    std::list<TSpoolChunk> inMemory_;         // chunks in memory or being written, oldest first
    std::list<TSpoolChunk> onDisk_;           // chunks on disk, in no order
    std::vector<std::unique_ptr<TSpoolFileUse>> files_; // oldest first; the last is written
    qsizetype memoryBytes_ = 0;
    qsizetype recordBytes_ = 0;               // of memoryBytes_, the records
    bool writeFailed_ = false;                // the last try to write out failed: no file, or a short write
    bool fileFailureSaid_ = false;            // the last failure to make a file was reported
    TSpoolWriterSetup writerSetup_;
    QObject context_;                         // where the writer's news is taken, on this thread
    std::unique_ptr<TSpoolWriter> writer_;    // last: ends, finishing its job, before the rest goes
};

} // namespace platform
