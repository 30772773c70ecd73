#pragma once
// What each station is doing, shown beside the lists' texts, which stay as
// they are (every list operation and the list file rely on them):
// - an Active connect entry is marked keeping up, behind (over the
//   window's mark of Backlog.h) or closed (greyed: an entry the design
//   keeps after Stop); its tooltip and its
//   description for screen readers give when it connected, the bytes
//   received from it, sent to it and waiting for it;
// - a Working Stations entry is marked not connected, connected and
//   keeping up, or behind when any connection of its address is;
// - the caption of the Active connect list gives, in its tooltip, what the
//   spool holds for all stations against its bounds.
// The entries are texts only, with no link to a connection: of the entries
// of one address, the topmost show that address's live connections, newest
// first, as they were entered; the rest are the closed ones.
// Looked at a few times a second, away from the relay's path, and only
// for the rows on view: a list of thousands costs no more than one screenful.

#include "platform/controls/ListBox.h"
#include "platform/sockets/ServerSocket.h"

#include <QHash>
#include <QIcon>
#include <QLabel>
#include <QObject>
#include <QTimer>

#include <vector>

class StationStates : public QObject {
public:
    StationStates(const platform::TServerSocket& server, platform::TListBox& activeConnections,
                  platform::TListBox& workingStations, QLabel& activeCaption);

    // How often the marks and the caption follow the state.
    static constexpr int kRefreshMilliseconds = 500;
    // How soon rows scrolled into view are marked.
    static constexpr int kScrolledMilliseconds = 40;

    enum class State { KeepingUp, Behind, Closed };

private:
    // Follows the stations: the marks, the spool's use.
    void Refresh();
    // The marks of the rows on view (the others are not seen, and their
    // tooltips and descriptions are made when asked for).
    void ShowMarks();
    // The live connection each Active connect entry shows; null for a closed one.
    std::vector<const platform::TCustomWinSocket*> EntryConnections() const;
    // The live connections of each address, in order of acceptance.
    QHash<QByteArray, std::vector<const platform::TCustomWinSocket*>> LiveByAddress() const;
    State StateOf(const platform::TCustomWinSocket* station) const;
    QString ActiveDetails(int index) const;
    QString WorkingDetails(int index) const;
    QString SpoolUse() const;

    const platform::TServerSocket& server_;
    platform::TListBox& activeConnections_;
    platform::TListBox& workingStations_;
    QLabel& activeCaption_;
    QIcon marks_[3]; // by State
    QTimer refreshTimer_;
    QTimer scrolledTimer_; // marks the rows a scroll brought into view
};
