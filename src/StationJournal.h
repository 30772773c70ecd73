#pragma once
// The relay's events for the journal (platform/journal/Journal.h), each
// line naming its station by address: the server's start and stop, every
// connect, disconnect and error, a dropped station with why it went and
// how far it got, a station cut at a stop with bytes still waiting for it,
// warnings before a drop (a station over the warning mark of Backlog.h,
// the spool past half and nine tenths of a bound), and what was relayed,
// summed up at most once a minute instead of a line per delivery. Only
// while the journal mirrors events. Drops, cuts and warnings are never
// left out of a storm.

#include "platform/sockets/ServerSocket.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QTimer>

namespace platform {
class TJournal;
}

class StationJournal : public QObject {
public:
    explicit StationJournal(const platform::TServerSocket& server);

    void Listening(int port);
    // Before the server stops, while its connections are still there:
    // what was relayed, each station the stop cuts, then the stop.
    void Stopping();
    void Connected(const QByteArray& address);
    void Disconnected(const platform::TCustomWinSocket& station);
    void Failed(const platform::TCustomWinSocket& station, platform::TErrorEvent event, int code);
    // A chunk taken from a sender for the relay.
    void Relayed(qsizetype bytes)
    {
        if (!mirroring_ || bytes == 0)
            return;
        ++chunks_;
        bytes_ += bytes;
        if (!summaryTimer_.isActive())
            summaryTimer_.start();
    }

    static constexpr int kSummaryIntervalMs = 60000;
    // How often stations and the spool are looked at for warnings.
    static constexpr int kWatchIntervalMs = 250;

private:
    // The line for what was relayed since the last one, if anything was.
    void Summarize();
    // Warns of stations newly over the warning mark and of the spool
    // passing half or nine tenths of a bound.
    void Watch();
    void WatchSpoolBound(const char* what, qint64 used, qint64 bound, int& levelSaid);
    // The stations sent something since the last summary, those gone included.
    qint64 StationsReached();
    bool SentSinceSummary(const platform::TCustomWinSocket& station) const;
    // A station closes: counted now if it was sent something.
    void Leaving(const platform::TCustomWinSocket& station);

    const platform::TServerSocket& server_;
    platform::TJournal& journal_;
    const bool mirroring_;
    // Its error was written; the disconnect that follows says nothing new.
    const platform::TCustomWinSocket* failed_ = nullptr;
    qint64 chunks_ = 0; // taken since the last summary
    qint64 bytes_ = 0;  // their bytes
    qint64 reachedAndGone_ = 0; // stations sent something since the last summary that have closed
    // Bytes sent to each station at the last summary, by the connection and
    // when it was made (a new connection may reuse the object's place).
    QHash<const platform::TCustomWinSocket*, std::pair<QDateTime, qint64>> sentAtSummary_;
    QTimer summaryTimer_; // runs from the first chunk after a summary
    QTimer watchTimer_;   // Watch, while mirroring
    // Since when each station warned of has been over the warning mark:
    // a station is warned of once each time it goes over.
    QHash<const platform::TCustomWinSocket*, qint64> warnedSince_;
    int memoryLevelSaid_ = 0; // tenths of the memory bound last warned of: 0, 5 or 9
    int diskLevelSaid_ = 0;   // the same for the spool files
};
