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
    return "the connection";
}

} // namespace

StationJournal::StationJournal(const TServerSocket& server)
    : server_(server), journal_(TJournal::Instance()), mirroring_(journal_.Mirroring())
{
    summaryTimer_.setSingleShot(true);
    summaryTimer_.setInterval(kSummaryIntervalMs);
    connect(&summaryTimer_, &QTimer::timeout, this, [this] { Summarize(); });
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
    Summarize();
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
    const qint64 waiting = queue ? queue->Size() : 0;
    // The spool's drop is the only failed send with this code.
    if (event == TErrorEvent::eeSend && code == kWsaENoBufs) {
        const QByteArray why = server_.Spool().DropCause() == TDropCause::SpoolFull
                                   ? "the spool is full (" + Number(kSpoolLimits.diskBytes >> 20) + " MiB)"
                                   : QByteArray("what waits for it could not be written to the spool");
        journal_.Notice(station.PeerAddress() + " - dropped, " + why + "; " + Traffic(station) + ", " +
                        Number(waiting) + " bytes waiting for it let go");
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

bool StationJournal::SentSinceSummary(const TCustomWinSocket& station) const
{
    const TConnectionCounters& counters = station.Counters();
    const auto before = sentAtSummary_.constFind(&station);
    const bool known = before != sentAtSummary_.cend() && before->first == counters.connectedAt;
    return counters.bytesSent > (known ? before->second : 0);
}

void StationJournal::Leaving(const TCustomWinSocket& station)
{
    reachedAndGone_ += SentSinceSummary(station);
}

qint64 StationJournal::StationsReached()
{
    QHash<const TCustomWinSocket*, std::pair<QDateTime, qint64>> sentNow;
    qint64 reached = std::exchange(reachedAndGone_, 0);
    for (int i = 0; i < server_.ConnectionCount(); ++i) {
        const TCustomWinSocket* station = server_.ConnectionAt(i);
        if (!station->Connected())
            continue; // counted as it left
        reached += SentSinceSummary(*station);
        sentNow.insert(station, {station->Counters().connectedAt, station->Counters().bytesSent});
    }
    sentAtSummary_ = std::move(sentNow);
    return reached;
}
