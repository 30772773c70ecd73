#pragma once
// The bytes a connection has taken from SendString but its socket has not
// accepted yet, in order: first those the spool has moved to disk (places
// in its files), then those still in memory (chunks the spool holds once
// for every station that waits for them). Nothing is copied per station.

#include "platform/sockets/spool/Spool.h"

#include <QByteArray>

#include <deque>

namespace platform {

class TSocketOutputQueue {
public:
    explicit TSocketOutputQueue(TSpool& spool);
    ~TSocketOutputQueue();
    TSocketOutputQueue(const TSocketOutputQueue&) = delete;
    TSocketOutputQueue& operator=(const TSocketOutputQueue&) = delete;

    bool IsEmpty() const { return bytes_ == 0; }
    // Unsent bytes, in memory and on disk.
    qint64 Size() const { return bytes_; }
    // Of those, the ones in the spool's files and the ones still in memory.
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
    friend class TSpool;

    struct TExtent {
        TSpool::TFile* file;
        qint64 offset;
        qint64 length;
    };
    struct TEntry {
        TSpool::TChunk* chunk;
        qsizetype from; // bytes of the chunk already sent
        size_t slot;    // this queue's place among the chunk's holders
    };

    // The spool wrote `chunk`, the front of memory_, to `file` at `offset`.
    void FrontToDisk(const TSpool::TChunk& chunk, TSpool::TFile* file, qint64 offset);
    qint64 SendFromDisk(int fd);
    qint64 SendFromMemory(int fd);

    TSpool& spool_;
    size_t registryIndex_ = 0;  // place in the spool's list of queues
    std::deque<TExtent> disk_;  // the older bytes; adjacent places merged
    std::deque<TEntry> memory_; // the newer bytes
    qint64 bytes_ = 0;          // unsent bytes over both
};

} // namespace platform
