#pragma once
// Writes the spool's chunks to its files beside the relay, one job at a
// time, so that the thread relaying between stations never copies into the
// page cache or waits for the disk. A large job is shared out among a few
// threads, each writing its own run of chunks at its own offset: one
// thread's copy into pages the system has not handed out lately (on a
// virtual machine, each one a fault in the host) runs at about half of
// what a sender on loopback delivers. The chunks stay where they are while
// they are written (stations may still be sent them from memory); the
// spool learns of the end of a job through `finished`, called on a
// writer's thread, and takes its result with Take.
//
// Chunks a station has come to on disk are read back into memory here as
// well, on a thread of their own so that a station reading back never
// waits behind a long write, and the relay sends them from memory: a send
// straight from the file would wait for the disk wherever its pages are
// no longer cached.

#include "platform/sockets/spool/SpoolChunk.h"

#include <QByteArray>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/uio.h>
#include <thread>
#include <vector>

namespace platform {

class TSpoolDirectory;
class TSpoolFile;

// The oldest chunks in memory, written one after another into one file.
// The job holds its chunks, so they and their file stay until it is taken.
struct TSpoolWriteJob {
    TSpoolFile* file;
    qint64 offset;                     // where the first chunk goes
    std::vector<TSpoolChunk*> chunks;
    qint64 written = 0;                // result: bytes written from `offset` without a gap
};

// Chunks on disk, adjacent in one file, read back into their buffers.
// The job holds its chunks, so they and their file stay until it is taken.
struct TSpoolReadJob {
    TSpoolFile* file;
    qint64 offset;                     // where the first chunk is
    std::vector<TSpoolChunk*> chunks;
    std::vector<iovec> buffers;        // the chunks' own, made before the job starts
    qint64 read = 0;                   // result: bytes read from `offset` without a gap
};

struct TSpoolWriterSetup {
    int threads = 0; // 0: DefaultThreads()
    // Run on a writer's thread before each run of a job is written, and on
    // the relay's thread before it waits for a job: where a test decides
    // when each job ends.
    std::function<void()> beforeEachRun;
    std::function<void()> beforeWait;
    // Makes each spool file in the checked directory: where a test puts a
    // kind of file of its own. Empty: TSpoolFile::Create.
    std::function<std::unique_ptr<TSpoolFile>(const TSpoolDirectory&)> createFile;
};

class TSpoolWriter {
public:
    // One core of those the process may use stays with the relay's thread;
    // more than a few writers gain nothing, as their copies then wait for
    // memory.
    static int DefaultThreads();

    TSpoolWriter(std::function<void()> finished, TSpoolWriterSetup setup = {});
    ~TSpoolWriter(); // finishes the write and the read in hand first
    TSpoolWriter(const TSpoolWriter&) = delete;
    TSpoolWriter& operator=(const TSpoolWriter&) = delete;

    // A job was started and not taken back yet.
    bool Busy() const { return busy_; }
    void Start(TSpoolWriteJob job);
    // The job started last, once written: at once if it is done, or
    // after waiting for it if `wait`; nothing when it is not done yet.
    std::optional<TSpoolWriteJob> Take(bool wait);

    // Read jobs started and not taken back yet.
    int ReadsInFlight() const { return readsInFlight_; }
    void StartRead(TSpoolReadJob job);
    // The read jobs done by now; after waiting for all in flight if `wait`.
    std::vector<TSpoolReadJob> TakeReads(bool wait);

private:
    // A run of the job's chunks that one thread writes.
    struct TShare {
        size_t first;       // its first chunk
        size_t end;         // one past its last
        qint64 offset;      // where its first chunk goes
        qint64 bytes;
        qint64 written = 0;
    };

    // The job in runs of about equal bytes, at most one a thread.
    static std::vector<TShare> SharesOf(const TSpoolWriteJob& job, size_t threads);
    void Run();
    void RunReads();
    void Write(TShare& share);
    qint64 WrittenWithoutGap() const;

    std::function<void()> finished_;
    std::function<void()> beforeEachRun_;
    std::function<void()> beforeWait_;
    bool busy_ = false; // the relay's thread's own view: started, not taken
    int readsInFlight_ = 0; // the same for read jobs

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<TSpoolWriteJob> job_; // guarded by mutex_ from here on
    std::vector<TShare> shares_;
    size_t nextShare_ = 0;  // the first no thread has taken yet
    size_t sharesLeft_ = 0; // not written yet
    bool done_ = false;
    std::vector<TSpoolReadJob> reads_;     // not started yet, in order
    std::vector<TSpoolReadJob> readsDone_; // not taken yet
    bool ending_ = false;
    std::vector<std::thread> threads_; // last: started once the rest exists
    std::thread readThread_;
};

} // namespace platform
