#include "platform/journal/Journal.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace platform {

TJournal& TJournal::Instance()
{
    static TJournal* journal = new TJournal; // lives to the end: lines may come from teardown
    return *journal;
}

TJournal::TJournal() : mirroring_(::isatty(STDERR_FILENO) == 0), refilled_(std::chrono::steady_clock::now())
{
    countTimer_.setSingleShot(true);
    countTimer_.setInterval(std::chrono::milliseconds(int(1000 / kLinesPerSecond)));
    connect(&countTimer_, &QTimer::timeout, this, [this] { SayLeftOut(); });
}

void TJournal::Event(const QByteArray& line)
{
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::duration<double> since = now - refilled_;
    refilled_ = now;
    allowance_ = std::min(kBurstLines, allowance_ + since.count() * kLinesPerSecond);
    if (allowance_ < 1) {
        ++leftOut_;
        if (!countTimer_.isActive())
            countTimer_.start();
        return;
    }
    allowance_ -= 1;
    SayLeftOut();
    Write(line);
}

void TJournal::Notice(const QByteArray& line)
{
    SayLeftOut();
    Write(line);
}

void TJournal::SayLeftOut()
{
    if (leftOut_ == 0)
        return;
    Write("(" + QByteArray::number(leftOut_) + " more lines of connections and errors left out)");
    leftOut_ = 0;
}

void TJournal::Write(const QByteArray& line)
{
    // A failed write (no reader, a full disk) is ignored: the window still has its log.
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
}

} // namespace platform
