// The heap reserve for output queues: buffering the bound's worth of chunks
// for a stalled station takes no fresh pages from the kernel, the first
// time nor after the chunks have gone.

#include "platform/BufferMemory.h"
#include "platform/ServerSocket.h"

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
    void bufferingTheBoundTakesNoFreshPages()
    {
#ifdef __SANITIZE_ADDRESS__
        QSKIP("AddressSanitizer has an allocator of its own");
#endif
        const long pages = kMaxOutputQueueBytes / ::sysconf(_SC_PAGESIZE);
        ReserveBufferMemory(static_cast<size_t>(kMaxOutputQueueBytes));
        for (int pass = 0; pass < 2; ++pass) {
            const long faults = FaultsWhileBuffering(kMaxOutputQueueBytes);
            QVERIFY2(faults < pages / 16, qPrintable(QString("pass %1: %2 page faults for %3 pages")
                                                         .arg(pass).arg(faults).arg(pages)));
        }
    }
};

QTEST_APPLESS_MAIN(TestBufferMemory)
#include "test_buffer_memory.moc"
