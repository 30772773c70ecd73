#pragma once
// What a relay needs to know of one station address: whether both the
// Working Stations list and the Active connect list name it, and the log
// line of a delivery to it. The answers are kept until either list changes,
// so a steady relay asks each list once per address, not once per message,
// and builds no line text per delivery.

#include <QByteArray>
#include <QHash>

namespace platform {
class TListBox;
}

class RelayRoutes {
public:
    struct Route {
        bool listed;             // in both lists: the relay delivers to it
        QByteArray deliveryLine; // the log line after a delivery
    };

    RelayRoutes(const platform::TListBox& workingStations, const platform::TListBox& activeConnections);

    // Asks the lists again whenever one of them has changed since the last
    // call, even in the middle of a relay.
    Route For(const QByteArray& address);

private:
    const platform::TListBox& workingStations_;
    const platform::TListBox& activeConnections_;
    quint64 workingRevision_ = 0;  // the lists' revisions the routes were made at
    quint64 activeRevision_ = 0;
    // Every address asked since the lists last changed, which is at most
    // the connections open then: connects and disconnects change the
    // Active connect list.
    QHash<QByteArray, Route> routes_;
};
