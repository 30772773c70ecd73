#pragma once
// When the server stops reading from a sender, and who is held back now.
//
// A sender is held back only while every station its latest chunk went to
// is behind, with more than behindBytes waiting: then even the fastest of
// them is behind, so a bottleneck they share (the server's own link) paces
// the sender as TCP would, and little piles up. One slow or dead station
// beside others holds nobody; its share waits in the spool (Spool.h).
// Held senders read again when a station's queue falls to resumeBytes,
// when a connection comes or goes (where the chunks go may have changed),
// and after retryMilliseconds at the latest (the lists that choose the
// stations may have changed too).

#include <QTimer>
#include <QtGlobal>

#include <functional>
#include <vector>

namespace platform {

struct TReadHoldRules {
    qsizetype behindBytes;   // waiting bytes above which a station is behind
    qsizetype resumeBytes;   // a queue that falls to this lets held senders read again
    int retryMilliseconds;   // a held sender reads again after this at the latest
};

// The stations one read's chunk went to, counted while it is relayed.
class TReadTally {
public:
    // One station was handed the chunk and now has `queued` bytes waiting.
    void Delivered(qint64 queued, const TReadHoldRules& rules)
    {
        ++stations_;
        behindAll_ = behindAll_ && queued > rules.behindBytes;
    }
    // Whether the sender is held back after this read.
    bool HoldsSender() const { return stations_ > 0 && behindAll_; }

private:
    int stations_ = 0;
    bool behindAll_ = true;
};

// Whether a queue that went from `before` to `after` bytes lets held
// senders read again.
inline bool LetsSendersResume(qint64 before, qint64 after, const TReadHoldRules& rules)
{
    return before > rules.resumeBytes && after <= rules.resumeBytes;
}

// A connection whose reading the hold can stop and start.
class THoldableSender {
public:
    // Held or let go: the connection sets its read watch anew.
    virtual void ReadHoldChanged() = 0;

protected:
    ~THoldableSender() = default;
};

// The rule at work: the reads under way (a nested event loop can start one
// inside another), each with its tally, and the senders held back now.
class TReadHold {
public:
    // `retry` runs when the retry time is up; it is to call ResumeAll as an
    // entry of the component.
    TReadHold(const TReadHoldRules& rules, std::function<void()> retry);

    // A read handler starts for `sender`; it ends. A sender still open
    // after its read is held back when its tally says so.
    void BeginRead(THoldableSender* sender);
    void EndRead(bool senderOpen);
    // `receiver` was handed the current read's chunk and has `queued` bytes waiting.
    void Delivered(const THoldableSender* receiver, qint64 queued);
    // A queue went from `before` to `after` bytes.
    void QueueFell(qint64 before, qint64 after);
    // Every held sender reads again.
    void ResumeAll();
    // A sender that closed is held no more, and where the chunks of the
    // others go may have changed: they all read again.
    void Closed(const THoldableSender* sender);

    bool Holds(const THoldableSender* sender) const;

private:
    struct TRead {
        THoldableSender* sender;
        TReadTally tally;
    };

    TReadHoldRules rules_;
    std::vector<TRead> reads_;            // the reads under way, innermost last
    std::vector<THoldableSender*> held_;  // not read for their stations' sake
    QTimer retryTimer_;                   // single shot while any is held
};

} // namespace platform
