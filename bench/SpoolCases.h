#pragma once
// The cases about what a relay does with bytes its stations cannot take yet:
// a shared link slower than the sender, and stations that never read. Like
// RelayCases, each takes the relay's port (0: direct) and its process (null:
// direct), and throws when a station neither gets its bytes nor is dropped.

#include <cstddef>
#include <cstdint>

class PeerProcess;

struct SyncFigures {
    double seconds;        // until every station had the whole stream or was dropped
    int dropped;           // stations the relay dropped
    double peakSpoolBytes; // the relay's spool on disk, most seen
};
// `stations` all reading as fast as their link lets them while the sender
// writes `bytes` to them, paced by nothing but its connection.
SyncFigures SharedLinkSync(uint16_t port, const PeerProcess* relay, int stations, uint64_t bytes);

struct SilentFigures {
    double memoryGrowthBytes; // the relay's resident memory, most over the start
    double readerThroughput;  // the one reading station's bytes a second
    int dropped;              // never-reading stations the relay dropped
};
// One station reading beside `silent` ones that never read, while `bytes`
// pass in messages of `messageBytes` (for at most `seconds`); afterwards the
// silent ones read it all, or were dropped.
SilentFigures SilentStations(uint16_t port, const PeerProcess* relay, int silent, uint64_t bytes,
                             size_t messageBytes, double seconds);
