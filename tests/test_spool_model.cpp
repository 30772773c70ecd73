// The spool against a plain model, over thousands of seeded random steps:
// chunks of random sizes to random sets of stations, stations reading
// random amounts, pausing and resuming, write jobs held in flight or let
// finish, files that fill up, and the station furthest behind dropped when
// the spool says so. After every step each station has received exactly a
// first part of its own stream and memory and disk are within their
// bounds, and the files hold no more than was relayed since the oldest
// byte any station still waits for, and one file besides; whenever
// everyone has caught up, all space is back.

#include "platform/sockets/spool/Spool.h"

#include "SpoolStation.h"
#include "TestBytes.h"

#include <QTemporaryDir>
#include <QtTest>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <sys/resource.h>

using namespace platform;

namespace {

constexpr TSpoolLimits kLimits{512 << 10, 1 << 20, 256 << 10};
constexpr int kStations = 4;
constexpr int kSteps = 5000;
constexpr qsizetype kLargestChunk = 16 << 10;

// Where the test decides when each write job ends: the one writer thread
// waits before each job (a single run) for a pass, given when the spool
// waits for the job, at the memory bound or when the test awaits it.
// So every job is in flight exactly as long as the steps say, whatever
// the machine's speed.
class JobPasses {
public:
    void Take()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return all_ || passes_ > 0; });
        if (!all_)
            --passes_;
    }
    void Give()
    {
        Change([this] { ++passes_; });
    }
    // No job waits any more: the spool is going.
    void GiveAll()
    {
        Change([this] { all_ = true; });
    }

private:
    template <class Fn>
    void Change(Fn fn)
    {
        {
            std::lock_guard lock(mutex_);
            fn();
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    int passes_ = 0;
    bool all_ = false;
};

// A station and what the model says it must have been sent.
struct ModelStation {
    explicit ModelStation(TSpool& spool) : station(std::make_unique<Station>(spool)) {}
    std::unique_ptr<Station> station;
    QByteArray stream;   // every byte queued or sent to it, in order
    qint64 received = 0; // bytes arrived at its far end, each checked against `stream`
    bool paused = false;
    // For each chunk of `stream` not sent yet: where it ends in `stream`,
    // and how much had been relayed to anyone before it.
    struct Relayed {
        qint64 streamEnd;
        qint64 relayedBefore;
    };
    std::deque<Relayed> chunks;
};

} // namespace

class TestSpoolModel : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { std::signal(SIGXFSZ, SIG_IGN); }

    void randomStepsKeepEveryStreamExact_data()
    {
        QTest::addColumn<quint32>("seed");
        for (quint32 seed : {1u, 2u, 3u, 4u, 5u, 6u})
            QTest::addRow("seed %u", seed) << seed;
    }
    void randomStepsKeepEveryStreamExact()
    {
        QFETCH(quint32, seed);
        QTemporaryDir dir;
        rlimit unlimited{};
        ::getrlimit(RLIMIT_FSIZE, &unlimited);
        const auto restoreLimit = qScopeGuard([&] { ::setrlimit(RLIMIT_FSIZE, &unlimited); });
        JobPasses passes;
        // Given before the spool goes, whose writer finishes its job first.
        const auto giveAll = qScopeGuard([&] { passes.GiveAll(); });
        TSpool spool(kLimits, (dir.path() + "/spool").toLocal8Bit(),
                     {1, [&] { passes.Take(); }, [&] { passes.Give(); }, {}});
        std::vector<ModelStation> stations;
        for (int i = 0; i < kStations; ++i)
            stations.emplace_back(spool);
        std::mt19937 random(seed);
        const auto chance = [&](int percent) { return int(random() % 100) < percent; };
        const QByteArray source = RandomBytes(1 << 20, seed);
        // How often the steps reached the interleavings they are for.
        int drops = 0, dropsInFlight = 0, failedWrites = 0, readsInFlight = 0;
        qint64 relayed = 0;

        for (int step = 0; step < kSteps; ++step) {
            const int kind = int(random() % 100);
            if (kind < 55) {
                const qsizetype size = RandomChunkSize(random);
                const QByteArray chunk = source.mid(qsizetype(random() % (source.size() - size)), size);
                bool any = false;
                for (ModelStation& s : stations) {
                    if (!chance(60) && (any || &s != &stations.back()))
                        continue;
                    any = true;
                    Queue(s, chunk, chance(20) ? qsizetype(random() % size) : 0, relayed);
                }
                relayed += size;
                while (SpoolWantsDrop(spool)) {
                    ModelStation* furthest = &stations.front();
                    for (ModelStation& s : stations)
                        if (s.station->queue.Size() > furthest->station->queue.Size())
                            furthest = &s;
                    QVERIFY2(furthest->station->queue.Size() > 0, "a drop is due with nothing waiting");
                    // What it got is checked below; it connects again afresh.
                    dropsInFlight += spool.Writing();
                    failedWrites += spool.Pressure().bound == TSpoolBound::Memory;
                    furthest->station->queue.Clear();
                    QVERIFY(CheckArrived(*furthest));
                    *furthest = ModelStation(spool);
                    ++drops;
                }
                QVERIFY(spool.MemoryBytes() <= kLimits.memoryBytes);
                QVERIFY(spool.DiskBytes() <= kLimits.diskBytes);
            } else if (kind < 82) {
                ModelStation& s = stations[random() % kStations];
                if (!s.paused) {
                    readsInFlight += spool.Writing();
                    const QByteArray got = s.station->Pump(1 + qint64(random() % (32 << 10)));
                    QVERIFY2(got == s.stream.mid(s.received, got.size()),
                             qPrintable(QString("step %1: wrong bytes at %2").arg(step).arg(s.received)));
                    s.received += got.size();
                }
            } else if (kind < 88) {
                ModelStation& s = stations[random() % kStations];
                s.paused = !s.paused;
            } else if (kind < 98) {
                // The job in flight ends now: waiting for it gives its pass.
                spool.AwaitWrite();
                // With no job holding chunks of its own, what is on disk is
                // what stations wait for.
                const qint64 waited = RelayedSinceOldestWaited(stations, relayed);
                QVERIFY2(spool.DiskBytes() <= waited + kLimits.fileBytes,
                         qPrintable(QString("step %1: %2 bytes on disk, %3 relayed since the oldest waited for")
                                        .arg(step).arg(spool.DiskBytes()).arg(waited)));
            } else {
                // Files fill at some point past where they are, or no longer.
                const bool fill = chance(50);
                const rlimit limit{fill ? rlim_t(spool.DiskBytes() % kLimits.fileBytes + random() % (64 << 10))
                                        : unlimited.rlim_cur,
                                   unlimited.rlim_max};
                QVERIFY(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
            }
            if (step % 1000 == 999)
                QVERIFY(EveryoneCatchesUp(spool, stations, unlimited));
            for (const ModelStation& s : stations)
                QVERIFY(s.station->queue.Size() <= s.stream.size() - s.received);
        }
        QVERIFY(EveryoneCatchesUp(spool, stations, unlimited));
        qInfo("drops %d (%d with a write in flight, %d after a failed write), reads during a write %d",
              drops, dropsInFlight, failedWrites, readsInFlight);
        QVERIFY(drops > 0);
        QVERIFY(dropsInFlight > 0);
        QVERIFY(failedWrites > 0);
        QVERIFY(readsInFlight > 0);
    }

    // Two steps the random ones seldom reach, each held to the exact bytes
    // it must leave: a chunk written while its fan-out is half done is the
    // one record the later stations hold, on disk, never a copy; and a
    // write that stops inside a chunk leaves no gap, the next write going
    // over its part. With one station holding everything in one file, the
    // file is exactly the bytes the station waits for on disk.
    void aChunkWrittenMidFanOutIsHeldOnce()
    {
        QTemporaryDir dir;
        TSpool spool(kLimits, (dir.path() + "/spool").toLocal8Bit(), {1, {}, {}, {}});
        Station first(spool), second(spool);
        // Past the mark alone: the spill writes it before the second has it.
        const QByteArray chunk = RandomBytes(400 << 10, 8);
        first.Append(chunk);
        spool.AwaitWrite();
        QCOMPARE(first.queue.BytesInMemory(), 0);
        second.Append(chunk);
        QCOMPARE(second.queue.BytesOnDisk(), chunk.size());
        QCOMPARE(spool.DiskBytes(), first.queue.BytesOnDisk());
        QCOMPARE(second.Drain(), chunk);
    }
    void aShortWriteLeavesNoGap()
    {
        QTemporaryDir dir;
        rlimit unlimited{};
        ::getrlimit(RLIMIT_FSIZE, &unlimited);
        const auto restoreLimit = qScopeGuard([&] { ::setrlimit(RLIMIT_FSIZE, &unlimited); });
        TSpool spool(kLimits, (dir.path() + "/spool").toLocal8Bit(), {1, {}, {}, {}});
        Station station(spool);
        constexpr qsizetype kChunk = 20000;
        // The file fills halfway into its second chunk.
        const rlimit limit{rlim_t(kChunk + kChunk / 2), unlimited.rlim_max};
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
        QByteArray stream;
        // Chunks too large to grow into one another, until a write begins.
        for (quint32 i = 0; !spool.Writing(); ++i) {
            stream += RandomBytes(kChunk, i);
            station.Append(stream.right(kChunk));
        }
        spool.AwaitWrite();
        QCOMPARE(spool.DiskBytes(), kChunk + kChunk / 2);
        QCOMPARE(station.queue.BytesOnDisk(), kChunk);
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &unlimited) == 0);
        for (quint32 i = 1000; !spool.Writing(); ++i) {
            stream += RandomBytes(kChunk, i);
            station.Append(stream.right(kChunk));
        }
        spool.AwaitWrite();
        QVERIFY(station.queue.BytesOnDisk() > kChunk);
        QCOMPARE(spool.DiskBytes(), station.queue.BytesOnDisk());
        QCOMPARE(station.Drain(), stream);
    }

private:
    static qsizetype RandomChunkSize(std::mt19937& random)
    {
        switch (random() % 3) {
        case 0: return 1 + qsizetype(random() % 64);
        case 1: return 100 + qsizetype(random() % 4000);
        default: return 8192 + qsizetype(random() % (kLargestChunk - 8192));
        }
    }

    // Queues `chunk` for the station as SendString does: what the socket
    // takes at once of a chunk to an empty queue (`head` bytes at most) is
    // not queued.
    static void Queue(ModelStation& s, const QByteArray& chunk, qsizetype head, qint64 relayedBefore)
    {
        qsizetype from = 0;
        if (s.station->queue.IsEmpty() && head > 0)
            from = s.station->SendDirect(chunk, head);
        s.stream += chunk;
        s.chunks.push_back({s.stream.size(), relayedBefore});
        s.station->queue.Append(chunk, from);
    }

    // Bytes relayed since the chunk holding the oldest byte any station's
    // queue still holds: all a spool that holds each chunk once can need.
    static qint64 RelayedSinceOldestWaited(std::vector<ModelStation>& stations, qint64 relayed)
    {
        qint64 oldest = relayed;
        for (ModelStation& s : stations) {
            const qint64 firstUnsent = s.stream.size() - s.station->queue.Size();
            while (!s.chunks.empty() && s.chunks.front().streamEnd <= firstUnsent)
                s.chunks.pop_front();
            if (!s.chunks.empty())
                oldest = std::min(oldest, s.chunks.front().relayedBefore);
        }
        return relayed - oldest;
    }

    // Reads what has arrived without sending more.
    static bool CheckArrived(ModelStation& s)
    {
        for (;;) {
            const QByteArray got = s.station->Pump(64 << 10);
            if (got.isEmpty())
                return true;
            if (got != s.stream.mid(s.received, got.size()))
                return false;
            s.received += got.size();
        }
    }

    // Every station reads all it is owed; then nothing is held any more.
    static bool EveryoneCatchesUp(TSpool& spool, std::vector<ModelStation>& stations, const rlimit& unlimited)
    {
        ::setrlimit(RLIMIT_FSIZE, &unlimited);
        for (ModelStation& s : stations) {
            s.paused = false;
            const QByteArray rest = s.station->Drain();
            if (rest != s.stream.mid(s.received)) {
                qWarning("a station's stream differs from byte %lld", static_cast<long long>(s.received));
                return false;
            }
            s.received = s.stream.size();
        }
        spool.AwaitWrite();
        if (spool.MemoryBytes() != 0 || spool.DiskBytes() != 0) {
            qWarning("still held after everyone caught up: %lld in memory, %lld on disk",
                     static_cast<long long>(spool.MemoryBytes()), static_cast<long long>(spool.DiskBytes()));
            return false;
        }
        return true;
    }
};

QTEST_APPLESS_MAIN(TestSpoolModel)
#include "test_spool_model.moc"
