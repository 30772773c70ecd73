#pragma once
// The measurements run against each relay (and the direct limit). Each takes
// the relay's port (0: direct) and, where it reads the relay's memory or CPU
// time, its process. Each throws when a station does not get its bytes.

#include <cstdint>

class PeerProcess;

// Aggregate bytes a second over `stations`, the sender writing 64 KiB at a
// time, `bytes` of stream after a warm-up.
double FanOutThroughput(uint16_t port, int stations, uint64_t bytes);

struct LatencyFigures {
    double p50Microseconds;
    double p99Microseconds;
};
// Messages sent at the same pace before those measured, to warm up the new
// connections and the relay's code paths for them.
inline constexpr int kLatencyWarmUp = 100;
// 64-byte messages at 1000 a second to every station, after the warm-up.
LatencyFigures MessageLatency(uint16_t port, int stations, int messages);

struct StallFigures {
    double keptThroughput;   // the two readers' throughput while one stalls, over that without
    double memoryGrowthBytes; // the relay's resident memory over the stall
};
// Three stations; one stops reading for `stallBytes` of stream, then reads
// it all back.
StallFigures OneStationStalls(uint16_t port, const PeerProcess* relay, uint64_t stallBytes);

// Two stations reading freely while the sender writes `bytes` (a burst, or
// endless) as fast as they read, for at most `seconds`: their bytes a second
// together.
double FloodThroughput(uint16_t port, uint64_t bytes, double seconds);

struct FloodSetup {
    uint64_t bytes;      // the burst
    double seconds;      // the sender writes for at most this long
    double slowReadRate; // the third station's bytes a second while it lasts (0: never reads)
    double drainSeconds; // time the third has for the rest afterwards, reading all it can
};
struct FloodFigures {
    double throughput;        // as FloodThroughput
    bool slowDropped;         // the relay dropped the third station
    double memoryGrowthBytes; // the relay's resident memory, most over the start
    double peakSpoolBytes;    // the relay's spool on disk, most seen
};
// The same beside a third station that reads slowly, or has a slow link,
// from the flood's start; it gets every byte or is dropped.
FloodFigures FloodBesideSlowStation(uint16_t port, const PeerProcess* relay, const FloodSetup& setup);

struct ConnectionFigures {
    double acceptSeconds;          // from the first connect until every station got a first chunk
    double nanosecondsPerDelivery; // the relay's CPU time per delivered chunk, with many stations
    double fewNanosecondsPerDelivery; // the same with few stations
    double bytesPerIdleConnection; // resident memory the connections added, each
};
// `few` listed stations, then `many`, each time beside a few unlisted
// connections that must get nothing; the CPU time is taken over about
// `deliveries` deliveries each time.
ConnectionFigures ManyConnections(uint16_t port, const PeerProcess& relay, int few, int many, int deliveries);

struct CloseStormFigures {
    double seconds;        // from the first close until the relay holds none of the stations' sockets
    double cpuSeconds;     // the relay's CPU time in that while
};
// `stations` listed stations, each with a first chunk, all closing at once.
CloseStormFigures StationsCloseAtOnce(uint16_t port, const PeerProcess& relay, int stations);

struct IdleFigures {
    double microsecondsPerAccept; // the relay's CPU time from the first connect until the pair got a first chunk, per connection
    double p50Microseconds;       // the listed pair's latency among the idle connections
    double maxMicroseconds;
};
// A listed pair among `idle` connections that send nothing and are sent
// nothing (unlisted): what each of them adds to accepting, and to an event.
IdleFigures AmongIdleConnections(uint16_t port, const PeerProcess& relay, int idle, int messages);
