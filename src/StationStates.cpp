#include "StationStates.h"

#include "platform/Exceptions.h"

#include <QPainter>
#include <QPixmap>
#include <QScrollBar>

#include <algorithm>
#include <iterator>

using namespace platform;

namespace {

constexpr int kMarkPixels = 9;

// The rows the list shows now, first to last; none when it is empty.
std::pair<int, int> VisibleRows(const TListBox& list)
{
    if (list.ItemCount() == 0)
        return {0, -1};
    const int first = std::max(0, list.indexAt(QPoint(0, 0)).row());
    const int last = list.indexAt(QPoint(0, list.viewport()->height() - 1)).row();
    return {first, last < 0 ? list.ItemCount() - 1 : last};
}

// The mark of a state, told by its shape as well as its colour: a filled
// dot keeping up, a triangle behind, a ring closed (a mid grey, seen on
// light and dark palettes alike). Drawn for each device pixel ratio a
// screen may have.
QIcon Mark(StationStates::State state)
{
    QIcon icon;
    for (int ratio = 1; ratio <= 3; ++ratio) {
        QPixmap pixmap(kMarkPixels * ratio, kMarkPixels * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box(0.5, 0.5, kMarkPixels - 1, kMarkPixels - 1);
        switch (state) {
        case StationStates::State::KeepingUp:
            painter.setPen(QPen(QColor(0x1f, 0x7a, 0x2b), 1));
            painter.setBrush(QColor(0x2e, 0x9d, 0x3a));
            painter.drawEllipse(box.adjusted(0.5, 0.5, -0.5, -0.5));
            break;
        case StationStates::State::Behind:
            painter.setPen(QPen(QColor(0x9a, 0x5b, 0x00), 1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.setBrush(QColor(0xe0, 0x8a, 0x00));
            painter.drawPolygon(QPolygonF{QPointF(box.center().x(), box.top()), box.bottomRight(), box.bottomLeft()});
            break;
        case StationStates::State::Closed:
            painter.setPen(QPen(QColor(0x80, 0x80, 0x80), 1.4));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(box.adjusted(1, 1, -1, -1));
            break;
        }
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// A size to read at a glance.
QString Size(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + " bytes";
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = double(bytes) / 1024;
    size_t unit = 0;
    // Past what rounds to 1024 of one unit, the next.
    while (value >= 1023.95 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    return QString::number(value, 'f', 1) + " " + units[unit];
}

// A total the operator may hold against what a station logged: exact too.
QString Total(qint64 bytes)
{
    return bytes < 1024 ? Size(bytes) : Size(bytes) + " (" + QString::number(bytes) + " bytes)";
}

QString Counted(qsizetype count, const char* one, const char* many)
{
    return QString::number(count) + " " + (count == 1 ? one : many);
}

const char* StateText(StationStates::State state)
{
    switch (state) {
    case StationStates::State::KeepingUp: return "Connected, keeping up";
    case StationStates::State::Behind: return "Connected, behind";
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
      marks_{Mark(State::KeepingUp), Mark(State::Behind), Mark(State::Closed)}
{
    for (TListBox* list : {&activeConnections_, &workingStations_})
        list->setIconSize(QSize(kMarkPixels, kMarkPixels));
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
            if (!scrolledTimer_.isActive())
                scrolledTimer_.start();
        });
}

QHash<QByteArray, std::vector<const TCustomWinSocket*>> StationStates::LiveByAddress() const
{
    QHash<QByteArray, std::vector<const TCustomWinSocket*>> live;
    for (int i = 0; i < server_.ConnectionCount(); ++i) {
        const TCustomWinSocket* station = server_.ConnectionAt(i);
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
    std::vector<const TCustomWinSocket*> shown(static_cast<size_t>(activeConnections_.ItemCount()));
    QHash<QByteArray, size_t> entriesAbove;
    for (int i = 0; i < activeConnections_.ItemCount(); ++i) {
        const QByteArray address = activeConnections_.ItemText(i);
        const auto connections = live.constFind(address);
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
    return station->Backlog().Over(TBacklogMark::Window) ? State::Behind : State::KeepingUp;
}

void StationStates::Refresh()
{
    ShowMarks();
    const QString details = CaptionDetails();
    if (activeCaption_.toolTip() != details) {
        activeCaption_.setToolTip(details);
        activeCaption_.setAccessibleDescription(details);
    }
}

void StationStates::ShowMarks()
{
    const std::vector<const TCustomWinSocket*> shown = EntryConnections();
    const auto [firstActive, lastActive] = VisibleRows(activeConnections_);
    for (int i = firstActive; i <= lastActive; ++i) {
        const State state = StateOf(shown[size_t(i)]);
        activeConnections_.SetItemLook(i, int(state), marks_[int(state)], state == State::Closed);
    }
    const auto live = LiveByAddress();
    const auto [firstWorking, lastWorking] = VisibleRows(workingStations_);
    for (int i = firstWorking; i <= lastWorking; ++i) {
        const auto connections = live.constFind(workingStations_.ItemText(i));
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
    const std::vector<const TCustomWinSocket*> shown = EntryConnections();
    if (index < 0 || size_t(index) >= shown.size())
        return {};
    const TCustomWinSocket* station = shown[size_t(index)];
    if (!station)
        return "Closed: its connection has ended";
    const TConnectionCounters& counters = station->Counters();
    const TSocketOutputQueue* queue = station->OutputQueue();
    const QString why = WhyNothingRelayed(*station);
    return QString(StateText(StateOf(station))) + (why.isEmpty() ? "" : "\n" + why) + "\nConnected at " +
           counters.connectedAt.toLocalTime().toString("yyyy-MM-dd hh:mm:ss") +
           "\nReceived from it: " + Total(counters.bytesReceived) + "\nSent to it: " + Total(counters.bytesSent) +
           "\nWaiting for it: " + Size(queue->BytesInMemory()) + " in memory, " + Size(queue->BytesOnDisk()) +
           " on disk";
}

QString StationStates::WhyNothingRelayed(const TCustomWinSocket& station) const
{
    QByteArray address;
    try {
        address = station.PeerAddress();
    } catch (const ESocketError&) {
        return {};
    }
    // The relay's own questions: listed, and another address than the sender's.
    if (workingStations_.FindExact(address) < 0)
        return "Not a working station: nothing is relayed to it";
    const auto live = LiveByAddress();
    const size_t others = live.value(address).size() - 1;
    if (others == 0)
        return {};
    return "Shares its address with " + Counted(qsizetype(others), "other connection", "other connections") + ": " +
           (others == 1 ? "what that one sends" : "what they send") + " is not relayed to it";
}

QString StationStates::WorkingDetails(int index) const
{
    if (index < 0 || index >= workingStations_.ItemCount())
        return {};
    const auto live = LiveByAddress();
    const auto connections = live.constFind(workingStations_.ItemText(index));
    if (connections == live.cend())
        return "Not connected now";
    const auto behind = std::count_if(connections->begin(), connections->end(), [this](const TCustomWinSocket* station) {
        return StateOf(station) == State::Behind;
    });
    const qsizetype count = qsizetype(connections->size());
    QString details = "Connected now: " + Counted(count, "connection", "connections");
    if (behind > 0)
        details += count == 1 ? QString(", behind") : ", " + QString::number(behind) + " of them behind";
    return details;
}

StationStates::Counts StationStates::Count() const
{
    Counts counts;
    const auto live = LiveByAddress();
    for (int i = 0; i < server_.ConnectionCount(); ++i) {
        const TCustomWinSocket* station = server_.ConnectionAt(i);
        if (!station->Connected())
            continue;
        ++counts.connections;
        if (StateOf(station) != State::Behind)
            continue;
        try {
            const QByteArray address = station->PeerAddress();
            if (!counts.behind.contains(address))
                counts.behind.append(address);
        } catch (const ESocketError&) {
            // No address to name it by; counted among the connections.
        }
    }
    counts.workingListed = workingStations_.ItemCount();
    for (int i = 0; i < counts.workingListed; ++i)
        counts.workingConnected += live.contains(workingStations_.ItemText(i));
    return counts;
}

QString StationStates::Counts::Text(qsizetype namesAtMost) const
{
    QString text = "connections: " + QString::number(connections) + "; working stations connected: " +
                   QString::number(workingConnected) + " of " + QString::number(workingListed) + "; behind: ";
    if (behind.isEmpty())
        return text + "none";
    for (qsizetype i = 0; i < std::min(namesAtMost, behind.size()); ++i)
        text += (i > 0 ? ", " : "") + QString::fromLatin1(behind[i]);
    if (behind.size() > namesAtMost)
        text += " and " + QString::number(behind.size() - namesAtMost) + " more";
    return text;
}

QString StationStates::CaptionDetails() const
{
    // A tooltip a screen wide at most: the first few stations behind by name.
    constexpr qsizetype kNamesShown = 5;
    QString counts = Count().Text(kNamesShown);
    counts[0] = counts[0].toUpper();
    const TSpool& spool = server_.Spool();
    return counts + "\nWaiting for stations: " + Size(spool.MemoryBytes()) + " in memory (of " +
           Size(spool.Limits().memoryBytes) + "), " + Size(spool.DiskBytes()) + " in the spool on disk (of " +
           Size(spool.Limits().diskBytes) + ")";
}
