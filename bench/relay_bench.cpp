// Relay benchmark: the real TALVEX_server against `ncat --broker` and against
// a direct fan-out with no relay, in alternation, every byte verified.
//   relay_bench <TALVEX_server> [--rounds N] [--only CASE]   the table of figures
//     CASE: fanout, latency, stall or slow (the relay cases, all four: relay), or connections
//   relay_bench <TALVEX_server> --check        one small pass of each case, verification only

#include "Loopback.h"
#include "PeerProcess.h"
#include "RelayCases.h"
#include "Stats.h"

#include <cmath>
#include <csignal>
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
constexpr double kMiB = 1024.0 * 1024.0;
// Three seconds of messages a case: the 99th percentile then rests on thirty
// messages, not on the few a passing hiccup of the machine delays.
constexpr int kLatencyMessages = 3000;
// The flood beside a slow reader, and that reader's rates: a slow link, a
// busy workstation, one that merely cannot keep up with loopback; 0: one
// that never reads.
constexpr double kFloodSeconds = 10;
constexpr double kSlowReadRates[] = {1e6, 10e6, 100e6, 0};

const char* const kTalvex = "TALVEX";
const char* const kNcat = "ncat";
const char* const kDirect = "direct";

struct Row {
    std::string name;
    std::map<std::string, std::vector<double>> samples;  // by peer
    std::string goal;
    std::function<bool(const std::map<std::string, double>&)> met;
};

class Table {
public:
    Row& operator[](const std::string& name)
    {
        for (Row& row : rows_)
            if (row.name == name)
                return row;
        rows_.push_back({name, {}, {}, {}});
        return rows_.back();
    }
    void Add(const std::string& name, const std::string& peer, double value)
    {
        (*this)[name].samples[peer].push_back(value);
    }
    void Goal(const std::string& name, std::string text,
              std::function<bool(const std::map<std::string, double>&)> met)
    {
        (*this)[name].goal = std::move(text);
        (*this)[name].met = std::move(met);
    }
    void Print() const;

private:
    std::vector<Row> rows_;
};

std::string Cell(const std::vector<double>& values)
{
    if (values.empty())
        return "-";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.4g [%.4g..%.4g]", Median(values), *low, *high);
    return text;
}

std::string Ratio(const std::map<std::string, double>& medians, const char* peer)
{
    if (!medians.count(kTalvex) || !medians.count(peer))
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", medians.at(kTalvex) / medians.at(peer));
    return text;
}

void Table::Print() const
{
    std::printf("\n%-34s %-26s %-26s %-26s %-7s %-7s %-34s %s\n", "case", "TALVEX median [min..max]",
                "ncat --broker", "direct", "T/ncat", "T/dir", "goal", "met");
    for (const Row& row : rows_) {
        std::map<std::string, double> medians;
        for (const auto& [peer, values] : row.samples)
            medians[peer] = Median(values);
        const auto cell = [&](const char* peer) {
            return row.samples.count(peer) ? Cell(row.samples.at(peer)) : std::string("-");
        };
        std::printf("%-34s %-26s %-26s %-26s %-7s %-7s %-34s %s\n", row.name.c_str(),
                    cell(kTalvex).c_str(), cell(kNcat).c_str(), cell(kDirect).c_str(),
                    Ratio(medians, kNcat).c_str(), Ratio(medians, kDirect).c_str(), row.goal.c_str(),
                    row.met && !row.samples.empty() ? (row.met(medians) ? "yes" : "NO") : "");
    }
    std::fflush(stdout);
}

struct Peer {
    const char* name;
    uint16_t port;
    const PeerProcess* process;
};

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

// The peers in an order that turns each round, so none is always first.
std::vector<Peer> InTurn(std::vector<Peer> peers, int round)
{
    std::rotate(peers.begin(), peers.begin() + round % static_cast<int>(peers.size()), peers.end());
    return peers;
}

struct RelayCaseChoice {
    bool fanOut = true;
    bool latency = true;
    bool stall = true;
    bool slow = true;
};

std::string SlowReaderRow(double bytesPerSecond)
{
    if (bytesPerSecond == 0)
        return "never-reading station: others lose s";
    return "slow reader " + std::to_string(static_cast<int>(bytesPerSecond / 1e6)) + " MB/s: others keep x";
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
                    const LatencyFigures latency = MessageLatency(peer.port, stations, kLatencyMessages);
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
                const double alone = FloodThroughput(peer.port, kFloodSeconds);
                const double kept = FloodThroughputBesideSlowReader(peer.port, kFloodSeconds, rate) / alone;
                table.Add(SlowReaderRow(rate), peer.name, rate == 0 ? kFloodSeconds * (1 - kept) : kept);
            }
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

void SetGoals(Table& table)
{
    const auto ratio = [](const char* peer, double at_least) {
        return [=](const std::map<std::string, double>& m) {
            return m.count(kTalvex) && m.count(peer) && m.at(kTalvex) >= at_least * m.at(peer);
        };
    };
    const auto both = [](auto a, auto b) { return [=](const auto& m) { return a(m) && b(m); }; };
    const auto atMost = [](double limit) {
        return [=](const std::map<std::string, double>& m) { return m.count(kTalvex) && m.at(kTalvex) <= limit; };
    };
    const auto atLeast = [](double limit) {
        return [=](const std::map<std::string, double>& m) { return m.count(kTalvex) && m.at(kTalvex) >= limit; };
    };
    const auto noWorseThanNcat = [](const std::map<std::string, double>& m) {
        return m.count(kTalvex) && m.count(kNcat) && m.at(kTalvex) <= m.at(kNcat);
    };
    table.Goal("fan-out MiB/s, N=1", ">= 2 x ncat", ratio(kNcat, 2));
    for (const char* n : {"4", "16"})
        table.Goal(std::string("fan-out MiB/s, N=") + n, ">= 3 x ncat, >= 0.6 x direct",
                   both(ratio(kNcat, 3), ratio(kDirect, 0.6)));
    for (const char* n : {"1", "4", "16"})
        for (const char* p : {"p50", "p99"})
            table.Goal(std::string("latency ") + p + " us, N=" + n, "<= ncat", noWorseThanNcat);
    table.Goal("stall: readers keep x", ">= 0.8", atLeast(0.8));
    table.Goal("stall: memory growth MiB", "<= 16 (output-queue bound)", atMost(16));
    for (const double rate : kSlowReadRates) {
        if (rate == 0)
            table.Goal(SlowReaderRow(rate), "<= 0.5 (aim 0.25)", atMost(0.5));
        else
            table.Goal(SlowReaderRow(rate), ">= 0.8", atLeast(0.8));
    }
    table.Goal("5000 stations: all accepted, s", "<= 2", atMost(2));
    table.Goal("delivery cost 5000/100 x", "<= 2", atMost(2));
    table.Goal("KiB per idle connection", "<= 64", atMost(64));
}

// One small pass of every relay case against the real program: only that
// every byte arrives where it should and nowhere else.
int Check(const std::string& executable)
{
    const PeerProcess talvex = PeerProcess::StartTalvex(executable, ListedStations(), kTalvexPort);
    FanOutThroughput(kTalvexPort, 4, 8 * 1024 * 1024);
    MessageLatency(kTalvexPort, 2, 50);
    OneStationStalls(kTalvexPort, &talvex, 4 * 1024 * 1024);
    FloodThroughputBesideSlowReader(kTalvexPort, 1, 1e6);
    ManyConnections(kTalvexPort, talvex, 5, 40, 1000);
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
    const bool relayOnly = !only.empty() && !connectionsOnly;
    const bool allRelayCases = only.empty() || only == "relay";
    const RelayCaseChoice cases{allRelayCases || only == "fanout", allRelayCases || only == "latency",
                                allRelayCases || only == "stall", allRelayCases || only == "slow"};
    if (relayOnly && !cases.fanOut && !cases.latency && !cases.stall && !cases.slow) {
        std::fprintf(stderr, "unknown case %s: fanout, latency, stall, slow, relay or connections\n", only.c_str());
        return 2;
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
        if (!connectionsOnly) {
            uint16_t ncatPort = 0;
            ::close(loopback::ListenOnFreePort(loopback::kServerAddress, ncatPort));
            const PeerProcess talvex = PeerProcess::StartTalvex(executable, ListedStations(), kTalvexPort);
            const PeerProcess ncat = PeerProcess::StartNcat(ncatPort);
            RelayRounds(table,
                        {{kTalvex, kTalvexPort, &talvex}, {kNcat, ncatPort, &ncat}, {kDirect, 0, nullptr}},
                        rounds, cases);
        }
        if (!relayOnly)
            ConnectionRounds(table, executable, rounds);
        table.Print();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relay_bench: %s\n", e.what());
        return 1;
    }
}
