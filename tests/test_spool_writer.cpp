// The spool's writer on a real file: a job shared among several threads
// lands byte for byte at its offset, and a write that fails part way counts
// only the bytes before the first gap, whichever thread met the failure.

#include "platform/sockets/spool/SpoolFile.h"
#include "platform/sockets/spool/SpoolWriter.h"

#include "TestBytes.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#include <list>
#include <vector>

using namespace platform;

namespace {

constexpr int kThreads = 4;
constexpr qint64 kOffset = 12345; // not on a page boundary

// Chunks of uneven sizes, up to 256 KiB, about `bytes` in all.
std::vector<QByteArray> UnevenChunks(qint64 bytes)
{
    std::vector<QByteArray> chunks;
    const QByteArray source = RandomBytes(256 << 10, 7);
    for (qint64 size = 1, total = 0; total < bytes; size = size * 7 % 262139 + 1) {
        chunks.push_back(source.left(size));
        total += size;
    }
    return chunks;
}

QByteArray Joined(const std::vector<QByteArray>& chunks)
{
    QByteArray joined;
    for (const QByteArray& chunk : chunks)
        joined += chunk;
    return joined;
}

QByteArray ReadBack(const TSpoolFile& file, qint64 offset, qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    const ssize_t n = ::pread(file.Descriptor(), bytes.data(), size_t(size), offset);
    bytes.resize(qMax<ssize_t>(n, 0));
    return bytes;
}

} // namespace

class TestSpoolWriter : public QObject {
    Q_OBJECT
private slots:
    void sharedJobLandsInPlace_data()
    {
        QTest::addColumn<qint64>("fileLimit"); // 0: none
        QTest::addColumn<qint64>("expected");  // bytes written from the offset
        const qint64 total = Joined(UnevenChunks(kBytes)).size();
        QTest::addRow("every byte") << qint64(0) << total;
        QTest::addRow("file size limit in the second share") << kOffset + total * 3 / 8 << total * 3 / 8;
        QTest::addRow("file size limit in the last share") << kOffset + total - 1000 << total - 1000;
    }
    void sharedJobLandsInPlace()
    {
        QFETCH(qint64, fileLimit);
        QFETCH(qint64, expected);
        QTemporaryDir dir;
        const std::unique_ptr<TSpoolFile> file = TSpoolFile::Create(dir.path().toLocal8Bit());
        QVERIFY(file);
        // Writes past the limit fail with EFBIG (the signal would end the test).
        rlimit before{};
        ::getrlimit(RLIMIT_FSIZE, &before);
        const auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_FSIZE, &before); });
        if (fileLimit > 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{rlim_t(fileLimit), before.rlim_max};
            QVERIFY(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
        }

        TSpoolWriter writer([] {}, {kThreads, {}, {}});
        const std::vector<QByteArray> chunks = UnevenChunks(kBytes);
        std::list<TSpoolChunk> records(chunks.begin(), chunks.end());
        std::vector<TSpoolChunk*> held;
        for (TSpoolChunk& record : records)
            held.push_back(&record);
        writer.Start({file.get(), kOffset, held});
        const std::optional<TSpoolWriteJob> job = writer.Take(true);
        QVERIFY(job);
        QCOMPARE(job->written, expected);
        const QByteArray joined = Joined(chunks);
        QCOMPARE(ReadBack(*file, kOffset, joined.size()), joined.left(expected));
        QVERIFY(!writer.Busy());
    }

private:
    static constexpr qint64 kBytes = 6 << 20; // several shares of a thread each
};

QTEST_APPLESS_MAIN(TestSpoolWriter)
#include "test_spool_writer.moc"
