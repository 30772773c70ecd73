#pragma once
// Lines for the journal: standard error, which the user service's journal
// keeps and dates (so no time stamp of our own). One line per event, with
// no window to show a log in. Lines of events that come in storms (a churn
// of connections, resets by the thousand) are held to a few a second; what
// is left out is counted in one line once the storm lets up.

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <chrono>

namespace platform {

class TJournal : public QObject {
public:
    // The process's journal, made at first use on the GUI thread.
    static TJournal& Instance();

    // Whether events are mirrored here: standard error is not a terminal
    // (the journal, a pipe, a file). At a terminal the window's log says it.
    bool Mirroring() const { return mirroring_; }

    // An event's line, within the rate.
    void Event(const QByteArray& line);
    // A line that always goes out: the server's start and stop, a station
    // dropped, a summary.
    void Notice(const QByteArray& line);

    // A burst of this many lines goes out at once; then this many a second.
    static constexpr double kBurstLines = 10;
    static constexpr double kLinesPerSecond = 5;

private:
    TJournal();
    void Write(const QByteArray& line);
    void SayLeftOut();

    bool mirroring_;
    double allowance_ = kBurstLines;                  // lines that may go out now
    std::chrono::steady_clock::time_point refilled_;  // when allowance_ was last topped up
    qint64 leftOut_ = 0;                              // event lines not written since the last count
    QTimer countTimer_;                               // writes the count once the rate allows
};

} // namespace platform
