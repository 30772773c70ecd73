/*
 * Marks each row on view in the Active connect and Working Stations lists with a dot for its
 * station's state, and builds the tooltip texts when a list asks for them. A repeating timer calls
 * Refresh, which redraws the marks and updates the caption's spool tooltip; a single-shot timer,
 * started by scrolling, marks the rows just brought into view. Each pass rebuilds the server's
 * live connections by peer address, then pairs each Active connect entry with one of them by its
 * place among the entries of the same address. Nothing but the three icons is kept between passes,
 * so every mark follows the connections as they are at that moment.
 */
#include "StationStates.h"

#include "platform/Exceptions.h"

#include <QPainter>
#include <QPixmap>
#include <QScrollBar>

#include <algorithm>

using namespace platform;

namespace {

// Logical size of a mark and of both lists' icons; Mark draws on 18 by 18 device pixels at a pixel
// ratio of 2, which shows as 9 by 9.
constexpr int kMarkPixels = 9;

// The rows the list shows now, first to last; none when it is empty.
std::pair<int, int> VisibleRows(const TListBox& list)
{
    if (list.ItemCount() == 0)
        return {0, -1};
    // indexAt gives -1 where no row lies, so the first row is held at 0 or above.
    const int first = std::max(0, list.indexAt(QPoint(0, 0)).row());
    const int last = list.indexAt(QPoint(0, list.viewport()->height() - 1)).row();
    // With fewer rows than fill the viewport, the bottom point hits no row and gives -1, so the
    // last row stands in: 3 rows in a tall list give rows 0 to 2.
    return {first, last < 0 ? list.ItemCount() - 1 : last};
}

// A dot: filled for a live station, a ring for one that is not.
QIcon Mark(const QColor& color, bool filled)
{
    QPixmap pixmap(kMarkPixels * 2, kMarkPixels * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 1.2));
    painter.setBrush(filled ? QBrush(color) : QBrush());
    // Drawn in logical units, from 1 to 8, leaving a pixel of margin on each side for the
    // antialiased pen.
    painter.drawEllipse(QRectF(1, 1, kMarkPixels - 2, kMarkPixels - 2));
    return QIcon(pixmap);
}

QString Bytes(qint64 bytes)
{
    return QString::number(bytes) + " bytes";
}

// A size to read at a glance, for the spool's bounds.
QString Size(qint64 bytes)
{
    // Under one MiB the exact count; from there one decimal, so 1572864 bytes gives 1.5 MiB.
    if (bytes < 1024 * 1024)
        return Bytes(bytes);
    return QString::number(double(bytes) / (1024 * 1024), 'f', 1) + " MiB";
}

const char* StateText(StationStates::State state)
{
    switch (state) {
    case StationStates::State::KeepingUp: return "Connected, keeping up";
    case StationStates::State::Behind: return "Connected, behind";
    // Closed falls out of the switch to the return below.
    case StationStates::State::Closed: break;
    }
    return "Closed";
}

} // namespace

StationStates::StationStates(const TServerSocket& server, TListBox& activeConnections,
                             TListBox& workingStations, QLabel& activeCaption)
    : server_(server),
      activeConnections_(activeConnections),
      workingStations_(workingStations),
      activeCaption_(activeCaption),
      marks_{Mark(QColor(0x2e, 0x9d, 0x3a), true), Mark(QColor(0xe0, 0x8a, 0x00), true),
             Mark(QColor(0x90, 0x90, 0x90), false)}
{
    for (TListBox* list : {&activeConnections_, &workingStations_})
        list->setIconSize(QSize(kMarkPixels, kMarkPixels));
    // Tooltip texts are made only when the list asks for one, from the connections at that moment.
    activeConnections_.ItemDetails = [this](int index) { return ActiveDetails(index); };
    workingStations_.ItemDetails = [this](int index) { return WorkingDetails(index); };
    refreshTimer_.setInterval(kRefreshMilliseconds);
    connect(&refreshTimer_, &QTimer::timeout, this, [this] { Refresh(); });
    refreshTimer_.start();
    // Only the rows on view are marked: rows scrolled into view are soon
    // after the scrolling, once for a burst of it.
    scrolledTimer_.setSingleShot(true);
    scrolledTimer_.setInterval(kScrolledMilliseconds);
    connect(&scrolledTimer_, &QTimer::timeout, this, [this] { ShowMarks(); });
    for (TListBox* list : {&activeConnections_, &workingStations_})
        connect(list->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
            // Started only when idle, so a burst of scroll changes gives one ShowMarks 40 ms after
            // its first change, not one per change.
            if (!scrolledTimer_.isActive())
                scrolledTimer_.start();
        });
}

QHash<QByteArray, std::vector<const TCustomWinSocket*>> StationStates::LiveByAddress() const
{
    QHash<QByteArray, std::vector<const TCustomWinSocket*>> live;
    for (int i = 0; i < server_.ConnectionCount(); ++i) {
        const TCustomWinSocket* station = server_.ConnectionAt(i);
        // Connections no longer connected are left out, so entries of their address show as
        // closed.
        if (!station->Connected())
            continue;
        try {
            live[station->PeerAddress()].push_back(station);
        } catch (const ESocketError&) {
            // No address, so no entry shows it.
        }
    }
    return live;
}

std::vector<const TCustomWinSocket*> StationStates::EntryConnections() const
{
    const auto live = LiveByAddress();
    // One slot per entry, null unless a live connection is found for it.
    std::vector<const TCustomWinSocket*> shown(static_cast<size_t>(activeConnections_.ItemCount()));
    QHash<QByteArray, size_t> entriesAbove;
    for (int i = 0; i < activeConnections_.ItemCount(); ++i) {
        const QByteArray address = activeConnections_.ItemText(i);
        const auto connections = live.constFind(address);
        // Counts the entries of this address above this one: entry k takes the k-th newest live
        // connection, so with live connections c1, c2 and three entries of that address, the
        // entries show c2, c1 and null. Addresses match as exact bytes.
        const size_t above = entriesAbove[address]++;
        if (connections != live.cend() && above < connections->size())
            shown[size_t(i)] = (*connections)[connections->size() - 1 - above];
    }
    return shown;
}

StationStates::State StationStates::StateOf(const TCustomWinSocket* station) const
{
    if (!station)
        return State::Closed;
    // Behind once the backlog is over the window mark; the threshold itself belongs to Backlog.
    return station->Backlog().Over(TBacklogMark::Window) ? State::Behind : State::KeepingUp;
}

void StationStates::Refresh()
{
    ShowMarks();
    const QString spoolUse = SpoolUse();
    // Set only when the text changes, not on every half-second refresh.
    if (activeCaption_.toolTip() != spoolUse) {
        activeCaption_.setToolTip(spoolUse);
        activeCaption_.setAccessibleDescription(spoolUse);
    }
}

void StationStates::ShowMarks()
{
    const std::vector<const TCustomWinSocket*> shown = EntryConnections();
    const auto [firstActive, lastActive] = VisibleRows(activeConnections_);
    // VisibleRows keeps i below ItemCount, which is also the size of shown, so shown[i] is in
    // range.
    for (int i = firstActive; i <= lastActive; ++i) {
        const State state = StateOf(shown[size_t(i)]);
        // Only closed Active connect entries are greyed.
        activeConnections_.SetItemLook(i, int(state), marks_[int(state)], state == State::Closed);
    }
    const auto live = LiveByAddress();
    const auto [firstWorking, lastWorking] = VisibleRows(workingStations_);
    for (int i = firstWorking; i <= lastWorking; ++i) {
        const auto connections = live.constFind(workingStations_.ItemText(i));
        // No live connection gives Closed; any one of the address's connections being Behind makes
        // the whole entry Behind.
        State state = connections == live.cend() ? State::Closed : State::KeepingUp;
        if (connections != live.cend())
            for (const TCustomWinSocket* station : *connections)
                if (StateOf(station) == State::Behind)
                    state = State::Behind;
        workingStations_.SetItemLook(i, int(state), marks_[int(state)], false);
    }
}

QString StationStates::ActiveDetails(int index) const
{
    // Recomputed for each request, so the text matches the connections at the time it is asked
    // for.
    const std::vector<const TCustomWinSocket*> shown = EntryConnections();
    if (index < 0 || size_t(index) >= shown.size())
        return {};
    const TCustomWinSocket* station = shown[size_t(index)];
    if (!station)
        return "Closed: its connection has ended";
    const TConnectionCounters& counters = station->Counters();
    const TSocketOutputQueue* queue = station->OutputQueue();
    return QString(StateText(StateOf(station))) + "\nConnected at " +
           counters.connectedAt.toLocalTime().toString("yyyy-MM-dd hh:mm:ss") +
           "\nReceived from it: " + Bytes(counters.bytesReceived) +
           "\nSent to it: " + Bytes(counters.bytesSent) +
           "\nWaiting for it: " + Bytes(queue->BytesInMemory()) + " in memory, " +
           Bytes(queue->BytesOnDisk()) + " on disk";
}

QString StationStates::WorkingDetails(int index) const
{
    if (index < 0 || index >= workingStations_.ItemCount())
        return {};
    const auto live = LiveByAddress();
    const auto connections = live.constFind(workingStations_.ItemText(index));
    if (connections == live.cend())
        return "Not connected now";
    // Two live connections give "Connected now: 2 connections"; one gives the singular.
    return "Connected now: " + QString::number(connections->size()) +
           (connections->size() == 1 ? " connection" : " connections");
}

QString StationStates::SpoolUse() const
{
    const TSpool& spool = server_.Spool();
    // Each figure goes through Size, so small amounts show as bytes and larger ones as MiB.
    return "Waiting for stations: " + Size(spool.MemoryBytes()) + " in memory (of " +
           Size(spool.Limits().memoryBytes) + "), " + Size(spool.DiskBytes()) + " in the spool on disk (of " +
           Size(spool.Limits().diskBytes) + ")";
}
