#pragma once
// One relay under measurement (or the direct stream), as the rounds see it.

#include <algorithm>
#include <cstdint>
#include <vector>

class PeerProcess;

struct Peer {
    const char* name;            // its column in the table
    uint16_t port;               // 0: the direct stream
    const PeerProcess* process;  // null: the direct stream
};

// The peers in an order that turns each round, so none is always first.
inline std::vector<Peer> InTurn(std::vector<Peer> peers, int round)
{
    std::rotate(peers.begin(), peers.begin() + round % static_cast<int>(peers.size()), peers.end());
    return peers;
}
