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
// 64-byte messages at 1000 a second to every station.
LatencyFigures MessageLatency(uint16_t port, int stations, int messages);

struct StallFigures {
    double keptThroughput;   // the two readers' throughput while one stalls, over that without
    double memoryGrowthBytes; // the relay's resident memory over the stall
};
// Three stations; one stops reading for `stallBytes` of stream, then reads
// it all back.
StallFigures OneStationStalls(uint16_t port, const PeerProcess* relay, uint64_t stallBytes);

// Two stations reading freely while the sender floods for `seconds`: their
// bytes a second together.
double FloodThroughput(uint16_t port, double seconds);
// The same beside a third station that reads at `bytesPerSecond` (0: never)
// from the flood's start; the third may be dropped.
double FloodThroughputBesideSlowReader(uint16_t port, double seconds, double bytesPerSecond);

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
