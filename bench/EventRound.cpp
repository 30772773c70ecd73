/*
 * Runs the event network once per relay peer and turns each run's per-entry latencies into five
 * table rows. Setup builds the full-length configuration that both entry points share.
 * EventNetworkRound shapes the slow and syncing stations' links once, then runs every peer that
 * has a process under that shaping. CheckEventNetwork shrinks the same setup into a short
 * functional pass. SetEventGoals has to register the rows first so that they appear in its order.
 */
#include "EventRound.h"

#include "EventNetwork.h"
#include "Loopback.h"
#include "Stats.h"
#include "Table.h"
#include "TrafficShaping.h"

#include <stdexcept>
#include <string>

namespace {

constexpr int kStations = 30;
constexpr int kSlowStation = 1;
constexpr int kPausingStation = 2;
constexpr int kSyncingStation = 3;

const std::string kP50 = "event: entry latency p50 ms";
const std::string kP99 = "event: entry latency p99 ms";
const std::string kMax = "event: entry latency max ms";
const std::string kTail = "event: p99 over own p50 x";
const std::string kChecked = "event: entries checked, thousands";

// Station 1 (slow) and station 2 (pausing) are left out of the latency figures. The pause starts 5
// s in and lasts 8 s, and the 64 MiB sync starts at 15 s, all within the 30 s run and its 120 s
// drain.
EventNetworkSetup Setup(uint16_t port, bool toListedOnly)
{
    EventNetworkSetup setup;
    setup.port = port;
    setup.toListedOnly = toListedOnly;
    setup.stations = kStations;
    setup.seconds = 30;
    setup.drainSeconds = 120;
    setup.pausing = kPausingStation;
    setup.pauseAt = 5;
    setup.pauseSeconds = 8;
    setup.syncing = kSyncingStation;
    setup.syncAt = 15;
    setup.syncBytes = 64 * 1024 * 1024;
    setup.unmeasured = {kSlowStation, kPausingStation};
    return setup;
}

} // namespace

void SetEventGoals(Table& table)
{
    // Every row here, so that they stand together in this order.
    table.Goal(kP50, "", {});
    // This goal is judged against another peer's figure, the kNcat peer's p99, and allows at most
    // a quarter of it.
    table.Goal(kP99, "<= 0.25 x ncat", TimesPeerAtMost(kNcat, 0.25));
    table.Goal(kMax, "", {});
    table.Goal(kTail, "<= 10", AtMost(10));
    table.Goal(kChecked, "", {});
}

void EventNetworkRound(Table& table, const std::vector<Peer>& peers)
{
    const std::string slow = loopback::StationAddress(kSlowStation);
    // Traffic to the slow station is shaped at 80mbit and traffic from it at 2mbit. Traffic from
    // the syncing station is capped at 100mbit. `links` lives through the whole loop, so every
    // peer runs under the same shaping.
    const TrafficShaping links({{"80mbit", {"ip dst " + slow + "/32"}},
                                {"2mbit", {"ip src " + slow + "/32"}},
                                {"100mbit", {"ip src " + loopback::StationAddress(kSyncingStation) + "/32"}}});
    for (const Peer& peer : peers) {
        if (!peer.process)
            continue; // no relay, no network
        EventFigures figures;
        try {
            // Only the peer whose name equals kTalvex runs with toListedOnly set.
            figures = RunEventNetwork(Setup(peer.port, peer.name == std::string(kTalvex)));
        } catch (const std::exception& e) {
            // The exception is rethrown with the round and peer name, so a failure says which
            // relay broke.
            throw std::runtime_error(std::string("event, ") + peer.name + ": " + e.what());
        }
        const std::vector<double>& latency = figures.latencyMicroseconds;
        const double p50 = Percentile(latency, 0.5);
        const double p99 = Percentile(latency, 0.99);
        table.Add(kP50, peer.name, p50 / 1000);
        table.Add(kP99, peer.name, p99 / 1000);
        // Percentile 1 is the largest latency seen.
        table.Add(kMax, peer.name, Percentile(latency, 1) / 1000);
        // The units cancel, so this is a plain ratio. For example, a p50 of 2 ms and a p99 of 30
        // ms give 15, which fails the goal of at most 10.
        table.Add(kTail, peer.name, p99 / p50);
        // Deliveries are shown in thousands, so 45,000 checked entries show as 45.
        table.Add(kChecked, peer.name, static_cast<double>(figures.deliveries) / 1000);
    }
}

void CheckEventNetwork(uint16_t port)
{
    // Keeps Setup's station roles but shrinks every size and time, and adds unlisted clients every
    // 0.3 s. The returned figures are dropped: only a thrown fault counts.
    EventNetworkSetup setup = Setup(port, true);
    setup.stations = 6;
    setup.seconds = 3;
    setup.drainSeconds = 20;
    setup.pauseAt = 0.5;
    setup.pauseSeconds = 1;
    setup.syncAt = 1;
    setup.syncBytes = 4 * 1024 * 1024;
    setup.unlistedEverySeconds = 0.3;
    RunEventNetwork(setup);
}
