#pragma once
// Which station goes when the spool cannot hold what waits any more: the
// one furthest behind, so that every station still keeping up loses
// nothing. Only the choice; the server fails the connection.

#include "platform/sockets/spool/Spool.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace platform {

// The connection to drop now, or null: none while the spool wants no drop,
// or when nothing waits for any connection. `waiting(c)` is the bytes
// waiting for connection c.
template <class Connection, class Waiting>
Connection* StationToDrop(TSpool& spool, const std::vector<std::unique_ptr<Connection>>& connections,
                          Waiting waiting)
{
    if (!spool.MustDropStation())
        return nullptr;
    const auto furthest = std::max_element(connections.begin(), connections.end(),
                                           [&](const auto& a, const auto& b) { return waiting(*a) < waiting(*b); });
    return furthest == connections.end() || waiting(**furthest) == 0 ? nullptr : furthest->get();
}

} // namespace platform
