#include "SpoolRounds.h"

#include "CaseLimits.h"
#include "FanOut.h"
#include "LinkRate.h"
#include "Loopback.h"
#include "PeerProcess.h"
#include "RelayCases.h"
#include "SpoolCases.h"
#include "Table.h"
#include "TrafficShaping.h"

#include <string>
#include <unistd.h>

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr uint64_t kMiBytes = 1024 * 1024;
// What the relay may hold in memory for all stations together, and what
// its resident memory may grow by beyond that (code, buffers, the heap's
// slack).
constexpr double kSpoolMemoryMiB = 32;
constexpr double kMemorySlackMiB = 16;

// Twenty workstations left on but not reading, beside one that reads, while
// small messages pass.
constexpr int kSilentStations = 20;
constexpr uint64_t kSilentBytes = 64 * kMiBytes;
constexpr size_t kSilentMessageBytes = 3000;
constexpr double kSilentSeconds = 10; // a relay that waits for them ends the case then

// A sync of ten stations on a 1 Gbit LAN: all the relay sends them shares
// one link, and the sender's own link is as fast; so the relay must pace the
// sender, as TCP would between the two.
constexpr int kLanStations = 10;
constexpr uint64_t kLanBytes = 64 * kMiBytes;
const char* const kGigabit = "1gbit";
constexpr double kGigabitMbits = 1000;
constexpr uint64_t kGigabitProbeBytes = 32 * kMiBytes;

// A station behind a 10 MB/s link during a burst most of which the relay
// must keep for it; the third of the flood's stations, so the two that read
// freely are the flood's own.
const char* const kSlowLink = "80mbit";
constexpr double kSlowLinkMbits = 80;
constexpr uint64_t kSlowLinkProbeBytes = 16 * kMiBytes;
constexpr double kBurstSeconds = 10;   // a relay that waits for the slow link ends the burst then
constexpr double kSlowLinkDrainSeconds = 60; // the rest of the burst at 10 MB/s, with room

const std::string kLanTime = "LAN 10 x 64 MiB on 1 Gbit: s";
const std::string kLanDropped = "LAN: stations dropped (of 10)";
const std::string kLanSpool = "LAN: spool on disk, peak MiB";
const std::string kStationsLink = "link: stations' 1 Gbit, Mbit/s";
const std::string kSenderLink = "link: sender's 1 Gbit, Mbit/s";
const std::string kSlowLinkRate = "link: slow station's 80 Mbit, Mbit/s";
const std::string kSlowLinkKept = "10 MB/s link, 256 MiB: others keep x";
const std::string kSlowLinkDropped = "10 MB/s link: dropped (of 1)";
const std::string kSlowLinkMemory = "10 MB/s link: memory growth MiB";
const std::string kSlowLinkSpool = "10 MB/s link: spool on disk, peak MiB";
const std::string kSilentMemory = "20 never reading: memory growth MiB";
const std::string kSilentReader = "20 never reading: reader MiB/s";
const std::string kSilentDropped = "20 never reading: dropped (of 20)";
const std::string kSpoolLeft = "spool left after the cases, MiB";
const std::string kSpoolFilesLeft = "spool files visible after the cases";

double Mbits(double bytesPerSecond)
{
    return bytesPerSecond * 8 / 1e6;
}

void AddSpool(Table& table, const std::string& row, const Peer& peer, double bytes)
{
    if (peer.process && peer.process->HasSpool())
        table.Add(row, peer.name, bytes / kMiB);
}

// A measured link rate within 10 % below its nominal rate (htb on lo does
// not exceed it).
GoalTest LinkNear(double mbits)
{
    return [=](const std::map<std::string, double>& m) {
        return m.count(kDirect) && m.at(kDirect) >= 0.9 * mbits && m.at(kDirect) <= 1.02 * mbits;
    };
}

} // namespace

void SetSpoolGoals(Table& table)
{
    const double memoryBound = kSpoolMemoryMiB + kMemorySlackMiB;
    const std::string memoryGoal = "<= 48 (memory bound + 16)";
    table.Goal(kSilentMemory, memoryGoal, AtMost(memoryBound));
    table.Goal(kStationsLink, "900..1020 (1 Gbit)", LinkNear(kGigabitMbits));
    table.Goal(kSenderLink, "900..1020 (1 Gbit)", LinkNear(kGigabitMbits));
    table.Goal(kLanTime, "<= 1.1 x ncat", TimesPeerAtMost(kNcat, 1.1));
    table.Goal(kLanDropped, "0", AtMost(0));
    table.Goal(kLanSpool, "0 (never past the memory bound)", AtMost(0));
    table.Goal(kSlowLinkRate, "72..82 (80 Mbit)", LinkNear(kSlowLinkMbits));
    table.Goal(kSlowLinkKept, ">= 0.9", AtLeast(0.9));
    table.Goal(kSlowLinkDropped, "0 (every byte arrives)", AtMost(0));
    table.Goal(kSlowLinkMemory, memoryGoal, AtMost(memoryBound));
    table.Goal(kSpoolLeft, "0", AtMost(0));
    table.Goal(kSpoolFilesLeft, "0", AtMost(0));
}

void SilentStationsRound(Table& table, const std::vector<Peer>& peers)
{
    for (const Peer& peer : peers) {
        if (!peer.process)
            continue; // the direct stream keeps nothing for anyone
        const SilentFigures figures =
            SilentStations(peer.port, peer.process, kSilentStations, kSilentBytes, kSilentMessageBytes, kSilentSeconds);
        table.Add(kSilentMemory, peer.name, figures.memoryGrowthBytes / kMiB);
        table.Add(kSilentReader, peer.name, figures.readerThroughput / kMiB);
        table.Add(kSilentDropped, peer.name, figures.dropped);
    }
}

void GigabitLanRound(Table& table, const std::vector<Peer>& peers)
{
    std::vector<std::string> toStations;
    for (int i = 0; i < kLanStations; ++i)
        toStations.push_back("ip dst " + loopback::StationAddress(i) + "/32");
    const std::string senderToRelay =
        std::string("ip src ") + loopback::kSenderAddress + "/32 match ip dst " + loopback::kServerAddress + "/32";
    const TrafficShaping lan({{kGigabit, toStations}, {kGigabit, {senderToRelay}}});
    table.Add(kStationsLink, kDirect,
              Mbits(TransferRate(loopback::kServerAddress, loopback::StationAddress(0), kGigabitProbeBytes)));
    table.Add(kSenderLink, kDirect,
              Mbits(TransferRate(loopback::kSenderAddress, loopback::kServerAddress, kGigabitProbeBytes)));
    for (const Peer& peer : peers) {
        const SyncFigures figures = SharedLinkSync(peer.port, peer.process, kLanStations, kLanBytes);
        table.Add(kLanTime, peer.name, figures.seconds);
        if (peer.process)
            table.Add(kLanDropped, peer.name, figures.dropped);
        AddSpool(table, kLanSpool, peer, figures.peakSpoolBytes);
    }
}

void SlowLinkRound(Table& table, const std::vector<Peer>& peers)
{
    const std::string slowStation = loopback::StationAddress(2);
    const TrafficShaping slowLink({{kSlowLink, {"ip dst " + slowStation + "/32"}}});
    table.Add(kSlowLinkRate, kDirect, Mbits(TransferRate(loopback::kServerAddress, slowStation, kSlowLinkProbeBytes)));
    for (const Peer& peer : peers) {
        if (!peer.process)
            continue;
        const double alone = FloodThroughput(peer.port, cases::kBurstBytes, kBurstSeconds);
        // The slow station reads all it can: its link alone holds it back.
        const FloodSetup burst{cases::kBurstBytes, kBurstSeconds, cases::kAsFastAsItCan, kSlowLinkDrainSeconds};
        const FloodFigures beside = FloodBesideSlowStation(peer.port, peer.process, burst);
        table.Add(kSlowLinkKept, peer.name, beside.throughput / alone);
        table.Add(kSlowLinkDropped, peer.name, beside.slowDropped);
        table.Add(kSlowLinkMemory, peer.name, beside.memoryGrowthBytes / kMiB);
        AddSpool(table, kSlowLinkSpool, peer, beside.peakSpoolBytes);
    }
}

void AddSpoolLeft(Table& table, const PeerProcess& relay)
{
    // The relay lets go of its files as it learns the connections closed.
    constexpr double kSettleSeconds = 2;
    const double deadline = NowSeconds() + kSettleSeconds;
    while (relay.SpoolBytes() > 0 && NowSeconds() < deadline)
        ::usleep(20'000);
    table.Add(kSpoolLeft, kTalvex, static_cast<double>(relay.SpoolBytes()) / kMiB);
    table.Add(kSpoolFilesLeft, kTalvex, relay.VisibleSpoolFiles());
}
