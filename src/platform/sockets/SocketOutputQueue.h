#pragma once
// The bytes a connection has taken from SendString but its socket has not
// accepted yet, in order: one entry for each chunk the spool holds for it
// (Spool.h), each sent from where the chunk itself says its bytes are, in
// memory or in a spool file. Nothing is copied per station.

#include "platform/sockets/spool/Spool.h"

#include <QByteArray>

#include <deque>

namespace platform {

class TSocketOutputQueue {
public:
    explicit TSocketOutputQueue(TSpool& spool) : spool_(spool) {}
    ~TSocketOutputQueue() { Clear(); }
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

    // One send of the queue's front into the non-blocking socket `fd`
    // (sendfile from the spool, or sendmsg from memory); the bytes it took,
    // or -1 with errno set (EAGAIN: full).
    qint64 SendTo(int fd);

    // Drops everything still waiting.
    void Clear();

private:
    struct TEntry {
        TSpoolChunk* chunk;
        qsizetype from; // bytes of the chunk already sent
    };

    qint64 SendFromDisk(int fd);
    qint64 SendFromMemory(int fd);
    // The socket took `sent` bytes from the front.
    void Consume(qint64 sent);

    TSpool& spool_;
    std::deque<TEntry> entries_; // oldest first
    qint64 bytes_ = 0;           // unsent bytes over all entries
};

} // namespace platform
