#pragma once
// Lines for the journal: standard error, which the user service's journal
// keeps. One line per event, with no window to show a log in. Every line
// is one of two kinds, and the caller picks it:
// - Event: a line of a kind that comes in storms when something goes wrong
//   by the hundred (a churn of connects and disconnects, resets of stations
//   that lost nothing). Each goes out, a whole network starting at once
//   included, until kStormLines of them come within a second: from then on
//   they are held to kLinesPerSecond, and once a second a line counts what
//   was left out, within that rate, until a second brings no more event
//   lines than the rate.
// - Notice: a line that is never left out, storm or not: the server's start
//   and stop, a station dropped or cut with bytes let go, any other loss of
//   bytes waiting for a station, an error box's text, a warning, a summary
//   or count. Use it for anything an operator must be able to find.
// Lines go out from a thread of their own (JournalWriter.h): a standard
// error nobody reads never holds the caller.

#include "platform/journal/JournalWriter.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <array>
#include <chrono>

namespace platform {

class TJournal : public QObject {
public:
    // The process's journal, made at first use, on the GUI thread.
    static TJournal& Instance();

    // Whether the relay's events are mirrored here: standard error is not a
    // terminal (the journal, a pipe, a file), or the command line asked for
    // the journal at a terminal too. Otherwise the window's log says it.
    bool Mirroring() const { return mirroring_; }
    void MirrorAtTerminal() { mirroring_ = true; }

    // A line that may be folded into a storm's count. GUI thread.
    void Event(const QByteArray& line);
    // A line that always goes out. From any thread.
    void Notice(const QByteArray& line) { writer_.Write(line); }

    // Before the process ends (at exit by itself): the count of a storm,
    // then every line still queued, waiting a few seconds at most for
    // standard error to take them.
    void Finish();
    // Only the waiting for the lines queued; from any thread.
    void WaitWritten();

    // This many event lines within a second make a storm.
    static constexpr int kStormLines = 200;
    // A storm's lines a second, its count line included.
    static constexpr double kLinesPerSecond = 5;

private:
    TJournal();
    void BeginStorm(std::chrono::steady_clock::time_point now);
    // Once a second in a storm: the count, and the storm's end.
    void CountStorm();
    // Takes one line's share of the storm's rate; `overdraw` takes it even
    // when none is left, to be paid back by the next lines.
    bool TakeShare(std::chrono::steady_clock::time_point now, bool overdraw);
    void SayLeftOut();
    qsizetype LinesWithinASecond(std::chrono::steady_clock::time_point now) const;

    TJournalWriter writer_;
    bool mirroring_;
    // When the last kStormLines event lines came, the oldest at next_.
    std::array<std::chrono::steady_clock::time_point, kStormLines> offered_{};
    size_t next_ = 0;
    bool storm_ = false;
    double share_ = 0;                                // lines a storm may write now
    std::chrono::steady_clock::time_point refilled_;  // when share_ was last topped up
    qint64 leftOut_ = 0;                              // event lines not written since the last count
    QTimer countTimer_;                               // each second of a storm
};

} // namespace platform
