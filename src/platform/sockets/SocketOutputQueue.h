#pragma once
// The bytes a connection has taken from SendString but its socket has not
// accepted yet, in order: one entry for each chunk the spool holds for it
// (Spool.h), each sent from memory, where the chunk is or where the spool
// has read it back to. Nothing is copied per station. A queue that comes
// to chunks only on disk has the spool read them back beside the relay and
// sends nothing until they are in memory; it is told then.

#include "platform/sockets/spool/Spool.h"

#include <QByteArray>

#include <deque>
#include <functional>

namespace platform {

class TSocketOutputQueue : private TSpoolReader {
public:
    // `readBack` is called, on the relay's thread, when chunks the queue
    // waits for have been read back: it can send again.
    explicit TSocketOutputQueue(TSpool& spool, std::function<void()> readBack = {})
        : spool_(spool), readBack_(std::move(readBack))
    {
    }
    ~TSocketOutputQueue();
    TSocketOutputQueue(const TSocketOutputQueue&) = delete;
    TSocketOutputQueue& operator=(const TSocketOutputQueue&) = delete;

    bool IsEmpty() const { return bytes_ == 0; }
    // Unsent bytes, in memory and on disk.
    qint64 Size() const { return bytes_; }
    // Of those, the ones in spool files, and the rest.
    qint64 BytesOnDisk() const;
    qint64 BytesInMemory() const { return bytes_ - BytesOnDisk(); }

    // Queues data from byte `from` on (from > 0: the socket took the head).
    void Append(const QByteArray& data, qsizetype from = 0);

    // One send of the queue's front into the non-blocking socket `fd`; the
    // bytes it took, or -1 with errno set (EAGAIN: the socket is full, or
    // the front is being read back: WaitsForReadBack; EIO: it could not be
    // read back).
    qint64 SendTo(int fd);
    // The front waits for the spool to read it back.
    bool WaitsForReadBack() const;

    // Drops everything still waiting.
    void Clear();

private:
    struct TEntry {
        TSpoolChunk* chunk;
        qsizetype from; // bytes of the chunk already sent
    };

    void ReadBackDone() override;
    // Asks the spool to read back what waits on disk among the next entries.
    void AskReadBack();
    qint64 SendFromMemory(int fd);
    // The socket took `sent` bytes from the front.
    void Consume(qint64 sent);

    TSpool& spool_;
    std::function<void()> readBack_;
    std::deque<TEntry> entries_; // oldest first
    qint64 bytes_ = 0;           // unsent bytes over all entries
};

} // namespace platform
