/*
 * Runs the spool cases. Each connects a FanOut, sets its stations' read rates and extends the
 * stream under a PeakWatch. Each ends in AwaitEveryByteOrDrop, which samples the watch on every
 * check. It throws unless every station from `first` on has the goal or was dropped.
 */
#include "SpoolCases.h"

#include "CaseLimits.h"
#include "FanOut.h"
#include "PeakWatch.h"

#include <stdexcept>
#include <string>

using namespace cases;

namespace {

// Pumps until every station from `first` on has the whole stream or was
// dropped; throws after `seconds`.
void AwaitEveryByteOrDrop(FanOut& fanOut, int first, double seconds, PeakWatch& watch, const char* what)
{
    // A station is settled once it has the goal or was dropped; any station that is neither keeps
    // the pump going.
    const auto settled = [&] {
        watch.Sample();
        for (int i = first; i < fanOut.Stations(); ++i)
            if (fanOut.Received(i) != fanOut.Goal() && !fanOut.Dropped(i))
                return false;
        return true;
    };
    if (!fanOut.PumpUntil(settled, seconds))
        throw std::runtime_error(std::string(what) + ": a station neither got every byte nor was dropped within " +
                                 std::to_string(static_cast<int>(seconds)) + " s");
}

int DroppedFrom(const FanOut& fanOut, int first)
{
    int dropped = 0;
    for (int i = first; i < fanOut.Stations(); ++i)
        dropped += fanOut.Dropped(i);
    return dropped;
}

} // namespace

SyncFigures SharedLinkSync(uint16_t port, const PeerProcess* relay, int stations, uint64_t bytes)
{
    constexpr double kSyncSeconds = 120;
    FanOut fanOut({port, stations, 0}, kConnectSeconds);
    // No window of the sender's own: only its connection holds it back.
    fanOut.SetWriteLimits(kWriteBytes, bytes);
    for (int i = 0; i < stations; ++i)
        fanOut.SetReadRate(i, kAsFastAsItCan);
    PeakWatch watch(relay);
    const double start = NowSeconds();
    fanOut.Extend(bytes);
    AwaitEveryByteOrDrop(fanOut, 0, kSyncSeconds, watch, "sync");
    // A null relay leaves the peak spool figure at 0.
    return {NowSeconds() - start, DroppedFrom(fanOut, 0), watch.PeakSpoolBytes()};
}

SilentFigures SilentStations(uint16_t port, const PeerProcess* relay, int silent, uint64_t bytes,
                             size_t messageBytes, double seconds)
{
    FanOut fanOut({port, 1 + silent, 0}, kConnectSeconds);
    fanOut.SetWriteLimits(messageBytes, kWindowBytes);
    // Stations 1 to `silent` never read; only station 0 reads.
    for (int i = 1; i <= silent; ++i)
        fanOut.SetReadRate(i, 0);
    PeakWatch watch(relay);
    const double start = NowSeconds();
    fanOut.Extend(bytes);
    // A relay that waits for the silent ones delivers nothing more: the
    // phase ends after `seconds` then.
    fanOut.PumpUntil([&] {
        watch.Sample();
        return fanOut.Received(0) == fanOut.Goal();
    }, seconds);
    SilentFigures figures{};
    // The rate covers however long the phase ran, until the goal or until `seconds`.
    figures.readerThroughput = static_cast<double>(fanOut.Received(0)) / (NowSeconds() - start);
    // Memory growth is taken here, before the silent stations drain.
    figures.memoryGrowthBytes = watch.MemoryGrowthBytes();
    fanOut.EndStream();
    for (int i = 1; i <= silent; ++i)
        fanOut.SetReadRate(i, kAsFastAsItCan);
    AwaitEveryByteOrDrop(fanOut, 0, kDeliverSeconds, watch, "silent stations");
    // Counts from 1, so only the silent stations' drops are reported.
    figures.dropped = DroppedFrom(fanOut, 1);
    return figures;
}
