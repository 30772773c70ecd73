// The spool's writer on a real file: a job shared among several threads
// lands byte for byte at its offset, and a write that fails part way counts
// only the bytes before the first gap, whichever thread met the failure and
// however the later shares fared.

#include "platform/sockets/spool/SpoolDirectory.h"
#include "platform/sockets/spool/SpoolFile.h"
#include "platform/sockets/spool/SpoolWriter.h"

#include "TestBytes.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/uio.h>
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

// A spool file on which every write fails from `failAt` on, with EIO, as a
// bad block would: shares before it and after it are written.
class FailingFile : public TSpoolFile {
public:
    FailingFile(int fd, qint64 failAt) : TSpoolFile(fd), failAt_(failAt) {}
    qint64 WriteAt(const iovec* buffers, int count, qint64 offset) override
    {
        qint64 total = 0;
        for (int i = 0; i < count; ++i)
            total += qint64(buffers[i].iov_len);
        if (offset + total <= failAt_ || offset > failAt_)
            return TSpoolFile::WriteAt(buffers, count, offset);
        // Up to the bad place, then the error.
        std::vector<iovec> head;
        qint64 left = failAt_ - offset;
        for (int i = 0; i < count && left > 0; ++i) {
            head.push_back({buffers[i].iov_base, size_t(std::min<qint64>(qint64(buffers[i].iov_len), left))});
            left -= qint64(head.back().iov_len);
        }
        const qint64 written = TSpoolFile::WriteAt(head.data(), int(head.size()), offset);
        errno = EIO;
        return written;
    }

private:
    qint64 failAt_;
};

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
        QTest::addColumn<qint64>("badPlace");  // 0: none; writes from there fail, later shares do not
        QTest::addColumn<qint64>("expected");  // bytes written from the offset
        const qint64 total = Joined(UnevenChunks(kBytes)).size();
        QTest::addRow("every byte") << qint64(0) << qint64(0) << total;
        QTest::addRow("file size limit in the second share") << kOffset + total * 3 / 8 << qint64(0) << total * 3 / 8;
        QTest::addRow("file size limit in the last share") << kOffset + total - 1000 << qint64(0) << total - 1000;
        QTest::addRow("a bad place in the second share, later shares written")
            << qint64(0) << kOffset + total * 3 / 8 << total * 3 / 8;
    }
    void sharedJobLandsInPlace()
    {
        QFETCH(qint64, fileLimit);
        QFETCH(qint64, badPlace);
        QFETCH(qint64, expected);
        QTemporaryDir dir;
        const std::unique_ptr<TSpoolDirectory> directory = TSpoolDirectory::Open(dir.path().toLocal8Bit());
        QVERIFY(directory);
        std::unique_ptr<TSpoolFile> file = TSpoolFile::Create(*directory);
        QVERIFY(file);
        if (badPlace > 0)
            file = std::make_unique<FailingFile>(::dup(file->Descriptor()), badPlace);
        // Writes past the limit fail with EFBIG (the signal would end the test).
        rlimit before{};
        ::getrlimit(RLIMIT_FSIZE, &before);
        const auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_FSIZE, &before); });
        if (fileLimit > 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{rlim_t(fileLimit), before.rlim_max};
            QVERIFY(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
        }

        TSpoolWriter writer([] {}, {kThreads, {}, {}, {}});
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
        // Past a bad place the later shares' bytes are there too; past a
        // size limit there is nothing.
        QCOMPARE(ReadBack(*file, kOffset, badPlace > 0 ? expected : joined.size()), joined.left(expected));
        QVERIFY(!writer.Busy());
    }

private:
    static constexpr qint64 kBytes = 6 << 20; // several shares of a thread each
};

QTEST_APPLESS_MAIN(TestSpoolWriter)
#include "test_spool_writer.moc"
