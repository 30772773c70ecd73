#pragma once
// When the server holds reading from every connection back for the sake of
// one whose output queue is high: the rules alone. The connections report
// their queue sizes and what they sent, the caller passes the time in
// microseconds of a monotonic clock, and the answer is whether reading is
// held and when the rules must be looked at again.
//
// A queue rising past the mark holds reading back, so that a burst is not
// read faster than that receiver takes it; it lets go below half the mark,
// so reading is not switched per chunk. Holding is for bursts only:
// - a holder that sent nothing for a whole stall check is stalled; it holds
//   again only once it sends again;
// - a receiver that has held for longer than the hold bound, counted since
//   its queue was last empty, is slower than the senders in the long run:
//   it holds nobody until its queue has emptied. Left to itself, such a
//   receiver meets the queue bound and is failed there.
// So no receiver sets the pace for the others for more than the bound.

#include <QtGlobal>

#include <vector>

namespace platform {

struct TReadHoldRules {
    qsizetype markBytes;          // queued bytes above which a receiver holds
    qint64 stallCheckMicroseconds; // time a holder must send something in
    qint64 boundMicroseconds;     // hold time a receiver has until its queue empties
};

class TReadHold {
public:
    // One connection's part, kept by the connection.
    class THolder {
    public:
        bool Holding() const { return holding_; }

    private:
        friend class TReadHold;
        bool holding_ = false;
        bool stalled_ = false;     // sent nothing for a stall check; cleared by a send
        bool sent_ = false;        // sent something since checkedAt_
        qint64 heldBefore_ = 0;    // hold time before the current hold, since the queue was last empty
        qint64 holdingSince_ = 0;  // start of the current hold
        qint64 checkedAt_ = 0;     // start of the current stall check
    };

    explicit TReadHold(const TReadHoldRules& rules) : rules_(rules) {}
    TReadHold(const TReadHold&) = delete;
    TReadHold& operator=(const TReadHold&) = delete;

    // A connection's queue now holds `queued` bytes, after it sent `sent`.
    // Returns whether that changed whether reading is held.
    bool QueueChanged(THolder& connection, qsizetype queued, qsizetype sent, qint64 now)
    {
        // The common case, a queue that stays low, decides nothing.
        if (!connection.holding_ && queued <= rules_.markBytes) {
            if (sent > 0)
                connection.stalled_ = false;
            if (queued == 0)
                connection.heldBefore_ = 0;
            return false;
        }
        return Update(connection, queued, sent, now);
    }

    // The connection closes: it holds no longer. Returns whether that
    // changed whether reading is held.
    bool Forget(THolder& connection, qint64 now);

    // Applies the stall check and the bound to every holder; due at
    // NextCheckAt(). Returns whether that changed whether reading is held.
    bool Check(qint64 now);

    bool ReadingHeld() const { return !holders_.empty(); }
    // When Check is due next; -1 while nobody holds.
    qint64 NextCheckAt() const;

private:
    bool Update(THolder& connection, qsizetype queued, qsizetype sent, qint64 now);
    // Starts or ends one connection's hold; whether reading held changed.
    bool SetHolding(THolder& connection, bool holding, qint64 now);
    qint64 HeldSoFar(const THolder& connection, qint64 now) const;

    TReadHoldRules rules_;
    std::vector<THolder*> holders_;
};

} // namespace platform
