#pragma once
// Which station goes when the spool cannot hold what waits any more: the
// one furthest behind, so that every station still keeping up loses
// nothing. Only the choice; the server fails the connection.

#include "platform/sockets/Backlog.h"

#include <memory>
#include <vector>

namespace platform {

// Of the connections over the drop's mark, the one with most waiting;
// null when none is.
template <class Connection>
Connection* StationToDrop(const std::vector<std::unique_ptr<Connection>>& connections)
{
    Connection* furthest = nullptr;
    for (const std::unique_ptr<Connection>& connection : connections) {
        const TBacklog& backlog = connection->Backlog();
        if (backlog.Over(TBacklogMark::Drop) && (!furthest || backlog.Waiting() > furthest->Backlog().Waiting()))
            furthest = connection.get();
    }
    return furthest;
}

} // namespace platform
