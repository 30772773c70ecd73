#pragma once
// The rounds of the cases about bytes a station cannot take yet (the relay
// keeps them in memory up to a bound, then in spool files): stations that
// never read, a gigabit LAN slower than the sender, a station on a 10 MB/s
// link. The last two need shaped links (TrafficShaping): the caller runs
// them only inside a shapeable network.

#include "Peer.h"

class Table;

void SetSpoolGoals(Table& table);
void SilentStationsRound(Table& table, const std::vector<Peer>& peers);
void GigabitLanRound(Table& table, const std::vector<Peer>& peers);
void SlowLinkRound(Table& table, const std::vector<Peer>& peers);
// What the relay's spool still holds once every case's stations are gone:
// nothing, on disk or visible in its directory.
void AddSpoolLeft(Table& table, const PeerProcess& relay);
