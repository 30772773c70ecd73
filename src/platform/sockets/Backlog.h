#pragma once
// How far behind one station is: the bytes waiting for it, and since when
// it has been over each mark. The marks, with what each one triggers, are
// the table below; whatever says a station is behind (the window's mark,
// the journal's warning, the read hold, the choice of whom to drop) reads
// this record against its row, so "behind" means one thing everywhere.
// Where the bytes are (memory or disk) is the output queue's to say.

#include <QDeadlineTimer>
#include <QtGlobal>

#include <array>
#include <cstddef>
#include <optional>

namespace platform {

enum class TBacklogMark {
    Window,   // the window marks the station behind
    Warning,  // the journal says, once each time, that the station has fallen behind
    ReadHold, // a sender whose every station is over it is not read (ReadHold.h)
    Drop,     // when the spool must drop a station, the one over it with most waiting goes (SpoolDrops.h)
};
inline constexpr std::size_t kBacklogMarks = 4;

struct TBacklogMarkRule {
    qint64 bytes;            // over it: more than this waits
    qint64 forMilliseconds;  // ... for at least this long
};

// By TBacklogMark. The window's mark waits a second, so a burst a station
// takes at once is not behind. The journal warns at twice the read hold's
// mark, held for a second: a station that the read hold no longer lets
// pace its senders. The read hold's 4 MiB are tens of milliseconds on a
// fast link, so a sender held for stations that all share one link resumes
// long before the fastest of them runs dry. Any station with bytes waiting
// may be dropped.
inline constexpr std::array<TBacklogMarkRule, kBacklogMarks> kBacklogMarkRules{{
    {64 * 1024, 1000},
    {8 * 1024 * 1024, 1000},
    {4 * 1024 * 1024, 0},
    {0, 0},
}};

inline constexpr const TBacklogMarkRule& Rule(TBacklogMark mark)
{
    return kBacklogMarkRules[static_cast<std::size_t>(mark)];
}

// Steady milliseconds, the clock the record's times are on.
inline qint64 BacklogNow()
{
    return QDeadlineTimer::current().deadline();
}

class TBacklog {
public:
    qint64 Waiting() const { return waiting_; }

    // The bytes waiting are now `waiting`; `now()` is asked only when a
    // mark is crossed upwards.
    template <class Now>
    void Follow(qint64 waiting, Now&& now)
    {
        waiting_ = waiting;
        std::optional<qint64> time;
        for (std::size_t i = 0; i < kBacklogMarks; ++i) {
            if (waiting <= kBacklogMarkRules[i].bytes)
                overSince_[i].reset();
            else if (!overSince_[i])
                overSince_[i] = time ? *time : *(time = now());
        }
    }
    void Follow(qint64 waiting) { Follow(waiting, BacklogNow); }

    // Since when it has been over `mark`, without a break; none while it is not.
    std::optional<qint64> OverSince(TBacklogMark mark) const
    {
        return overSince_[static_cast<std::size_t>(mark)];
    }
    // Over `mark` for as long as its row asks, at `now`.
    bool Over(TBacklogMark mark, qint64 now) const
    {
        const std::optional<qint64> since = OverSince(mark);
        return since && now - *since >= Rule(mark).forMilliseconds;
    }
    bool Over(TBacklogMark mark) const
    {
        return Rule(mark).forMilliseconds == 0 ? OverSince(mark).has_value() : Over(mark, BacklogNow());
    }

private:
    qint64 waiting_ = 0;
    std::array<std::optional<qint64>, kBacklogMarks> overSince_{};
};

} // namespace platform
