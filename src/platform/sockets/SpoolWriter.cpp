/*
 * Runs one write job at a time on a thread of its own. Start hands a job over under the mutex. Run
 * writes all its chunks with one vectored WriteAt outside the lock, then marks the job done and
 * calls finished. Take hands the job and its result back. busy_ is kept by the calling thread
 * alone, so Take returns at once, without locking, when nothing was started.
 */
#include "platform/sockets/SpoolWriter.h"

#include "platform/sockets/SpoolFile.h"

#include <sys/uio.h>

namespace platform {

TSpoolWriter::TSpoolWriter(std::function<void()> finished)
    : finished_(std::move(finished)), thread_([this] { Run(); })
{
}

TSpoolWriter::~TSpoolWriter()
{
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void TSpoolWriter::Start(TJob job)
{
    {
        std::lock_guard lock(mutex_);
        job_ = std::move(job);
        done_ = false;
    }
    busy_ = true;
    changed_.notify_all();
}

std::optional<TSpoolWriter::TJob> TSpoolWriter::Take(bool wait)
{
    if (!busy_)
        return std::nullopt;
    std::unique_lock lock(mutex_);
    if (wait)
        changed_.wait(lock, [this] { return done_; });
    if (!done_)
        return std::nullopt;
    busy_ = false;
    std::optional<TJob> job = std::move(job_);
    job_.reset();
    return job;
}

void TSpoolWriter::Run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        // A job in hand is finished even when the spool is ending, so
        // that its file is never closed under the write.
        changed_.wait(lock, [this] { return ending_ || (job_ && !done_); });
        // Woken with no unfinished job only when ending: the thread returns.
        if (!job_ || done_)
            return;
        TJob& job = *job_;
        // Unlocked for the write, so Take(false) can answer at once while the disk is slow.
        lock.unlock();
        std::vector<iovec> buffers;
        buffers.reserve(job.chunks.size());
        for (const QByteArray& chunk : job.chunks)
            buffers.push_back({const_cast<char*>(chunk.constData()), static_cast<size_t>(chunk.size())});
        job.written = job.file->WriteAt(buffers.data(), static_cast<int>(buffers.size()), job.offset);
        lock.lock();
        done_ = true;
        changed_.notify_all();
        lock.unlock();
        // Called unlocked, so a finished callback that calls Take does not deadlock on mutex_.
        finished_();
        lock.lock();
    }
}

} // namespace platform
