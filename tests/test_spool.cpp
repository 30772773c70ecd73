// The spool and the station queues on real files in a temp directory, each
// station's socket one end of a socket pair: what each station is sent,
// what waits in memory and on disk, when space comes back, and which
// station a full or failing spool drops.

#include "platform/sockets/SocketOutputQueue.h"
#include "platform/sockets/spool/Spool.h"
#include "platform/sockets/spool/SpoolDirectory.h"
#include "platform/sockets/spool/SpoolFile.h"

#include "SpoolStation.h"
#include "TestBytes.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <sys/uio.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace platform;

Q_DECLARE_METATYPE(TSpoolBound)

namespace {

// 64 KiB in memory, files of 256 KiB, 1 MiB on disk at most.
constexpr TSpoolLimits kLimits{64 << 10, 1 << 20, 256 << 10};

// `bytes` cut into chunks of `piece`, each a buffer of its own as reads make them.
QList<QByteArray> Chunks(qsizetype bytes, qsizetype piece, quint32 seed)
{
    const QByteArray all = RandomBytes(bytes, seed);
    QList<QByteArray> chunks;
    for (qsizetype at = 0; at < bytes; at += piece)
        chunks << QByteArray(all.constData() + at, qMin(piece, bytes - at));
    return chunks;
}

QByteArray Joined(const QList<QByteArray>& chunks)
{
    QByteArray all;
    for (const QByteArray& chunk : chunks)
        all += chunk;
    return all;
}

// Where the test decides when something a spool file does ends: shut,
// whoever passes waits for it to open, or for half a minute, after which
// the wait is marked overdue (what the test checks never happened).
class Gate {
public:
    explicit Gate(bool open) : open_(open) {}
    void Pass()
    {
        std::unique_lock lock(mutex_);
        ++passing_;
        changed_.notify_all();
        if (!changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; }))
            overdue_ = true;
    }
    void Set(bool open)
    {
        std::lock_guard lock(mutex_);
        open_ = open;
        changed_.notify_all();
    }
    // Someone has come to it since it was made.
    bool WaitPassing()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return passing_ > 0; });
    }
    bool Overdue()
    {
        std::lock_guard lock(mutex_);
        return overdue_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_;
    int passing_ = 0;
    bool overdue_ = false;
};

// A spool file on a disk as slow as the test likes: its reads and its
// close wait at their gates.
class HeldFile : public TSpoolFile {
public:
    HeldFile(const TSpoolFile& file, std::shared_ptr<Gate> reads, std::shared_ptr<Gate> closes)
        : TSpoolFile(::dup(file.Descriptor())), reads_(std::move(reads)), closes_(std::move(closes))
    {
    }
    ~HeldFile() override { closes_->Pass(); }
    qint64 ReadAt(const iovec* buffers, int count, qint64 offset) override
    {
        reads_->Pass();
        return TSpoolFile::ReadAt(buffers, count, offset);
    }

private:
    std::shared_ptr<Gate> reads_;
    std::shared_ptr<Gate> closes_;
};

} // namespace

class TestSpool : public QObject {
    Q_OBJECT
private slots:
    void init() { dir = std::make_unique<QTemporaryDir>(); }

    // One station, few or many bytes: all of it arrives in order, what waits
    // in memory stays within its bound, the rest goes to disk and comes back.
    void everyByteInOrder_data()
    {
        QTest::addColumn<qsizetype>("bytes");
        QTest::addColumn<qsizetype>("piece");
        QTest::addColumn<bool>("spooled");
        QTest::addRow("within memory") << qsizetype(40 << 10) << qsizetype(3000) << false;
        QTest::addRow("past memory, small chunks") << qsizetype(900 << 10) << qsizetype(3000) << true;
        QTest::addRow("past memory, large chunks across files") << qsizetype(900 << 10) << qsizetype(100 << 10) << true;
    }
    void everyByteInOrder()
    {
        QFETCH(qsizetype, bytes);
        QFETCH(qsizetype, piece);
        QFETCH(bool, spooled);
        TSpool spool(kLimits, Directory());
        Station station(spool);
        const QList<QByteArray> chunks = Chunks(bytes, piece, 1);
        for (const QByteArray& chunk : chunks) {
            station.Append(chunk);
            QVERIFY(spool.MemoryBytes() <= kLimits.memoryBytes);
        }
        QCOMPARE(station.queue.Size(), qint64(bytes));
        QCOMPARE(spool.DiskBytes() > 0, spooled);
        QVERIFY(!SpoolWantsDrop(spool));
        QCOMPARE(station.Drain(), Joined(chunks));
        // A chunk in a write job is held by it until the job is taken.
        spool.AwaitWrite();
        QCOMPARE(spool.MemoryBytes(), qsizetype(0));
        QCOMPARE(spool.DiskBytes(), qint64(0));
        // Nothing in the directory has a name, files open or not.
        QCOMPARE(QDir(dir->path() + "/spool").entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    }

    // Stations at different places in one stream, one of them a partial
    // send behind: each chunk is held and written once, each station gets
    // its exact stream, and space comes back only behind the last of them.
    void stationsAtTheirOwnPlaces()
    {
        TSpool spool(kLimits, Directory());
        Station fast(spool), slow(spool), late(spool);
        const QList<QByteArray> chunks = Chunks(600 << 10, 20 << 10, 2);
        const QByteArray all = Joined(chunks);
        QByteArray fastGot;
        for (qsizetype i = 0; i < chunks.size(); ++i) {
            fast.Append(chunks[i]);
            slow.Append(chunks[i]);
            if (i >= 10)
                late.Append(chunks[i], i == 10 ? 7 : 0); // the socket took 7 bytes itself
            fastGot += fast.Drain();
        }
        QCOMPARE(fastGot, all);
        // Written once for both: the disk holds about one copy of what waits.
        QVERIFY(spool.DiskBytes() >= slow.queue.Size() - kLimits.memoryBytes);
        QVERIFY2(spool.DiskBytes() <= slow.queue.Size() + kLimits.fileBytes, qPrintable(QString::number(spool.DiskBytes())));

        const QByteArray slowHalf = slow.Drain(all.size() / 2);
        const qint64 diskWithBoth = spool.DiskBytes();
        const QByteArray lateTail = all.mid(10 * (20 << 10) + 7);
        QCOMPARE(late.Drain(), lateTail);
        // The slow station still needs the older files.
        QVERIFY(spool.DiskBytes() > 0 && spool.DiskBytes() <= diskWithBoth);
        QCOMPARE(slowHalf + slow.Drain(), all);
        spool.AwaitWrite();
        QCOMPARE(spool.DiskBytes(), qint64(0));
        QCOMPARE(spool.MemoryBytes(), qsizetype(0));
    }

    // Why the station furthest behind is dropped: the disk bound passed, a
    // write that fails, or no spool directory at all. Dropping it (its queue
    // cleared) is enough; the other station keeps its exact stream.
    void dropsOnlyTheStationFurthestBehind_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<TSpoolBound>("bound"); // the one the drop names
        QTest::addRow("disk bound") << "bound" << TSpoolBound::Disk;
        QTest::addRow("a write fails (file size limit)") << "write" << TSpoolBound::Memory;
        QTest::addRow("no spool directory") << "nowhere" << TSpoolBound::Memory;
    }
    void dropsOnlyTheStationFurthestBehind()
    {
        QFETCH(QString, cause);
        QFETCH(TSpoolBound, bound);
        // A file where the directory should be stops root too.
        if (cause == "nowhere") {
            QFile blocker(dir->path() + "/spool");
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        // Writes past 128 KiB of a file fail with EFBIG (the signal would end the test).
        rlimit before{};
        ::getrlimit(RLIMIT_FSIZE, &before);
        const auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_FSIZE, &before); });
        if (cause == "write") {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit small{128 << 10, before.rlim_max};
            QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
        }
        TSpool spool(kLimits, Directory());
        Station ahead(spool), behind(spool);
        const QList<QByteArray> chunks = Chunks(2 << 20, 16 << 10, 3);
        QByteArray aheadGot;
        qsizetype appended = 0;
        while (!SpoolWantsDrop(spool)) {
            QVERIFY2(appended < chunks.size(), "never dropped");
            behind.Append(chunks[appended]);
            ahead.Append(chunks[appended]);
            ++appended;
            aheadGot += ahead.Drain(12 << 10); // falls behind too, but less
        }
        QVERIFY(behind.queue.Size() > ahead.queue.Size());
        const TSpoolPressure pressure = spool.Pressure();
        QCOMPARE(pressure.bound, bound);
        QCOMPARE(pressure.boundBytes, bound == TSpoolBound::Disk ? kLimits.diskBytes : qint64(kLimits.memoryBytes));
        if (cause == "bound")
            QVERIFY(spool.DiskBytes() > kLimits.diskBytes);
        else
            QVERIFY(spool.DiskBytes() <= 128 << 10);
        const QByteArray behindGot = behind.Drain(100);
        behind.queue.Clear();
        QVERIFY(!SpoolWantsDrop(spool));
        QCOMPARE(aheadGot + ahead.Drain(), Joined(chunks.mid(0, appended)));
        QCOMPARE(behindGot, Joined(chunks).left(100));
        // A chunk in a write or a read job is held by it until the job is taken.
        spool.AwaitWrite();
        QCOMPARE(spool.MemoryBytes(), qsizetype(0));
        QCOMPARE(spool.DiskBytes(), qint64(0));
    }

    // A flood of tiny chunks to one station grows the chunk it alone holds,
    // so it costs few records, meets the memory bound and goes to disk.
    void tinyChunksAreBoundedToo()
    {
        TSpool spool(kLimits, Directory());
        Station station(spool);
        const QList<QByteArray> chunks = Chunks(200 << 10, 1, 4);
        for (const QByteArray& chunk : chunks)
            station.Append(chunk);
        QVERIFY(spool.MemoryBytes() <= kLimits.memoryBytes);
        QVERIFY(!SpoolWantsDrop(spool));
        QCOMPARE(station.Drain(), Joined(chunks));
    }

    // Tiny chunks that two stations send each other and never read, none
    // adjacent to the last for either: every record counts against the
    // memory bound, so the heap grows no further than it before a station
    // is dropped, and the drop names the records' bound, not the disk's.
    void tinyChunksToStationsThatNeverReadStayInTheBound()
    {
        constexpr TSpoolLimits limits{4 << 20, 256 << 20, 32 << 20};
        TSpool spool(limits, Directory());
        std::unique_ptr<Station> stations[2] = {std::make_unique<Station>(spool), std::make_unique<Station>(spool)};
        const size_t heapBefore = mallinfo2().uordblks;
        const QByteArray source = RandomBytes(4096, 5);
        int drops = 0;
        for (int i = 0; i < 400'000; ++i) {
            stations[i % 2]->queue.Append(source.mid(i % 4000, 1 + i % 7));
            while (SpoolWantsDrop(spool)) {
                QCOMPARE(spool.Pressure().bound, TSpoolBound::Records);
                std::unique_ptr<Station>& furthest =
                    stations[stations[0]->queue.Size() < stations[1]->queue.Size() ? 1 : 0];
                furthest = std::make_unique<Station>(spool);
                ++drops;
            }
            if (i % 1000 == 0) {
                const size_t heap = mallinfo2().uordblks;
                QVERIFY2(heap <= heapBefore + limits.memoryBytes + (1 << 20),
                         qPrintable(QString("%1 KiB more after %2 chunks").arg((heap - heapBefore) >> 10).arg(i)));
            }
        }
        QVERIFY(drops > 0);
    }

    // Many stations that never read, with a write ending in the middle of
    // each fan-out (the records of so many holders keep memory past the
    // mark where every new chunk is written at once): each chunk is still
    // held once, so the files never hold more than was relayed and nobody
    // is dropped.
    void stationsThatNeverReadHoldEachChunkOnce_data()
    {
        QTest::addColumn<int>("stations");
        QTest::newRow("100 stations") << 100;
        QTest::newRow("200 stations") << 200;
    }
    void stationsThatNeverReadHoldEachChunkOnce()
    {
        QFETCH(int, stations);
        constexpr int kChunks = 1500;
        constexpr qsizetype kPiece = 8 << 10;
        // Room for every record with a quarter to spare, so only the bytes
        // themselves must go to disk.
        const qsizetype records = kChunks * (128 + stations * 40);
        const TSpoolLimits limits{records + records / 4, qint64(kChunks) * kPiece * 2, 1 << 20};
        TSpool spool(limits, Directory());
        std::vector<std::unique_ptr<Station>> never;
        for (int i = 0; i < stations; ++i)
            never.push_back(std::make_unique<Station>(spool));
        qint64 relayed = 0;
        for (const QByteArray& chunk : Chunks(kChunks * kPiece, kPiece, 8)) {
            for (int i = 0; i < stations; ++i) {
                never[i]->queue.Append(chunk);
                if (i == stations / 2)
                    spool.AwaitWrite();
            }
            relayed += chunk.size();
            QVERIFY2(spool.DiskBytes() <= relayed,
                     qPrintable(QString("%1 KiB on disk after %2 KiB relayed")
                                    .arg(spool.DiskBytes() >> 10).arg(relayed >> 10)));
            QVERIFY(!SpoolWantsDrop(spool));
        }
        QVERIFY2(spool.DiskBytes() > relayed / 2, "the test no longer spools what it relays");
    }

    // A station reading back from a disk that does not answer: its read
    // waits beside the relay, which meanwhile relays between a pair of
    // other stations as before; the station gets its stream once the disk
    // answers, and the spool goes without waiting for its files to close.
    void readingBackWaitsBesideTheRelay()
    {
        const auto reads = std::make_shared<Gate>(false);
        const auto closes = std::make_shared<Gate>(true);
        TSpoolWriterSetup setup;
        setup.createFile = [&](const TSpoolDirectory& directory) -> std::unique_ptr<TSpoolFile> {
            const std::unique_ptr<TSpoolFile> file = TSpoolFile::Create(directory);
            return file ? std::make_unique<HeldFile>(*file, reads, closes) : nullptr;
        };
        auto spool = std::make_unique<TSpool>(kLimits, Directory(), setup);
        auto reader = std::make_unique<Station>(*spool);
        auto a = std::make_unique<Station>(*spool), b = std::make_unique<Station>(*spool);
        const QList<QByteArray> chunks = Chunks(kLimits.diskBytes / 2, 4000, 9);
        for (const QByteArray& chunk : chunks)
            reader->queue.Append(chunk);
        QVERIFY(!SpoolWantsDrop(*spool));
        spool->AwaitWrite();
        QVERIFY(reader->queue.BytesOnDisk() > 0);

        QCOMPARE(reader->Pump(64 << 10), QByteArray());
        QVERIFY(reads->WaitPassing());
        QVERIFY(reader->queue.WaitsForReadBack());
        const QList<QByteArray> talk = Chunks(256 << 10, 1000, 10);
        for (qsizetype i = 0; i < talk.size(); ++i) {
            Station& from = i % 2 ? *a : *b;
            from.queue.Append(talk[i]);
            QCOMPARE(from.Drain(), talk[i]);
            QCOMPARE(reader->Pump(64 << 10), QByteArray());
        }
        reads->Set(true);
        QCOMPARE(reader->Drain(), Joined(chunks));
        QVERIFY(!reads->Overdue());

        // Ending with files whose close waits: nothing waits for them.
        reader->queue.Append(chunks.front());
        for (const QByteArray& chunk : chunks)
            a->queue.Append(chunk);
        QVERIFY(!SpoolWantsDrop(*spool));
        spool->AwaitWrite();
        QVERIFY(spool->DiskBytes() > 0);
        closes->Set(false);
        reader.reset();
        a.reset();
        b.reset();
        spool.reset();
        QVERIFY(!closes->Overdue());
        QVERIFY(closes->WaitPassing());
        closes->Set(true);
    }

    // A spool file that cannot be made for a while (no descriptor left)
    // fails that spill alone: once files can be made again, a station that
    // falls behind is spooled whole.
    void aFileThatCannotBeMadeFailsOnlyThatSpill()
    {
        TSpool spool(kLimits, Directory());
        Station first(spool), second(spool);
        rlimit before{};
        ::getrlimit(RLIMIT_NOFILE, &before);
        {
            // The lowest free descriptor as the limit: no open succeeds.
            const int lowestFree = ::dup(0);
            ::close(lowestFree);
            const rlimit none{rlim_t(lowestFree), before.rlim_max};
            QVERIFY(::setrlimit(RLIMIT_NOFILE, &none) == 0);
            const auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &before); });
            for (const QByteArray& chunk : Chunks(kLimits.memoryBytes * 2, 4000, 6))
                first.Append(chunk);
            QVERIFY(SpoolWantsDrop(spool));
            QCOMPARE(spool.Pressure().bound, TSpoolBound::Memory);
            QCOMPARE(spool.DiskBytes(), qint64(0));
            first.queue.Clear();
        }
        const QList<QByteArray> chunks = Chunks(kLimits.diskBytes / 2, 4000, 7);
        for (const QByteArray& chunk : chunks)
            second.Append(chunk);
        QVERIFY(!SpoolWantsDrop(spool));
        QVERIFY(spool.DiskBytes() > 0);
        QCOMPARE(second.Drain(), Joined(chunks));
    }

private:
    QByteArray Directory() const { return (dir->path() + "/spool").toLocal8Bit(); }
    std::unique_ptr<QTemporaryDir> dir;
};

QTEST_APPLESS_MAIN(TestSpool)
#include "test_spool.moc"
