/*
 * Runs each measurement against the relay on `port` through a FanOut of a sender and stations.
 * Each case connects, sets write limits or read rates, extends the stream, and pumps until a
 * predicate holds or a timeout passes. Most cases first deliver an 8 MiB warm-up, which their
 * timing leaves out. Deliver is the shared step: it throws when any station lacks the goal, so no
 * figures come from an incomplete delivery. Memory is read from the relay's PeerProcess before and
 * after a phase and differenced in doubles, so a shrink shows as a negative figure instead of
 * wrapping.
 */
#include "RelayCases.h"

#include "CaseLimits.h"
#include "FanOut.h"
#include "PeakWatch.h"
#include "PeerProcess.h"
#include "Stats.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

using namespace cases;

namespace {

// Extend raises the goal by `bytes`. On a timeout the message counts the stations short of the
// goal, e.g. "warm-up: 1 of 3 stations did not get every byte within N s".
void Deliver(FanOut& fanOut, uint64_t bytes, const char* what)
{
    fanOut.Extend(bytes);
    if (!fanOut.PumpUntil([&] { return fanOut.AllHave(); }, kDeliverSeconds)) {
        int missing = 0;
        for (int i = 0; i < fanOut.Stations(); ++i)
            missing += fanOut.Received(i) != fanOut.Goal();
        throw std::runtime_error(std::string(what) + ": " + std::to_string(missing) + " of " +
                                 std::to_string(fanOut.Stations()) +
                                 " stations did not get every byte within " +
                                 std::to_string(static_cast<int>(kDeliverSeconds)) + " s");
    }
}

// Sums every station's bytes except those of `stalled`. The difference of two such sums across a
// phase is what the readers got during it.
uint64_t ReceivedByReaders(const FanOut& fanOut, int stalled)
{
    uint64_t total = 0;
    for (int i = 0; i < fanOut.Stations(); ++i)
        if (i != stalled)
            total += fanOut.Received(i);
    return total;
}

} // namespace

double FanOutThroughput(uint16_t port, int stations, uint64_t bytes)
{
    FanOut fanOut({port, stations, 0}, kConnectSeconds);
    fanOut.SetWriteLimits(kWriteBytes, kWindowBytes);
    Deliver(fanOut, 8 * 1024 * 1024, "warm-up");
    // The warm-up is delivered before `start` is read, so connecting and the first 8 MiB stay out
    // of the rate.
    const double start = NowSeconds();
    Deliver(fanOut, bytes, "throughput");
    // Every station's copy counts: 256 MiB to 4 stations in 2 s gives 512 MiB/s.
    return static_cast<double>(bytes) * stations / (NowSeconds() - start);
}

LatencyFigures MessageLatency(uint16_t port, int stations, int messages)
{
    FanOut fanOut({port, stations, 0}, kConnectSeconds);
    // The latencies from this first call are discarded; only the second call's latencies feed the
    // percentiles.
    fanOut.MeasureLatency(kLatencyWarmUp, 64, 1000);
    const std::vector<double> latencies = fanOut.MeasureLatency(messages, 64, 1000);
    return {Percentile(latencies, 0.5), Percentile(latencies, 0.99)};
}

StallFigures OneStationStalls(uint16_t port, const PeerProcess* relay, uint64_t stallBytes)
{
    constexpr int kStalled = 0;
    constexpr double kStallSeconds = 3;
    FanOut fanOut({port, 3, 0}, kConnectSeconds);
    fanOut.SetWriteLimits(kWriteBytes, kWindowBytes);
    // Station 0 keeps a small receive buffer, so once it stops reading, the stream backs up into
    // the relay rather than into that socket.
    fanOut.LimitReceiveBuffer(kStalled, 256 * 1024);
    Deliver(fanOut, 8 * 1024 * 1024, "warm-up");

    // The same amount of stream with all three reading, then with one not.
    double start = NowSeconds();
    // Both phases carry the same byte count and measure only stations 1 and 2, so their rates
    // compare directly.
    uint64_t before = ReceivedByReaders(fanOut, kStalled);
    Deliver(fanOut, stallBytes, "before the stall");
    const double unstalled = static_cast<double>(ReceivedByReaders(fanOut, kStalled) - before) /
                             (NowSeconds() - start);

    const uint64_t memoryBefore = relay ? relay->ResidentBytes() : 0;
    fanOut.SetReading(kStalled, false);
    start = NowSeconds();
    before = ReceivedByReaders(fanOut, kStalled);
    fanOut.Extend(stallBytes);
    // A relay that waits for the stalled station delivers nothing more: the
    // phase ends after kStallSeconds then.
    fanOut.PumpUntil([&] { return fanOut.ReadingHave(); }, kStallSeconds);
    // PumpUntil's result is not checked, since running out of kStallSeconds is an expected outcome
    // here; the rate covers however long the phase ran.
    const double stalled = static_cast<double>(ReceivedByReaders(fanOut, kStalled) - before) /
                           (NowSeconds() - start);
    const uint64_t memoryDuring = relay ? relay->ResidentBytes() : 0;

    fanOut.SetReading(kStalled, true);
    // Reading again, the stalled station must reach the whole goal, including what it missed, or
    // the case throws.
    if (!fanOut.PumpUntil([&] { return fanOut.AllHave(); }, kDeliverSeconds))
        throw std::runtime_error("stall: the stalled station did not get every byte after it read again");
    // The readers' rate during the stall over their rate before it: 380 MiB/s over 400 gives 0.95.
    // A null relay gives 0 memory growth.
    return {stalled / unstalled,
            static_cast<double>(memoryDuring) - static_cast<double>(memoryBefore)};
}

namespace {

bool ReadersHave(const FanOut& fanOut)
{
    // Checks only stations 0 and 1; a third, slow station is not waited for here.
    return fanOut.Received(0) == fanOut.Goal() && fanOut.Received(1) == fanOut.Goal();
}

// Bytes a second the first two stations get while the sender writes `bytes`
// as fast as they read, for at most `seconds`.
double Flood(FanOut& fanOut, uint64_t bytes, double seconds, PeakWatch& watch)
{
    // Starts from the two readers' bytes so far, which leaves the warm-up out.
    const uint64_t before = fanOut.Received(0) + fanOut.Received(1);
    const double start = NowSeconds();
    fanOut.Extend(bytes);
    fanOut.PumpUntil([&] {
        watch.Sample();
        return ReadersHave(fanOut);
    }, seconds);
    // Timed when PumpUntil returns, whether the readers have everything or `seconds` ran out, so
    // an endless stream is measured over `seconds`.
    const double throughput =
        static_cast<double>(fanOut.Received(0) + fanOut.Received(1) - before) / (NowSeconds() - start);
    // Whatever the sender wrote reaches the readers before the next case's
    // stations connect, so that none of it meets them; a slow station that
    // is still there reads as fast as it can now.
    fanOut.EndStream();
    // Lifts stations from index 2 on to full speed; FloodThroughput has none.
    for (int i = 2; i < fanOut.Stations(); ++i)
        fanOut.SetReadRate(i, kAsFastAsItCan);
    // Unlike the timed phase, this one must succeed: the readers get everything written, or the
    // case throws.
    if (!fanOut.PumpUntil([&] {
            watch.Sample();
            return ReadersHave(fanOut);
        }, kDeliverSeconds))
        throw std::runtime_error("flood: the reading stations did not get every byte written");
    return throughput;
}

} // namespace

double FloodThroughput(uint16_t port, uint64_t bytes, double seconds)
{
    FanOut fanOut({port, 2, 0}, kConnectSeconds);
    fanOut.SetWriteLimits(kWriteBytes, kWindowBytes);
    Deliver(fanOut, 8 * 1024 * 1024, "warm-up");
    // A watch on no relay returns from Sample at once and reports 0 for both figures.
    PeakWatch nothing(nullptr);
    return Flood(fanOut, bytes, seconds, nothing);
}

FloodFigures FloodBesideSlowStation(uint16_t port, const PeerProcess* relay, const FloodSetup& setup)
{
    constexpr int kSlow = 2;
    FanOut fanOut({port, 3, 0}, kConnectSeconds);
    fanOut.SetWriteLimits(kWriteBytes, kWindowBytes);
    Deliver(fanOut, 8 * 1024 * 1024, "warm-up");
    // The slow rate is set only after the warm-up, which all three stations take at full speed.
    fanOut.SetReadRate(kSlow, setup.slowReadRate);
    PeakWatch watch(relay);
    FloodFigures figures{};
    figures.throughput = Flood(fanOut, setup.bytes, setup.seconds, watch);
    // The slow station has the rest of what was written coming, from memory
    // or the spool; a relay that neither sends it nor drops the station
    // has lost it.
    if (!fanOut.PumpUntil([&] {
            watch.Sample();
            // Ends when the slow station has the goal or the relay dropped it; slowDropped records
            // which of the two happened.
            return fanOut.Received(kSlow) == fanOut.Goal() || fanOut.Dropped(kSlow);
        }, setup.drainSeconds))
        throw std::runtime_error("flood: the slow station neither got every byte nor was dropped within " +
                                 std::to_string(static_cast<int>(setup.drainSeconds)) + " s");
    figures.slowDropped = fanOut.Dropped(kSlow);
    // The watch sampled through both the flood and the drain, so these peaks cover both.
    figures.memoryGrowthBytes = watch.MemoryGrowthBytes();
    figures.peakSpoolBytes = watch.PeakSpoolBytes();
    return figures;
}

namespace {

// The relay's CPU time per delivery of `messages` 64-byte chunks, each sent
// once the one before has reached every station.
double CpuPerDelivery(FanOut& fanOut, const PeerProcess& relay, int messages)
{
    // Each Deliver waits for every station before the next chunk goes out. The result is CPU time
    // per chunk per station: 40 ms over 20 chunks to 1000 stations gives 2000 ns.
    const uint64_t cpuBefore = relay.CpuNanoseconds();
    for (int m = 0; m < messages; ++m)
        Deliver(fanOut, 64, "deliveries");
    return static_cast<double>(relay.CpuNanoseconds() - cpuBefore) /
           (static_cast<double>(messages) * fanOut.Stations());
}

} // namespace

ConnectionFigures ManyConnections(uint16_t port, const PeerProcess& relay, int few, int many, int deliveries)
{
    constexpr int kUnlisted = 5;
    ConnectionFigures figures{};
    {
        // Scoped, so the few stations disconnect before the many connect and before memoryBefore
        // is read.
        FanOut fewStations({port, few, kUnlisted}, kConnectSeconds);
        Deliver(fewStations, 64, "first chunk (few)");
        // At least 20 chunks: with deliveries 10000, few 10 gives 1000 chunks and many 1000 gives
        // max(20, 10) = 20.
        figures.fewNanosecondsPerDelivery = CpuPerDelivery(fewStations, relay, std::max(20, deliveries / few));
    }
    const uint64_t memoryBefore = relay.ResidentBytes();
    const double start = NowSeconds();
    FanOut manyStations({port, many, kUnlisted}, kConnectSeconds);
    Deliver(manyStations, 64, "first chunk");
    // Covers connecting every station and the first chunk reaching all of them.
    figures.acceptSeconds = NowSeconds() - start;
    // Divides by every connection: the listed and unlisted stations plus the sender's. With 1000
    // listed and 5 unlisted that is 1006.
    figures.bytesPerIdleConnection = (static_cast<double>(relay.ResidentBytes()) - static_cast<double>(memoryBefore)) /
                                     (many + kUnlisted + 1);
    figures.nanosecondsPerDelivery = CpuPerDelivery(manyStations, relay, std::max(20, deliveries / many));
    return figures;
}

IdleFigures AmongIdleConnections(uint16_t port, const PeerProcess& relay, int idle, int messages)
{
    // CPU time, not wall time: the connects are paced, and a relay that
    // keeps up with the pace would show the pace.
    const uint64_t cpuBefore = relay.CpuNanoseconds();
    // The connect timeout grows with the idle count: 3000 idle connections add 30 s.
    FanOut pair({port, 1, idle}, kConnectSeconds + idle / 100.0);
    Deliver(pair, 64, "first chunk among idle connections");
    // Dividing nanoseconds by 1e3 gives microseconds. The time is shared over the idle connections
    // plus the pair, so 1000 idle divide by 1002.
    const double perAccept = static_cast<double>(relay.CpuNanoseconds() - cpuBefore) / 1e3 / (idle + 2);
    pair.MeasureLatency(kLatencyWarmUp, 64, 1000);
    std::vector<double> latencies = pair.MeasureLatency(messages, 64, 1000);
    // Percentile 1.0 is the largest latency.
    return {perAccept, Percentile(latencies, 0.5), Percentile(latencies, 1.0)};
}

CloseStormFigures StationsCloseAtOnce(uint16_t port, const PeerProcess& relay, int stations)
{
    // Held in a unique_ptr so that reset can close every station at one chosen moment, after the
    // socket count and CPU time are read.
    auto fanOut = std::make_unique<FanOut>(FanOutSetup{port, stations, 0}, kConnectSeconds + stations / 100.0);
    Deliver(*fanOut, 64, "first chunk before the close storm");
    const int open = relay.OpenSockets();
    const uint64_t cpuBefore = relay.CpuNanoseconds();
    const double start = NowSeconds();
    fanOut.reset();
    // Done once the relay holds `stations` fewer sockets than before. The count is polled every
    // millisecond, and the case fails after kDeliverSeconds.
    while (relay.OpenSockets() > open - stations) {
        if (NowSeconds() - start > kDeliverSeconds)
            throw std::runtime_error("close storm: the relay still holds the stations' sockets");
        ::usleep(1000);
    }
    // Dividing CPU nanoseconds by 1e9 gives seconds.
    return {NowSeconds() - start, static_cast<double>(relay.CpuNanoseconds() - cpuBefore) / 1e9};
}
