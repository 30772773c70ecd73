#pragma once
// When the server stops reading from a sender: the rule alone, sizes in and
// decisions out.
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

#include <QtGlobal>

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

} // namespace platform
