// Relay benchmark: the real TALVEX_server against `ncat --broker` and against
// a direct fan-out with no relay, in alternation, every byte verified.
//   relay_bench <TALVEX_server> [--rounds N] [--only CASE]   the table of figures
//     CASE: fanout, latency, stall, slow, silent, lan, slowlink or event (the relay cases, all
//     of them: relay; lan, slowlink and event: shaped), connections, journal or idle
//   relay_bench <TALVEX_server> --check        one small pass of each case, verification only

#include "CaseLimits.h"
#include "EventRound.h"
#include "Loopback.h"
#include "Peer.h"
#include "PeerProcess.h"
#include "RelayCases.h"
#include "SpoolCases.h"
#include "SpoolRounds.h"
#include "Table.h"
#include "TrafficShaping.h"

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint16_t kTalvexPort = 7322;
// Stations the relay lists, and the counts of the scale case.
constexpr int kListedStations = 5000;
constexpr int kFewStations = 100;
// The idle connections beside a listed pair.
constexpr int kIdleConnections[] = {1000, 8000};
// Stations that close at once.
constexpr int kClosingStations[] = {500, 5000};
constexpr double kMiB = 1024.0 * 1024.0;
// Three seconds of messages a case: the 99th percentile then rests on thirty
// messages, not on the few a passing hiccup of the machine delays.
constexpr int kLatencyMessages = 3000;
// The flood beside a slow reader, and that reader's rates: a slow link, a
// busy workstation, one that merely cannot keep up with loopback; 0: one
// that never reads. One that reads is sent a burst the relay can keep for
// it whole; the flood beside one that never reads does not end by itself.
constexpr double kFloodSeconds = 10;
constexpr double kSlowReadRates[] = {1e6, 10e6, 100e6, 0};
constexpr uint64_t kEndless = uint64_t(1) << 50;

std::vector<std::string> ListedStations()
{
    std::vector<std::string> stations;
    for (int i = 0; i < kListedStations; ++i)
        stations.push_back(loopback::StationAddress(i));
    return stations;
}

void RaiseDescriptorLimit()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

struct RelayCaseChoice {
    bool fanOut = true;
    bool latency = true;
    bool stall = true;
    bool slow = true;
    bool silent = true;
    bool lan = true;      // shaped
    bool slowLink = true; // shaped
    bool event = true;    // shaped
};

std::string SlowReaderRow(double bytesPerSecond)
{
    if (bytesPerSecond == 0)
        return "never-reading station: others lose s";
    return "slow reader " + std::to_string(static_cast<int>(bytesPerSecond / 1e6)) + " MB/s: others keep x";
}

// The flood without the slow station measured once more, for the first
// reading rate and for the station that never reads: how far two
// measurements of the same thing differ on this machine, which is what a
// figure of the rows above can be told apart from.
bool HasNoiseRow(double bytesPerSecond)
{
    return bytesPerSecond == kSlowReadRates[0] || bytesPerSecond == 0;
}

std::string NoiseRow(double bytesPerSecond)
{
    if (bytesPerSecond == 0)
        return "control: endless flood again, lose s";
    return "control: burst again, keep x";
}

std::string SlowReaderDroppedRow(double bytesPerSecond)
{
    return "slow reader " + std::to_string(static_cast<int>(bytesPerSecond / 1e6)) + " MB/s: dropped (of 1)";
}

// Each case is measured against every peer back to back, so that the
// machine's changing load falls on all of them alike.
void RelayRounds(Table& table, const std::vector<Peer>& peers, int rounds, RelayCaseChoice cases)
{
    for (int round = 0; round < rounds; ++round) {
        std::fprintf(stderr, "relay cases, round %d of %d\n", round + 1, rounds);
        const std::vector<Peer> inTurn = InTurn(peers, round);
        for (int stations : {1, 4, 16}) {
            if (cases.fanOut)
                for (const Peer& peer : inTurn) {
                    const uint64_t bytes = static_cast<uint64_t>(std::max(32.0, 256.0 / stations) * kMiB);
                    table.Add("fan-out MiB/s, N=" + std::to_string(stations), peer.name,
                              FanOutThroughput(peer.port, stations, bytes) / kMiB);
                }
            if (cases.latency)
                for (const Peer& peer : inTurn) {
                    const uint64_t cpuBefore = peer.process ? peer.process->CpuNanoseconds() : 0;
                    const LatencyFigures latency = MessageLatency(peer.port, stations, kLatencyMessages);
                    // The relay's own CPU time a message, the warm-up's included: what its loop costs.
                    if (peer.process && stations == 1)
                        table.Add("CPU us per message, N=1", peer.name,
                                  static_cast<double>(peer.process->CpuNanoseconds() - cpuBefore) / 1e3 /
                                      (kLatencyMessages + kLatencyWarmUp));
                    table.Add("latency p50 us, N=" + std::to_string(stations), peer.name, latency.p50Microseconds);
                    table.Add("latency p99 us, N=" + std::to_string(stations), peer.name, latency.p99Microseconds);
                }
        }
        for (const Peer& peer : inTurn) {
            if (!cases.stall || !peer.process)
                continue; // the direct stream has no relay to stall
            const StallFigures stall = OneStationStalls(peer.port, peer.process, 15 * 1024 * 1024);
            table.Add("stall: readers keep x", peer.name, stall.keptThroughput);
            table.Add("stall: memory growth MiB", peer.name, stall.memoryGrowthBytes / kMiB);
        }
        for (const Peer& peer : inTurn) {
            if (!cases.slow || !peer.process)
                continue;
            for (const double rate : kSlowReadRates) {
                // Each against its own flood without the slow station just
                // before: the machine's load changes within a round.
                const uint64_t bytes = rate == 0 ? kEndless : cases::kBurstBytes;
                const double alone = FloodThroughput(peer.port, bytes, kFloodSeconds);
                if (HasNoiseRow(rate)) {
                    const double again = FloodThroughput(peer.port, bytes, kFloodSeconds) / alone;
                    table.Add(NoiseRow(rate), peer.name, rate == 0 ? kFloodSeconds * (1 - again) : again);
                }
                const FloodSetup flood{bytes, kFloodSeconds, rate, cases::kDeliverSeconds};
                const FloodFigures beside = FloodBesideSlowStation(peer.port, peer.process, flood);
                const double kept = beside.throughput / alone;
                table.Add(SlowReaderRow(rate), peer.name, rate == 0 ? kFloodSeconds * (1 - kept) : kept);
                if (rate != 0)
                    table.Add(SlowReaderDroppedRow(rate), peer.name, beside.slowDropped);
            }
        }
        if (cases.lan)
            GigabitLanRound(table, inTurn);
    }
}

// The cases that read the relay's resident memory, each against relays
// started for it alone: what a relay took in an earlier case stays
// resident, and would hide what this one takes.
void FreshRelayRounds(Table& table, const std::string& executable, int rounds, RelayCaseChoice cases)
{
    const std::pair<bool, void (*)(Table&, const std::vector<Peer>&)> fresh[] = {
        {cases.silent, SilentStationsRound}, {cases.slowLink, SlowLinkRound}, {cases.event, EventNetworkRound}};
    for (int round = 0; round < rounds; ++round) {
        std::fprintf(stderr, "cases on fresh relays, round %d of %d\n", round + 1, rounds);
        for (const auto& [chosen, run] : fresh) {
            if (!chosen)
                continue;
            uint16_t ncatPort = 0;
            ::close(loopback::ListenOnFreePort(loopback::kServerAddress, ncatPort));
            const PeerProcess talvex = PeerProcess::StartTalvex(executable, ListedStations(), kTalvexPort);
            const PeerProcess ncat = PeerProcess::StartNcat(ncatPort);
            run(table, InTurn({{kTalvex, kTalvexPort, &talvex}, {kNcat, ncatPort, &ncat}}, round));
            AddSpoolLeft(table, talvex);
        }
    }
}

void ConnectionRounds(Table& table, const std::string& executable, int rounds)
{
    for (int round = 0; round < rounds; ++round) {
        // A fresh process each round, so that memory freed by an earlier
        // round does not hide what the connections take.
        std::fprintf(stderr, "connection case, round %d of %d\n", round + 1, rounds);
        const PeerProcess talvex = PeerProcess::StartTalvex(executable, ListedStations(), kTalvexPort);
        // A million deliveries each, so both figures rest on the same work.
        const ConnectionFigures figures =
            ManyConnections(kTalvexPort, talvex, kFewStations, kListedStations, 1'000'000);
        table.Add("5000 stations: all accepted, s", kTalvex, figures.acceptSeconds);
        table.Add("ns per delivery, 100 stations", kTalvex, figures.fewNanosecondsPerDelivery);
        table.Add("ns per delivery, 5000 stations", kTalvex, figures.nanosecondsPerDelivery);
        table.Add("delivery cost 5000/100 x", kTalvex,
                  figures.nanosecondsPerDelivery / figures.fewNanosecondsPerDelivery);
        table.Add("KiB per idle connection", kTalvex, figures.bytesPerIdleConnection / 1024);
    }
}

// Accepting and holding many connections that do nothing, with a listed
// pair among them: with a cost per event that does not grow with the
// connections, the figures at 8,000 are those at 1,000. Then stations
// closing at once: ten times as many cost at most ten times as much.
void IdleRounds(Table& table, const std::string& executable, int rounds)
{
    for (int round = 0; round < rounds; ++round) {
        std::fprintf(stderr, "idle connections case, round %d of %d\n", round + 1, rounds);
        std::map<int, IdleFigures> byCount;
        for (int idle : kIdleConnections) {
            const PeerProcess talvex = PeerProcess::StartTalvex(executable, ListedStations(), kTalvexPort);
            const IdleFigures figures = AmongIdleConnections(kTalvexPort, talvex, idle, kLatencyMessages);
            byCount[idle] = figures;
            const std::string count = std::to_string(idle);
            table.Add(count + " idle: CPU us per accept", kTalvex, figures.microsecondsPerAccept);
            table.Add(count + " idle: pair p50 us", kTalvex, figures.p50Microseconds);
            table.Add(count + " idle: pair max us", kTalvex, figures.maxMicroseconds);
        }
        std::map<int, CloseStormFigures> storms;
        for (int stations : kClosingStations) {
            const PeerProcess talvex = PeerProcess::StartTalvex(executable, ListedStations(), kTalvexPort);
            storms[stations] = StationsCloseAtOnce(kTalvexPort, talvex, stations);
            table.Add(std::to_string(stations) + " stations close at once: s", kTalvex, storms[stations].seconds);
        }
        table.Add("close storm 5000/500: CPU x", kTalvex,
                  storms[kClosingStations[1]].cpuSeconds / storms[kClosingStations[0]].cpuSeconds);
        const IdleFigures& few = byCount[kIdleConnections[0]];
        const IdleFigures& many = byCount[kIdleConnections[1]];
        table.Add("idle 8000/1000: accept x", kTalvex, many.microsecondsPerAccept / few.microsecondsPerAccept);
        table.Add("idle 8000/1000: pair p50 x", kTalvex, many.p50Microseconds / few.p50Microseconds);
    }
}

// Closed connects from unlisted stations, each a connect and a disconnect
// line for the journal: more than a small pipe holds.
void ChurnConnects(uint16_t port, int connects)
{
    for (int i = 0; i < connects; ++i) {
        const int fd = loopback::StartConnect(loopback::UnlistedAddress(i % 200), loopback::kServerAddress, port);
        loopback::ConnectResult(fd);
        ::close(fd);
    }
    ::sleep(1); // for the relay to take them
}

// The relay's latency with standard error a pipe nobody reads, filled by a
// churn, over that with standard error read (a file), back to back.
void UnreadJournalRounds(Table& table, const std::string& executable, int rounds)
{
    for (int round = 0; round < rounds; ++round) {
        std::fprintf(stderr, "journal case, round %d of %d\n", round + 1, rounds);
        LatencyFigures figures[2]{};
        for (const bool unread : {round % 2 == 0, round % 2 != 0}) {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe2 failed");
            ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
            const std::string writeEnd = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(ends[1]);
            std::vector<std::string> wrapper;
            if (unread)
                wrapper = {"bash", "-c", "exec \"$@\" 2>" + writeEnd, "bash"};
            {
                const PeerProcess talvex = PeerProcess::StartTalvex(executable, ListedStations(), kTalvexPort, wrapper);
                ChurnConnects(kTalvexPort, 500);
                figures[unread] = MessageLatency(kTalvexPort, 4, kLatencyMessages);
            }
            ::close(ends[0]);
            ::close(ends[1]);
        }
        table.Add("stderr unread: latency p50, x read", kTalvex, figures[1].p50Microseconds / figures[0].p50Microseconds);
        table.Add("stderr unread: latency p99, x read", kTalvex, figures[1].p99Microseconds / figures[0].p99Microseconds);
    }
}

void SetGoals(Table& table)
{
    const auto both = [](GoalTest a, GoalTest b) { return [=](const auto& m) { return a(m) && b(m); }; };
    table.Goal("fan-out MiB/s, N=1", ">= 2 x ncat", TimesPeerAtLeast(kNcat, 2));
    for (const char* n : {"4", "16"})
        table.Goal(std::string("fan-out MiB/s, N=") + n, ">= 3 x ncat, >= 0.6 x direct",
                   both(TimesPeerAtLeast(kNcat, 3), TimesPeerAtLeast(kDirect, 0.6)));
    for (const char* n : {"1", "4", "16"})
        for (const char* p : {"p50", "p99"})
            table.Goal(std::string("latency ") + p + " us, N=" + n, "<= ncat", TimesPeerAtMost(kNcat, 1));
    table.Goal("CPU us per message, N=1", "<= ncat", TimesPeerAtMost(kNcat, 1));
    table.Goal("stall: readers keep x", ">= 0.8", AtLeast(0.8));
    table.Goal("stall: memory growth MiB", "<= 48 (memory bound + 16)", AtMost(48));
    for (const double rate : kSlowReadRates) {
        if (rate == 0) {
            table.Goal(SlowReaderRow(rate), "<= 0.1 (nothing measurable)", AtMost(0.1));
        } else {
            table.Goal(SlowReaderRow(rate), ">= 0.9", AtLeast(0.9));
            table.Goal(SlowReaderDroppedRow(rate), "0 (gets the whole burst)", AtMost(0));
        }
    }
    table.Goal("5000 stations: all accepted, s", "<= 2", AtMost(2));
    table.Goal("delivery cost 5000/100 x", "<= 2", AtMost(2));
    table.Goal("KiB per idle connection", "<= 64", AtMost(64));
    table.Goal("idle 8000/1000: accept x", "<= 1.5", AtMost(1.5));
    table.Goal("idle 8000/1000: pair p50 x", "<= 1.5", AtMost(1.5));
    table.Goal("close storm 5000/500: CPU x", "<= 10", AtMost(10));
    for (const char* p : {"p50", "p99"})
        table.Goal(std::string("stderr unread: latency ") + p + ", x read", "<= 1.5 (the journal holds nothing)",
                   AtMost(1.5));
    SetSpoolGoals(table);
    SetEventGoals(table);
}

// One small pass of every relay case against the real program: only that
// every byte arrives where it should and nowhere else.
int Check(const std::string& executable)
{
    const PeerProcess talvex = PeerProcess::StartTalvex(executable, ListedStations(), kTalvexPort);
    FanOutThroughput(kTalvexPort, 4, 8 * 1024 * 1024);
    MessageLatency(kTalvexPort, 2, 50);
    OneStationStalls(kTalvexPort, &talvex, 4 * 1024 * 1024);
    FloodBesideSlowStation(kTalvexPort, &talvex, {8 * 1024 * 1024, 1, 1e6, 20});
    SilentStations(kTalvexPort, &talvex, 3, 4 * 1024 * 1024, 3000, 10);
    SharedLinkSync(kTalvexPort, &talvex, 3, 4 * 1024 * 1024);
    ManyConnections(kTalvexPort, talvex, 5, 40, 1000);
    CheckEventNetwork(kTalvexPort);
    if (!talvex.Alive())
        throw std::runtime_error("TALVEX_server exited during the check");
    std::printf("every byte verified\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    std::string executable;
    int rounds = 5;
    bool check = false;
    std::string only;  // empty: every case
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0)
            check = true;
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else
            executable = argv[i];
    }
    if (executable.empty()) {
        std::fprintf(stderr, "usage: %s <TALVEX_server> [--rounds N] [--only CASE] [--check]\n", argv[0]);
        return 2;
    }
    const bool connectionsOnly = only == "connections";
    const bool journalOnly = only == "journal";
    const bool idleOnly = only == "idle";
    const bool relayOnly = !only.empty() && !connectionsOnly && !journalOnly && !idleOnly;
    const bool allRelayCases = only.empty() || only == "relay";
    const auto chosen = [&](const char* name) { return allRelayCases || only == name; };
    RelayCaseChoice cases{chosen("fanout"), chosen("latency"), chosen("stall"),    chosen("slow"),
                          chosen("silent"), chosen("lan"),     chosen("slowlink"), chosen("event")};
    if (journalOnly)
        cases = {false, false, false, false, false, false, false, false};
    if (relayOnly && !cases.fanOut && !cases.latency && !cases.stall && !cases.slow && !cases.silent &&
        !cases.lan && !cases.slowLink && !cases.event) {
        std::fprintf(stderr,
                     "unknown case %s: fanout, latency, stall, slow, silent, lan, slowlink, event, relay, "
                     "connections, journal or idle\n",
                     only.c_str());
        return 2;
    }
    if (!check && (cases.lan || cases.slowLink || cases.event)) {
        // Before any child starts: the relays must run in the shaped network.
        const std::string whyNot = EnterShapeableNetwork();
        if (!whyNot.empty()) {
            std::fprintf(stderr, "the shaped cases (lan, slowlink, event) are skipped: %s\n", whyNot.c_str());
            cases.lan = cases.slowLink = cases.event = false;
        }
    }
    try {
        if (!loopback::PortIsFree(kTalvexPort)) {
            std::fprintf(stderr, "port %u is busy (tests or another server use it); not measuring\n",
                         kTalvexPort);
            return 2;
        }
        if (check)
            return Check(executable);
        Table table;
        SetGoals(table);
        if (cases.fanOut || cases.latency || cases.stall || cases.slow || cases.lan) {
            uint16_t ncatPort = 0;
            ::close(loopback::ListenOnFreePort(loopback::kServerAddress, ncatPort));
            const PeerProcess talvex = PeerProcess::StartTalvex(executable, ListedStations(), kTalvexPort);
            const PeerProcess ncat = PeerProcess::StartNcat(ncatPort);
            RelayRounds(table,
                        {{kTalvex, kTalvexPort, &talvex}, {kNcat, ncatPort, &ncat}, {kDirect, 0, nullptr}},
                        rounds, cases);
            AddSpoolLeft(table, talvex);
        }
        if (cases.silent || cases.slowLink || cases.event)
            FreshRelayRounds(table, executable, rounds, cases);
        if (!relayOnly && !journalOnly && !idleOnly)
            ConnectionRounds(table, executable, rounds);
        if (only.empty() || journalOnly)
            UnreadJournalRounds(table, executable, rounds);
        if (only.empty() || idleOnly)
            IdleRounds(table, executable, rounds);
        table.Print();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relay_bench: %s\n", e.what());
        return 1;
    }
}
