/*
 * Writes the server's events to the journal as plain lines, and only while the journal mirrors,
 * which is read once at construction. Connects and ordinary disconnects go out as events. Losses,
 * stops, drops, backlog warnings, spool levels and summaries go out as notices. Relayed chunks and
 * bytes build up in chunks_ and bytes_ until Summarize reports them with the number of stations
 * sent to, then clears them. A single-shot summary timer and a repeating watch timer drive the
 * rest. The watch checks each station's backlog and the spool's use against their bounds. failed_,
 * reachedAndGone_ and sentAtSummary_ carry what the connection callbacks learn over to the next
 * summary.
 */
#include "StationJournal.h"

#include "platform/journal/Journal.h"
#include "platform/sockets/SocketErrors.h"

using namespace platform;

namespace {

QByteArray Number(qint64 value)
{
    return QByteArray::number(value);
}

// How far a station got: what it sent and what it was sent.
QByteArray Traffic(const TCustomWinSocket& station)
{
    const TConnectionCounters& counters = station.Counters();
    return "received " + Number(counters.bytesReceived) + " bytes from it, sent " +
           Number(counters.bytesSent) + " bytes to it";
}

QByteArray MiB(qint64 bytes)
{
    // Whole mebibytes, rounded down: 3,145,727 bytes gives "2 MiB".
    return Number(bytes >> 20) + " MiB";
}

// What waits for a station, and where.
QByteArray Waiting(const TCustomWinSocket& station)
{
    // A station without a queue reads as nothing waiting.
    const TSocketOutputQueue* queue = station.OutputQueue();
    if (!queue)
        return "nothing waiting";
    return Number(queue->Size()) + " bytes waiting for it (" + Number(queue->BytesInMemory()) + " in memory, " +
           Number(queue->BytesOnDisk()) + " on disk)";
}

// Why the spool had a station dropped: the bound that was met, with its figure.
QByteArray DropCause(const TSpoolPressure& pressure)
{
    switch (pressure.bound) {
    case TSpoolBound::Disk: return "the spool is full (" + MiB(pressure.boundBytes) + ")";
    case TSpoolBound::Records:
        return "the records of what waits for the stations fill memory (" + MiB(pressure.boundBytes) + ")";
    case TSpoolBound::Memory: break;
    }
    // The Memory bound, and any other value, falls through to this text.
    return "what waits for it could not be written to the spool and memory is full (" + MiB(pressure.boundBytes) +
           ")";
}

const char* EventName(TErrorEvent event)
{
    switch (event) {
    case TErrorEvent::eeSend: return "a send";
    case TErrorEvent::eeReceive: return "a receive";
    case TErrorEvent::eeDisconnect: return "its close";
    case TErrorEvent::eeConnect: return "its connect";
    case TErrorEvent::eeAccept: return "its accept";
    case TErrorEvent::eeGeneral: break;
    }
    // eeGeneral, and any other value, falls through to this text.
    return "the connection";
}

} // namespace

StationJournal::StationJournal(const TServerSocket& server)
    : server_(server), journal_(TJournal::Instance()), mirroring_(journal_.Mirroring())
{
    // It fires once per start, and Summarize also stops it, so a summary forced early is not
    // repeated on the timer.
    summaryTimer_.setSingleShot(true);
    summaryTimer_.setInterval(kSummaryIntervalMs);
    connect(&summaryTimer_, &QTimer::timeout, this, [this] { Summarize(); });
    watchTimer_.setInterval(kWatchIntervalMs);
    connect(&watchTimer_, &QTimer::timeout, this, [this] { Watch(); });
    // Watch itself does not check mirroring; the timer is simply never started without it.
    if (mirroring_)
        watchTimer_.start();
}

void StationJournal::Listening(int port)
{
    if (mirroring_)
        journal_.Notice("Server listening on port " + Number(port));
}

void StationJournal::Stopping()
{
    if (!mirroring_)
        return;
    // Summarizing first puts the relay counts ahead of the lines about cut stations.
    Summarize();
    // Never folded: a cut stream must not pass for a whole one. The stop
    // resets these stations, as it does every one with bytes waiting.
    for (int i = 0; i < server_.ConnectionCount(); ++i) {
        const TCustomWinSocket& station = *server_.ConnectionAt(i);
        // Only stations still connected with bytes waiting are reported; the rest lose nothing to
        // the stop.
        if (station.Connected() && station.Backlog().Waiting() > 0)
            journal_.Notice(station.PeerAddress() + " - cut at the stop; " + Traffic(station) + ", " +
                            Number(station.Backlog().Waiting()) + " bytes waiting for it let go");
    }
    journal_.Notice("Server stopped");
}

void StationJournal::Connected(const QByteArray& address)
{
    if (mirroring_)
        journal_.Event(address + " - connected");
}

void StationJournal::Disconnected(const TCustomWinSocket& station)
{
    if (!mirroring_)
        return;
    // A disconnect that follows Failed on the same station is skipped, because Failed already
    // counted it and wrote its line. exchange also clears failed_, so a later disconnect is
    // reported again.
    if (&station == std::exchange(failed_, nullptr))
        return;
    Leaving(station);
    journal_.Event(station.PeerAddress() + " - disconnected; " + Traffic(station));
}

void StationJournal::Failed(const TCustomWinSocket& station, TErrorEvent event, int code)
{
    if (!mirroring_)
        return;
    failed_ = &station;
    Leaving(station);
    const TSocketOutputQueue* queue = station.OutputQueue();
    // Read before the lines are built, and zero for a station without a queue.
    const qint64 waiting = queue ? queue->Size() : 0;
    // The spool's drop is the only failed send with this code. Never
    // folded, and after any warning still due, so that the warnings come
    // first.
    if (event == TErrorEvent::eeSend && code == kWsaENoBufs) {
        // Running the watch first puts any falling-behind warning still due for this station
        // before its drop.
        Watch();
        journal_.Notice(station.PeerAddress() + " - dropped, " + DropCause(server_.DropCause()) + "; " +
                        Traffic(station) + ", " + Number(waiting) + " bytes waiting for it let go");
        return;
    }
    const QByteArray line = station.PeerAddress() + " - error " + Number(code) + " (" +
                            QByteArray::fromStdString(WinSockErrorText(code)) + ") on " + EventName(event) +
                            "; " + Traffic(station);
    // Bytes let go are a loss, never folded into a storm's count.
    if (waiting > 0)
        journal_.Notice(line + ", " + Number(waiting) + " bytes waiting for it let go");
    else
        journal_.Event(line);
}

void StationJournal::Summarize()
{
    summaryTimer_.stop();
    if (chunks_ == 0)
        return;
    const TSpool& spool = server_.Spool();
    journal_.Notice("Relayed " + Number(chunks_) + " chunks, " + Number(bytes_) + " bytes; stations sent to: " +
                    Number(StationsReached()) + "; waiting for stations: " +
                    Number(spool.MemoryBytes()) + " bytes in memory, " + Number(spool.DiskBytes()) +
                    " bytes on disk");
    chunks_ = 0;
    bytes_ = 0;
}

void StationJournal::Watch()
{
    // Rebuilt on every pass from the stations still over the mark. A station that drops below
    // loses its entry and is warned again the next time it crosses.
    QHash<const TCustomWinSocket*, qint64> warnedSince;
    const qint64 now = BacklogNow();
    for (int i = 0; i < server_.ConnectionCount(); ++i) {
        const TCustomWinSocket& station = *server_.ConnectionAt(i);
        const TBacklog& backlog = station.Backlog();
        if (!station.Connected() || !backlog.Over(TBacklogMark::Warning, now))
            continue;
        const qint64 since = *backlog.OverSince(TBacklogMark::Warning);
        // Never folded: the warning before a drop.
        if (warnedSince_.value(&station, -1) != since)
            journal_.Notice(station.PeerAddress() + " - falling behind: more than " +
                            MiB(Rule(TBacklogMark::Warning).bytes) + " waiting for it for " +
                            Number((now - since) / 1000) + " s; " + Waiting(station));
        warnedSince.insert(&station, since);
    }
    warnedSince_ = std::move(warnedSince);
    const TSpool& spool = server_.Spool();
    WatchSpoolBound("in memory", spool.MemoryBytes(), spool.Limits().memoryBytes, memoryLevelSaid_);
    WatchSpoolBound("on disk", spool.DiskBytes(), spool.Limits().diskBytes, diskLevelSaid_);
}

void StationJournal::WatchSpoolBound(const char* what, qint64 used, qint64 bound, int& levelSaid)
{
    // Said once on the way up; said again only after falling below half
    // the level said, so that use hovering at a level says nothing more.
    const int level = used * 10 > bound * 9 ? 9 : used * 2 > bound ? 5 : 0;
    if (level > levelSaid)
        journal_.Notice("Waiting for stations " + QByteArray(what) + ": " + Number(used) + " bytes, past " +
                        (level == 9 ? "nine tenths" : "half") + " of the spool's bound (" + MiB(bound) + ")");
    // After saying 9, the level falls back only below 45% of the bound (used*20 < bound*9); after
    // saying 5, only below 25%.
    if (level > levelSaid || used * 20 < bound * levelSaid)
        levelSaid = level;
}

bool StationJournal::SentSinceSummary(const TCustomWinSocket& station) const
{
    const TConnectionCounters& counters = station.Counters();
    const auto before = sentAtSummary_.constFind(&station);
    // The old figure counts only for the same connection, matched by connectedAt. A new connection
    // at a reused address in memory starts again from zero.
    const bool known = before != sentAtSummary_.cend() && before->first == counters.connectedAt;
    return counters.bytesSent > (known ? before->second : 0);
}

void StationJournal::Leaving(const TCustomWinSocket& station)
{
    // The bool adds one for each leaving station that was sent something since the last summary.
    reachedAndGone_ += SentSinceSummary(station);
}

qint64 StationJournal::StationsReached()
{
    QHash<const TCustomWinSocket*, std::pair<QDateTime, qint64>> sentNow;
    // Starts from the stations that left since the last summary and resets that count.
    qint64 reached = std::exchange(reachedAndGone_, 0);
    for (int i = 0; i < server_.ConnectionCount(); ++i) {
        const TCustomWinSocket* station = server_.ConnectionAt(i);
        if (!station->Connected())
            continue; // counted as it left
        reached += SentSinceSummary(*station);
        // Each connected station's total sent is recorded now, so the next summary counts only
        // sends made after it.
        sentNow.insert(station, {station->Counters().connectedAt, station->Counters().bytesSent});
    }
    sentAtSummary_ = std::move(sentNow);
    return reached;
}
