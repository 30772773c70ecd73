#pragma once
// The event network (EventNetwork.h) against each relay: thirty stations
// sending small entries at random, one of them behind an 80 Mbit / 2 Mbit
// link, one that stops reading for 8 s, one that syncs 64 MiB of log over a
// 100 Mbit link, unlisted clients coming and going; the latency of every
// entry at the stations that read freely. The links are shaped
// (TrafficShaping): the caller runs the round only inside a shapeable
// network.

#include "Peer.h"

#include <cstdint>

class Table;

void SetEventGoals(Table& table);
void EventNetworkRound(Table& table, const std::vector<Peer>& peers);
// A short pass on unshaped links: only that every entry arrives where it
// should and nowhere else.
void CheckEventNetwork(uint16_t port);
