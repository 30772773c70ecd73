#pragma once
// The bytes a connection has taken from SendString but the socket has not yet
// accepted, in order. Chunks share the caller's implicitly shared data, so a
// chunk relayed to many stalled stations is held once, not once per station.

#include <QByteArray>

#include <deque>

struct iovec;

namespace platform {

class TSocketOutputQueue {
public:
    bool IsEmpty() const { return bytes_ == 0; }
    // Unsent bytes held.
    qsizetype Size() const { return bytes_; }

    // Queues data from byte `from` on (from > 0: the socket took the head).
    void Append(const QByteArray& data, qsizetype from = 0);

    // Fills up to maxCount iovecs with the front of the queue, for one sendmsg.
    // The pointers stay valid until the next Append, Consume or Clear.
    int Gather(iovec* iov, int maxCount) const;

    // Drops the first count bytes (what a send took).
    void Consume(qsizetype count);

    void Clear();

private:
    // Small pieces are appended to a small last chunk instead of getting a
    // chunk each, so a flood of tiny chunks costs bytes, not per-chunk overhead.
    static constexpr qsizetype kCoalescePieceBytes = 4 * 1024;
    static constexpr qsizetype kCoalesceChunkBytes = 64 * 1024;

    std::deque<QByteArray> chunks_;
    qsizetype frontOffset_ = 0; // bytes of chunks_.front() already sent
    qsizetype bytes_ = 0;       // unsent bytes over all chunks
};

} // namespace platform
