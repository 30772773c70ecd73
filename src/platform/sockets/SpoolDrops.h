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
// or when the queue furthest behind is no listed connection's. `owns(c, q)`
// says whether connection c holds queue q.
template <class Connection, class Owns>
Connection* StationToDrop(TSpool& spool, const std::vector<std::unique_ptr<Connection>>& connections,
                          Owns owns)
{
    if (!spool.DropDue())
        return nullptr;
    const TSocketOutputQueue* furthest = spool.FurthestBehind();
    if (!furthest)
        return nullptr;
    const auto owner = std::find_if(connections.begin(), connections.end(),
                                    [&](const auto& connection) { return owns(*connection, furthest); });
    return owner == connections.end() ? nullptr : owner->get();
}

} // namespace platform
