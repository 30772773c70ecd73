#include "platform/journal/Journal.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace platform {

namespace {
constexpr std::chrono::seconds kSecond{1};
// What an ending process gives standard error to take its last lines.
constexpr std::chrono::milliseconds kLastLinesWait{2000};
} // namespace

TJournal& TJournal::Instance()
{
    static TJournal* journal = [] {
        auto* made = new TJournal; // lives to the end: lines may come from teardown
        std::atexit([] { Instance().Finish(); });
        return made;
    }();
    return *journal;
}

TJournal::TJournal() : mirroring_(::isatty(STDERR_FILENO) == 0)
{
    // Started again at each count, so counts are a second apart or more,
    // however late one was.
    countTimer_.setSingleShot(true);
    countTimer_.setTimerType(Qt::PreciseTimer);
    countTimer_.setInterval(kSecond);
    connect(&countTimer_, &QTimer::timeout, this, [this] { CountStorm(); });
}

void TJournal::Event(const QByteArray& line)
{
    const auto now = std::chrono::steady_clock::now();
    offered_[next_] = now;
    next_ = (next_ + 1) % offered_.size();
    // The oldest of the last kStormLines came within the second.
    if (!storm_ && now - offered_[next_] < kSecond)
        BeginStorm(now);
    if (storm_ && !TakeShare(now, false)) {
        ++leftOut_;
        return;
    }
    writer_.Write(line);
}

void TJournal::Finish()
{
    SayLeftOut();
    WaitWritten();
}

void TJournal::WaitWritten()
{
    writer_.WaitWritten(kLastLinesWait);
}

void TJournal::BeginStorm(std::chrono::steady_clock::time_point now)
{
    storm_ = true;
    // The lines before it were its burst.
    share_ = 0;
    refilled_ = now;
    countTimer_.start();
}

void TJournal::CountStorm()
{
    const auto now = std::chrono::steady_clock::now();
    if (leftOut_ > 0) {
        TakeShare(now, true);
        SayLeftOut();
    }
    if (LinesWithinASecond(now) <= kLinesPerSecond)
        storm_ = false;
    else
        countTimer_.start();
}

bool TJournal::TakeShare(std::chrono::steady_clock::time_point now, bool overdraw)
{
    const std::chrono::duration<double> since = now - refilled_;
    refilled_ = now;
    share_ = std::min(1.0, share_ + since.count() * kLinesPerSecond);
    if (share_ < 1 && !overdraw)
        return false;
    share_ -= 1;
    return true;
}

void TJournal::SayLeftOut()
{
    if (leftOut_ == 0)
        return;
    writer_.Write("(" + QByteArray::number(std::exchange(leftOut_, 0)) +
                  " more lines of connections and errors left out)");
}

qsizetype TJournal::LinesWithinASecond(std::chrono::steady_clock::time_point now) const
{
    return std::count_if(offered_.begin(), offered_.end(), [&](auto at) { return now - at < kSecond; });
}

} // namespace platform
