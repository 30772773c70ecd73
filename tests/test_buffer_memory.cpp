// Memory kept for output queues: once chunks of the bound's worth have been
// held for a stalled station and let go, holding them again takes no fresh
// pages from the kernel.

#include "platform/sockets/BufferMemory.h"
#include "platform/sockets/ServerSocket.h"

#include <QByteArray>
#include <QtTest>

#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace platform;

namespace {

long MinorFaults()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Page faults while `bytes` of received chunks are held at once and then let go.
long FaultsWhileBuffering(qsizetype bytes)
{
    const long before = MinorFaults();
    std::vector<QByteArray> chunks;
    for (qsizetype held = 0; held < bytes; held += kMaxReceiveChunkBytes)
        chunks.emplace_back(kMaxReceiveChunkBytes, 'x');
    return MinorFaults() - before;
}

} // namespace

class TestBufferMemory : public QObject {
    Q_OBJECT
private slots:
    void bufferingAgainTakesNoFreshPages()
    {
#ifdef __SANITIZE_ADDRESS__
        QSKIP("AddressSanitizer has an allocator of its own");
#endif
        const long pages = kSpoolLimits.memoryBytes / ::sysconf(_SC_PAGESIZE);
        KeepBufferMemory(static_cast<size_t>(kMaxReceiveChunkBytes), static_cast<size_t>(kSpoolLimits.memoryBytes));
        FaultsWhileBuffering(kSpoolLimits.memoryBytes);
        for (int pass = 1; pass <= 2; ++pass) {
            const long faults = FaultsWhileBuffering(kSpoolLimits.memoryBytes);
            QVERIFY2(faults < pages / 16, qPrintable(QString("pass %1 after the first: %2 page faults for %3 pages")
                                                         .arg(pass).arg(faults).arg(pages)));
        }
    }
};

QTEST_APPLESS_MAIN(TestBufferMemory)
#include "test_buffer_memory.moc"
