/*
 * Caches, for each station address, whether both lists hold it and what its delivery log line is.
 * The whole cache is dropped as soon as either list's revision moves.
 */
#include "RelayRoutes.h"

#include "platform/controls/ListBox.h"

RelayRoutes::RelayRoutes(const platform::TListBox& workingStations, const platform::TListBox& activeConnections)
    : workingStations_(workingStations), activeConnections_(activeConnections)
{
}

RelayRoutes::Route RelayRoutes::For(const QByteArray& address)
{
    // Any list change makes every cached answer stale, so the cache is cleared rather than
    // patched.
    if (workingStations_.Revision() != workingRevision_ || activeConnections_.Revision() != activeRevision_) {
        routes_.clear();
        workingRevision_ = workingStations_.Revision();
        activeRevision_ = activeConnections_.Revision();
    }
    auto known = routes_.constFind(address);
    if (known == routes_.constEnd()) {
        // Both lookups run only on a cache miss. insert returns the new entry's iterator for the
        // return below.
        const bool listed = workingStations_.FindExact(address) >= 0 && activeConnections_.FindExact(address) >= 0;
        known = routes_.insert(address, {listed, "< a message is sent away a client: " + address});
    }
    return *known;
}
