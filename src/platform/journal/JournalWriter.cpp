#include "platform/journal/JournalWriter.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

// ISO 8601 local time with milliseconds and the offset from UTC, which
// tells the hours apart across a change to or from summer time.
QByteArray LocalTimeStamp()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    const long offsetMinutes = local.tm_gmtoff / 60;
    char text[48];
    const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld:%02ld",
                                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                     local.tm_min, local.tm_sec, now.tv_nsec / 1000000,
                                     offsetMinutes < 0 ? '-' : '+', std::labs(offsetMinutes) / 60,
                                     std::labs(offsetMinutes) % 60);
    return QByteArray(text, length);
}

// Writes all of `bytes` to standard error, waiting as long as it takes;
// gives up on an error (no reader, a full disk): the window still has its log.
void WriteAll(const QByteArray& bytes)
{
    const char* next = bytes.constData();
    const char* const end = next + bytes.size();
    while (next < end) {
        const ssize_t written = ::write(STDERR_FILENO, next, static_cast<size_t>(end - next));
        if (written >= 0) {
            next += written;
        } else if (errno == EAGAIN) {
            // Someone else made the descriptor non-blocking.
            pollfd room{STDERR_FILENO, POLLOUT, 0};
            ::poll(&room, 1, -1);
        } else if (errno != EINTR) {
            return;
        }
    }
}

} // namespace

bool StandardErrorIsJournald()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    uintmax_t device = 0;
    uintmax_t inode = 0;
    struct stat standardError {};
    return stream && std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX, &device, &inode) == 2 &&
           ::fstat(STDERR_FILENO, &standardError) == 0 && standardError.st_dev == device &&
           standardError.st_ino == inode;
}

TJournalWriter::TJournalWriter() : stamping_(!StandardErrorIsJournald())
{
    std::thread([this] { Run(); }).detach();
}

QByteArray TJournalWriter::Line(const QByteArray& text) const
{
    return (stamping_ ? LocalTimeStamp() + ' ' + text : text) + '\n';
}

void TJournalWriter::Write(const QByteArray& text)
{
    const QByteArray line = Line(text);
    {
        const std::lock_guard lock(mutex_);
        if (!queue_.isEmpty() && queue_.size() + line.size() > kQueueBytes) {
            ++unwritten_;
            return;
        }
        queue_ += line;
    }
    queued_.notify_one();
}

void TJournalWriter::WaitWritten(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    written_.wait_for(lock, timeout, [this] { return queue_.isEmpty() && unwritten_ == 0 && !writing_; });
}

void TJournalWriter::Run()
{
    for (;;) {
        QByteArray batch;
        qint64 lost = 0;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [this] { return !queue_.isEmpty() || unwritten_ > 0; });
            batch.swap(queue_);
            lost = std::exchange(unwritten_, 0);
            writing_ = true;
        }
        WriteAll(batch);
        // The lines lost came after those of the batch, which filled the queue.
        if (lost > 0)
            WriteAll(Line("(" + QByteArray::number(lost) +
                          " more lines lost: standard error was not read in time)"));
        {
            const std::lock_guard lock(mutex_);
            writing_ = false;
        }
        written_.notify_all();
    }
}

} // namespace platform
