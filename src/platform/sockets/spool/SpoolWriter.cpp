/*
 * Runs a set of writer threads and one read thread, which share one mutex and one condition
 * variable with the relay's thread. Start cuts a write job into shares, and each writer thread
 * takes the next share and writes it outside the lock. The thread that finishes the last share
 * works out the result, sets done_ and calls finished_. Read jobs queue in reads_ and move to
 * readsDone_ one by one. Take and TakeReads hand results back to the relay's thread, which alone
 * touches busy_ and readsInFlight_.
 */
#include "platform/sockets/spool/SpoolWriter.h"

#include "platform/sockets/spool/SpoolFile.h"

#include <algorithm>
#include <utility>
#include <sched.h>
#include <sys/uio.h>

namespace platform {

namespace {

// A share smaller than this is not worth a thread of its own.
constexpr qint64 kShareBytes = 1 << 20;

} // namespace

int TSpoolWriter::DefaultThreads()
{
    // The cores this process may run on, which a container or taskset may
    // have made fewer than the machine's.
    cpu_set_t cores;
    const int count = ::sched_getaffinity(0, sizeof cores, &cores) == 0
                          ? CPU_COUNT(&cores)
                          : static_cast<int>(std::thread::hardware_concurrency());
    // The clamp keeps one core for the relay: 8 cores give 4 writers, 3 give 2, and 1 core still
    // gives 1.
    return std::clamp(count - 1, 1, 4);
}

TSpoolWriter::TSpoolWriter(std::function<void()> finished, TSpoolWriterSetup setup)
    : finished_(std::move(finished)),
      beforeEachRun_(std::move(setup.beforeEachRun)),
      beforeWait_(std::move(setup.beforeWait))
{
    const int threads = setup.threads > 0 ? setup.threads : DefaultThreads();
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this] { Run(); });
    readThread_ = std::thread([this] { RunReads(); });
}

TSpoolWriter::~TSpoolWriter()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so that every waiting predicate sees it. Writers still finish the
        // shares left in shares_ before the joins return.
        ending_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
    readThread_.join();
}

std::vector<TSpoolWriter::TShare> TSpoolWriter::SharesOf(const TSpoolWriteJob& job, size_t threads)
{
    qint64 total = 0;
    for (const TSpoolChunk* chunk : job.chunks)
        total += chunk->Size();
    // With 3 MiB and 4 threads this makes 3 shares; anything under 1 MiB makes 1.
    const qint64 count = std::clamp<qint64>(total / kShareBytes, 1, qint64(threads));
    std::vector<TShare> shares;
    qint64 offset = job.offset;
    size_t first = 0;
    qint64 bytes = 0;
    for (size_t i = 0; i < job.chunks.size(); ++i) {
        bytes += job.chunks[i]->Size();
        // Cut where the shares so far hold their part of the whole.
        const qint64 sofar = offset - job.offset + bytes;
        // This cuts once the bytes so far reach the next fraction of the total, multiplied out so
        // no division rounds. For chunks of 1, 1 and 1 MiB with count 3, it cuts after each one. A
        // chunk larger than a fraction can cross two marks, which leaves fewer shares than count.
        // The last chunk always closes a share.
        if (i + 1 == job.chunks.size() || sofar * count >= total * qint64(shares.size() + 1)) {
            shares.push_back({first, i + 1, offset, bytes});
            offset += bytes;
            first = i + 1;
            bytes = 0;
        }
    }
    return shares;
}

void TSpoolWriter::Start(TSpoolWriteJob job)
{
    // Runs outside the lock, since no thread sees this job yet.
    std::vector<TShare> shares = SharesOf(job, threads_.size());
    {
        std::lock_guard lock(mutex_);
        job_ = std::move(job);
        shares_ = std::move(shares);
        nextShare_ = 0;
        sharesLeft_ = shares_.size();
        // An empty job is done at once, because no writer thread will pick up a share of it.
        done_ = shares_.empty();
    }
    // Outside the lock, because only the relay's thread reads or writes it.
    busy_ = true;
    changed_.notify_all();
}

std::optional<TSpoolWriteJob> TSpoolWriter::Take(bool wait)
{
    if (!busy_)
        return std::nullopt;
    if (wait && beforeWait_)
        beforeWait_();
    std::unique_lock lock(mutex_);
    if (wait)
        changed_.wait(lock, [this] { return done_; });
    if (!done_)
        return std::nullopt;
    busy_ = false;
    std::optional<TSpoolWriteJob> job = std::move(job_);
    job_.reset();
    return job;
}

void TSpoolWriter::StartRead(TSpoolReadJob job)
{
    {
        std::lock_guard lock(mutex_);
        reads_.push_back(std::move(job));
    }
    ++readsInFlight_;
    changed_.notify_all();
}

std::vector<TSpoolReadJob> TSpoolWriter::TakeReads(bool wait)
{
    std::unique_lock lock(mutex_);
    // readsInFlight_ drops only on take, so equal counts mean every started read has finished.
    if (wait)
        changed_.wait(lock, [this] { return int(readsDone_.size()) == readsInFlight_; });
    readsInFlight_ -= int(readsDone_.size());
    return std::exchange(readsDone_, {});
}

void TSpoolWriter::RunReads()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        // Reads not begun are not wanted once the spool is ending.
        changed_.wait(lock, [this] { return ending_ || !reads_.empty(); });
        if (ending_)
            return;
        TSpoolReadJob job = std::move(reads_.front());
        reads_.erase(reads_.begin());
        lock.unlock();
        // The disk read runs unlocked, so Start and Take are never held up behind it.
        job.read = job.file->ReadAt(job.buffers.data(), static_cast<int>(job.buffers.size()), job.offset);
        lock.lock();
        readsDone_.push_back(std::move(job));
        changed_.notify_all();
        lock.unlock();
        // finished_ runs without mutex_ held, so it may call back into this class.
        finished_();
        lock.lock();
    }
}

void TSpoolWriter::Run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        // Shares of a job in hand are written even when the spool is
        // ending, so that its file is never closed under a write.
        changed_.wait(lock, [this] { return ending_ || nextShare_ < shares_.size(); });
        // The wait only ends with no shares left once ending_ is set.
        if (nextShare_ == shares_.size())
            return;
        TShare& share = shares_[nextShare_++];
        lock.unlock();
        if (beforeEachRun_)
            beforeEachRun_();
        Write(share);
        lock.lock();
        // Only the thread that writes the last share carries on past here.
        if (--sharesLeft_ > 0)
            continue;
        job_->written = WrittenWithoutGap();
        done_ = true;
        changed_.notify_all();
        lock.unlock();
        finished_();
        lock.lock();
    }
}

void TSpoolWriter::Write(TShare& share)
{
    // Only this thread touches the share and its chunks until it is written.
    std::vector<iovec> buffers;
    buffers.reserve(share.end - share.first);
    for (size_t i = share.first; i < share.end; ++i) {
        const QByteArray& bytes = job_->chunks[i]->Bytes();
        // pwritev only reads the buffer; iov_base is simply not const.
        buffers.push_back({const_cast<char*>(bytes.constData()), static_cast<size_t>(bytes.size())});
    }
    share.written = job_->file->WriteAt(buffers.data(), static_cast<int>(buffers.size()), share.offset);
}

qint64 TSpoolWriter::WrittenWithoutGap() const
{
    qint64 written = 0;
    for (const TShare& share : shares_) {
        written += share.written;
        // The sum stops at the first short share. For shares of 4, 4 and 4 MiB where the second
        // wrote only 1 MiB, the result is 5 MiB, and the third share's bytes lie beyond the gap.
        if (share.written < share.bytes)
            break;
    }
    return written;
}

} // namespace platform
