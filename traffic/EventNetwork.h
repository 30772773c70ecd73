#pragma once
// The traffic of an event network, driven against a relay on 127.0.0.1 by
// one epoll loop: listed stations (127.0.0.2, 127.0.0.3, ...) that each send
// log entries of random sizes at random intervals, one entry a send (each
// sent at once: TCP_NODELAY), and read all the others send, with no reply
// of their own (so their kernels delay acknowledgements as real receivers
// do); one station that stops
// reading for a while; one that sends a large log sync; unlisted clients
// (127.2.x.y) that connect, send a few entries and leave.
//
// Every entry is checked at every station it is due to, for order, loss,
// duplication and damage (TaggedStreams.h), and its latency taken from just
// before its send to the read of its last byte. An unlisted client must get
// nothing, and no station may be closed by the relay. Any fault ends the run
// with an exception that says who and where. Shaped links are the caller's
// (TrafficShaping.h).

#include <cstddef>
#include <cstdint>
#include <vector>

struct EventNetworkSetup {
    uint16_t port = 0;
    int stations = 30;
    // The relay sends only to listed stations (false: to every other
    // connection, as ncat --broker does; unlisted clients then read and
    // throw away what they get).
    bool toListedOnly = true;
    double seconds = 30;           // of traffic; then every entry must arrive
    double drainSeconds = 60;      // the most that may take
    double entriesPerSecond = 5;   // each station's mean rate
    size_t minEntryBytes = 80;
    size_t maxEntryBytes = 600;
    int pausing = -1;              // the station that stops reading (-1: none)
    double pauseAt = 0;            // seconds into the traffic
    double pauseSeconds = 0;
    double pauseEverySeconds = 0;  // and again this often (0: once)
    int syncing = -1;              // the station that sends a log sync (-1: none); no entries of its own meanwhile
    double syncAt = 0;
    uint64_t syncBytes = 0;
    // Stations whose entries, sent or received, the latencies leave out: a
    // shaped link or a pause is not the relay's doing.
    std::vector<int> unmeasured;
    double unlistedEverySeconds = 1; // mean time between unlisted clients (0: none)
    uint32_t seed = 1;
};

struct EventFigures {
    std::vector<double> latencyMicroseconds; // one a measured delivery
    uint64_t entries = 0;     // sent, by stations and unlisted clients (a sync counts as one)
    uint64_t deliveries = 0;  // entries checked whole at a station
    int unlistedClients = 0;  // that came, sent and left
};

// Throws std::runtime_error on any fault, or when the relay does not take
// the stations within 30 s or deliver every entry within drainSeconds.
EventFigures RunEventNetwork(const EventNetworkSetup& setup);
