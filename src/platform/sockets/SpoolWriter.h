#pragma once
// Writes the spool's chunks to its files on a thread of its own, one job
// at a time, so that the thread relaying between stations never copies
// into the page cache or waits for the disk. The chunks stay where they
// are while they are written (stations may still be sent them from
// memory); the spool learns of the end of a job through `finished`, called
// on the writer's thread, and takes its result with Take.

#include <QByteArray>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform {

class TSpoolFile;

class TSpoolWriter {
public:
    struct TJob {
        TSpoolFile* file;               // stays open until the job is taken
        qint64 offset;                  // where the first chunk goes
        std::vector<QByteArray> chunks; // written one after another
        qint64 written = 0;             // result: bytes written from `offset`
    };

    explicit TSpoolWriter(std::function<void()> finished);
    ~TSpoolWriter(); // finishes the job in hand first
    TSpoolWriter(const TSpoolWriter&) = delete;
    TSpoolWriter& operator=(const TSpoolWriter&) = delete;

    // A job was started and not taken back yet.
    bool Busy() const { return busy_; }
    void Start(TJob job);
    // The job started last, once written: at once if it is done, or
    // after waiting for it if `wait`; nothing when it is not done yet.
    std::optional<TJob> Take(bool wait);

private:
    void Run();

    std::function<void()> finished_;
    bool busy_ = false; // the relay's thread's own view: started, not taken

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<TJob> job_; // guarded by mutex_ from here on
    bool done_ = false;
    bool ending_ = false;
    std::thread thread_; // last: started once the rest exists
};

} // namespace platform
