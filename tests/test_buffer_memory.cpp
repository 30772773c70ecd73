// Memory kept for output queues: chunks of the bound's worth held for a
// stalled station take no fresh pages from the kernel, the first time nor
// after they were let go.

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
    void bufferingTakesNoFreshPages()
    {
#ifdef __SANITIZE_ADDRESS__
        QSKIP("AddressSanitizer has an allocator of its own");
#endif
        const long pages = kSpoolLimits.memoryBytes / ::sysconf(_SC_PAGESIZE);
        KeepBufferMemory(static_cast<size_t>(kMaxReceiveChunkBytes), static_cast<size_t>(kSpoolLimits.memoryBytes));
        for (int pass = 1; pass <= 3; ++pass) {
            const long faults = FaultsWhileBuffering(kSpoolLimits.memoryBytes);
            QVERIFY2(faults < pages / 16, qPrintable(QString("pass %1: %2 page faults for %3 pages")
                                                         .arg(pass).arg(faults).arg(pages)));
        }
    }
};

QTEST_APPLESS_MAIN(TestBufferMemory)
#include "test_buffer_memory.moc"
