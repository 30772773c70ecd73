#pragma once
// Standard error written from a thread of its own. A reader that stops
// reading (a service manager that hangs, a terminal paused with Ctrl-S, a
// pipe into a slow program) then holds that thread, never the caller's:
// lines wait in a bounded queue, those that find it full are counted, and
// the count is written once standard error takes lines again. Off journald
// each line starts with the local time; journald dates lines itself.

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

class TJournalWriter {
public:
    // Starts the thread, which lives as long as the process.
    TJournalWriter();
    TJournalWriter(const TJournalWriter&) = delete;
    TJournalWriter& operator=(const TJournalWriter&) = delete;

    // Queues `line` (without its newline); never waits for standard error.
    // From any thread.
    void Write(const QByteArray& line);
    // Waits until every queued line is written, or `timeout` has passed:
    // at the end of the process, which must not wait on a reader for ever.
    void WaitWritten(std::chrono::milliseconds timeout);

    // Whether lines start with a time stamp: standard error is not journald's.
    bool Stamping() const { return stamping_; }

    // The queue holds this many bytes at most, beside what the pipe holds.
    static constexpr qsizetype kQueueBytes = 64 * 1024;

private:
    void Run();
    QByteArray Line(const QByteArray& text) const;

    const bool stamping_;
    std::mutex mutex_;
    std::condition_variable queued_;  // lines came, or a count is owed
    std::condition_variable written_; // the writer finished a batch
    QByteArray queue_;                // lines not yet taken, each with its newline
    qint64 unwritten_ = 0;            // lines that found the queue full, since the last count
    bool writing_ = false;            // a batch is on its way out
};

// Whether standard error is journald's stream: JOURNAL_STREAM, which the
// service manager sets, names its device and inode.
bool StandardErrorIsJournald();

} // namespace platform
