// The real program under faults of its peers and its process: every byte
// reaches every working station exactly once and in order, and afterwards
// a new station is still accepted and relayed to.

#include "Peer.h"
#include "ProgramUnderTest.h"
#include "TestBytes.h"

#include <QRegularExpression>
#include <QtTest>

#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const char* const kSenderAddress = "127.0.0.10"; // relayed from, never to

constexpr qsizetype kMiB = 1 << 20;

// Mebibyte `index` of a long stream: made again for each check, so that a
// stream of a gigabyte need not be held by the test.
QByteArray StreamBlock(qsizetype index, quint32 seed)
{
    return RandomBytes(kMiB, seed * 65536 + quint32(index));
}

// Relays `blocks` mebibytes of the stream from `sender`, one at a time, to
// `reader` (which keeps up) and to whoever else is listed but not reading;
// each block must reach the reader exactly. Stops early once `stop` holds;
// returns the blocks relayed.
qsizetype RelayStream(Peer& sender, Peer& reader, qsizetype blocks, quint32 seed,
                      const std::function<bool(qsizetype)>& stop = {})
{
    qsizetype i = 0;
    for (; i < blocks && !(stop && stop(i)); ++i) {
        const QByteArray block = StreamBlock(i, seed);
        if (!Peer::Relay(sender, {&reader}, block) || reader.received != block) {
            qWarning("block %lld did not reach the reader whole", qint64(i));
            return -1;
        }
        reader.received.clear();
    }
    return i;
}

// What `station` received is exactly the first blocks of the stream, the
// last of them possibly in part.
void ExpectStreamPrefix(const QByteArray& received, quint32 seed)
{
    for (qsizetype at = 0; at < received.size(); at += kMiB) {
        const QByteArray block = StreamBlock(at / kMiB, seed);
        QVERIFY2(received.mid(at, kMiB) == block.left(received.size() - at),
                 qPrintable(QString("block %1").arg(at / kMiB)));
    }
}

// Reads fd until what it gave contains `wanted`; false at its end or after 20 s.
bool ReadUntil(int fd, const QByteArray& wanted)
{
    QByteArray read;
    QDeadlineTimer deadline(20000);
    while (!read.contains(wanted)) {
        pollfd readable{fd, POLLIN, 0};
        if (deadline.hasExpired() || ::poll(&readable, 1, 100) < 0)
            return false;
        char buffer[4096];
        const ssize_t count = readable.revents ? ::read(fd, buffer, sizeof buffer) : -1;
        if (count == 0)
            return false;
        if (count > 0)
            read.append(buffer, count);
    }
    return true;
}

} // namespace

class FaultTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        program = std::make_unique<ProgramUnderTest>();
        program->WriteClientNames(kThreeStations);
    }
    void cleanup() { program.reset(); }

    void stationResetInTheMiddleOfARelay()
    {
        QVERIFY(program->Start());
        QVERIFY(program->WaitListening());
        auto a = program->Accepted("127.0.0.2");
        auto b = program->Accepted("127.0.0.3");
        auto c = program->Accepted("127.0.0.4");
        auto sender = program->Accepted(kSenderAddress);
        QVERIFY(a && b && c && sender);

        const QByteArray payload = RandomBytes(8 << 20, 1);
        sender->Queue(payload);
        QVERIFY(Peer::PumpUntil({a.get(), b.get(), c.get(), sender.get()},
                                [&] { return b->received.size() >= payload.size() / 4; }));
        b->Reset();
        QVERIFY(Peer::PumpUntil({a.get(), c.get(), sender.get()}, [&] {
            return a->received.size() >= payload.size() && c->received.size() >= payload.size();
        }));
        QCOMPARE(a->received, payload);
        QCOMPARE(c->received, payload);
        program->ExpectStillRelaying(*sender, "127.0.0.3");
    }

    // A station that stops reading while 192 MiB pass gets all of it when
    // it reads again; meanwhile the bytes wait in spool files that have no
    // name, so nothing is left behind even by a kill.
    void stationThatStopsReadingGetsEverythingLater()
    {
        auto [reader, stalled, sender] = StartWithStalledStation();
        QVERIFY(reader && stalled && sender);

        constexpr qsizetype kBlocks = 192;
        QCOMPARE(RelayStream(*sender, *reader, kBlocks, 2), kBlocks);
        QVERIFY(program->OpenSpoolFiles() > 0);
        QCOMPARE(program->SpoolEntries(), QStringList());
        qInfo("stalled station %lld MiB behind: program RSS %lld KiB", qint64(kBlocks), program->RssKiB());

        stalled->reading = true;
        QVERIFY(Peer::PumpUntil({stalled.get()}, [&] {
            return stalled->received.size() >= kBlocks * kMiB || stalled->closedByServer();
        }));
        QCOMPARE(stalled->received.size(), kBlocks * kMiB);
        ExpectStreamPrefix(stalled->received, 2);
        program->ExpectStillRelaying(*sender, "127.0.0.3");

        program->Signal(SIGKILL);
        QCOMPARE(program->WaitExit(), -1);
        QCOMPARE(program->SpoolEntries(), QStringList());
    }

    // A station that never reads while more than the spool's bound passes
    // is dropped, alone, with an exact prefix of its stream and the error
    // reported; the reader beside it gets everything.
    void stationThatNeverReadsIsDroppedAtTheSpoolBound()
    {
        auto [reader, stalled, sender] = StartWithStalledStation();
        QVERIFY(reader && stalled && sender);

        // 32 MiB in memory and 1 GiB on disk, then a margin.
        constexpr qsizetype kBlocks = 32 + 1024 + 64;
        const auto reported = [&] { return program->Output().contains("(10055), on API 'send'"); };
        const qsizetype relayed =
            RelayStream(*sender, *reader, kBlocks, 3, [&](qsizetype i) { return i % 64 == 0 && reported(); });
        QVERIFY2(relayed > 1024, qPrintable(QString("dropped after %1 MiB").arg(relayed)));
        QVERIFY(ProgramUnderTest::WaitFor(reported, 20000));
        // Told at once, by a reset: its socket shows it while the bytes it
        // holds are still unread, so nothing had to drain first.
        QElapsedTimer sinceReport;
        sinceReport.start();
        QVERIFY(ProgramUnderTest::WaitFor([&] { return stalled->ShowsError(); }, 20000));
        qInfo("reset seen %lld ms after the error line", sinceReport.elapsed());
        QVERIFY(stalled->Unread() > 0);
        // What it is given is what its socket held: a prefix of its stream;
        // then the reset, and a send of its own fails.
        stalled->reading = true;
        QVERIFY(Peer::PumpUntil({stalled.get()}, [&] { return stalled->closedByServer(); }));
        QVERIFY(stalled->resetByServer());
        QVERIFY(stalled->SendFails());
        QVERIFY(stalled->received.size() < relayed * kMiB);
        ExpectStreamPrefix(stalled->received, 3);
        // The journal names it, why it went and how far it got: at least
        // what reached it (the reset drops what its socket still held).
        static const QRegularExpression dropLine(
            "^127\\.0\\.0\\.4 - dropped, the spool is full \\(1024 MiB\\); received 0 bytes from it, "
            "sent (\\d+) bytes to it, (\\d+) bytes waiting for it let go$",
            QRegularExpression::MultilineOption);
        const QRegularExpressionMatch drop = dropLine.match(QString::fromLatin1(program->Output()));
        QVERIFY2(drop.hasMatch(), program->Output().right(2000).constData());
        QVERIFY(drop.captured(1).toLongLong() >= stalled->received.size());
        QVERIFY(drop.captured(2).toLongLong() > 0);
        program->ExpectStillRelaying(*sender, "127.0.0.3");

        program->Signal(SIGTERM);
        QCOMPARE(program->WaitExit(), 0);
        QCOMPARE(program->SpoolEntries(), QStringList());
    }

    // With no spool to be had (the cache directory is a file), the program
    // says so once, and a station that stops reading is dropped once what
    // waits in memory passes its bound; the reader gets everything.
    void withoutSpoolStationIsDroppedAtTheMemoryBound()
    {
        const QString notADirectory = program->ConfigDir() + "/cache";
        ProgramUnderTest::WriteFile(notADirectory, "a file");
        QVERIFY(program->Start("offscreen", {}, {"env", "XDG_CACHE_HOME=" + notADirectory}));
        QVERIFY(program->WaitListening());
        auto reader = program->Accepted("127.0.0.2");
        auto sender = program->Accepted(kSenderAddress);
        QVERIFY(reader && sender);
        for (const char* address : {"127.0.0.4", "127.0.0.3"}) {
            auto stalled = program->Accepted(address);
            QVERIFY(stalled);
            stalled->reading = false;
            const auto dropped = [&] { return program->Output().count("(10055), on API 'send'"); };
            const qsizetype before = dropped();
            QVERIFY(RelayStream(*sender, *reader, 96, 4, [&](qsizetype i) { return i % 8 == 0 && dropped() > before; }) > 32);
            QVERIFY(ProgramUnderTest::WaitFor([&] { return dropped() > before; }, 20000));
            stalled->reading = true;
            QVERIFY(Peer::PumpUntil({stalled.get()}, [&] { return stalled->closedByServer(); }));
            QVERIFY(stalled->resetByServer());
            ExpectStreamPrefix(stalled->received, 4);
        }
        QCOMPARE(program->Output().count("Cannot keep a spool in " + notADirectory.toLocal8Bit() + "/TALVEX_server"), 1);
        program->ExpectStillRelaying(*sender, "127.0.0.3");
    }

    // One write far larger than what waits in memory, to a station that
    // reads as fast as it can.
    void burstFasterThanAReaderLosesNothing()
    {
        QVERIFY(program->Start());
        QVERIFY(program->WaitListening());
        auto reader = program->Accepted("127.0.0.2");
        auto sender = program->Accepted(kSenderAddress);
        QVERIFY(reader && sender);
        const QByteArray payload = RandomBytes(48 << 20, 6);
        sender->Queue(payload);
        Peer::PumpUntil({reader.get(), sender.get()}, [&] {
            return reader->received.size() >= payload.size() || reader->closedByServer();
        }, 120000);
        QVERIFY2(!reader->closedByServer(),
                 qPrintable(QString("dropped after %1 of %2 bytes").arg(reader->received.size()).arg(payload.size())));
        QCOMPARE(reader->received, payload);
    }

    // A station that reads, but more slowly than the sender writes, sets
    // nobody's pace: the flood reaches the fast reader whole, and the slow
    // one, whose share waits in the spool, gets every byte too.
    void slowReaderSetsNobodysPace()
    {
        auto [reader, slow, sender] = StartWithStalledStation();
        QVERIFY(reader && slow && sender);
        const QByteArray payload = RandomBytes(96 << 20, 7);
        sender->Queue(payload);
        QElapsedTimer sinceSlowRead;
        sinceSlowRead.start();
        QVERIFY(Peer::PumpUntil({reader.get(), sender.get()}, [&] {
            if (sinceSlowRead.hasExpired(20)) { // 64 KiB every 20 ms: about 3 MB/s
                slow->ReadAvailable(slow->received);
                sinceSlowRead.restart();
            }
            return reader->received.size() >= payload.size() || reader->closedByServer();
        }, 120000));
        QCOMPARE(reader->received, payload);

        slow->reading = true;
        QVERIFY(Peer::PumpUntil({slow.get()}, [&] {
            return slow->received.size() >= payload.size() || slow->closedByServer();
        }));
        QCOMPARE(slow->received, payload);
        program->ExpectStillRelaying(*sender, "127.0.0.3");
    }

    void halfClosedAndVanishedPeers()
    {
        QVERIFY(program->Start());
        QVERIFY(program->WaitListening());
        auto reader = program->Accepted("127.0.0.2");
        auto halfClosed = program->Accepted("127.0.0.3");
        auto sender = program->Accepted(kSenderAddress);
        QVERIFY(reader && halfClosed && sender);

        // A workstation that says it will send no more is let go in order.
        halfClosed->ShutdownWrite();
        QVERIFY(Peer::PumpUntil({halfClosed.get()}, [&] { return halfClosed->closedByServer(); }));
        QVERIFY(!halfClosed->resetByServer());

        // A workstation process that dies with bytes unread (its output is
        // never read, so it stops reading too): its host resets.
        QProcess crashing;
        crashing.start("ncat", {"-s", "127.0.0.4", "--recv-only", "127.0.0.1", "7322"});
        QVERIFY(crashing.waitForStarted());
        QVERIFY(program->WaitAcceptedFrom("127.0.0.4"));
        const QByteArray first = RandomBytes(2 << 20, 3);
        sender->Queue(first);
        QVERIFY(Peer::PumpUntil({reader.get(), sender.get()},
                                [&] { return reader->received.size() >= first.size() / 2; }));
        crashing.kill();
        crashing.waitForFinished();
        QVERIFY(Peer::PumpUntil({reader.get(), sender.get()},
                                [&] { return reader->received.size() >= first.size(); }));

        // A sender that half-closes right after its bytes still has them all relayed.
        auto lastWords = program->Accepted("127.0.0.11");
        QVERIFY(lastWords);
        const QByteArray last = RandomBytes(3 << 20, 4);
        lastWords->Queue(last);
        QVERIFY(Peer::PumpUntil({lastWords.get()}, [&] { return lastWords->Sent(); }));
        lastWords->ShutdownWrite();
        QVERIFY(Peer::PumpUntil({reader.get(), lastWords.get()},
                                [&] { return reader->received.size() >= first.size() + last.size(); }));
        QCOMPARE(reader->received, first + last);
        QVERIFY(Peer::PumpUntil({lastWords.get()}, [&] { return lastWords->closedByServer(); }));
        program->ExpectStillRelaying(*sender, "127.0.0.3");
    }

    void thousandConnectionsInABurst()
    {
        const auto address = [](int i) {
            return QByteArray("127.0.") + QByteArray::number(1 + i / 250) + "." + QByteArray::number(1 + i % 250);
        };
        QByteArray names = "127.0.0.3\r\n";  // the station of the check at the end
        for (int i = 0; i < 1000; ++i)
            names += address(i) + "\r\n";
        program->WriteClientNames(names);
        QVERIFY(program->Start());
        QVERIFY(program->WaitListening());
        // Counted once the event loop runs (a probe is accepted), and only
        // sockets: the toolkit's worker threads bring descriptors of their own.
        int baseline;
        {
            const std::unique_ptr<Peer> probe = program->Accepted("127.0.0.250");
            QVERIFY(probe);
            baseline = program->OpenSockets() - 1;
        }
        const auto socketsReach = [&](int count) {
            return ProgramUnderTest::WaitFor([&] { return program->OpenSockets() == count; }, 60000);
        };
        // All at once, none waiting for its handshake: a station the program
        // never accepted would stay connected on its side and get nothing.
        std::vector<std::unique_ptr<Peer>> burst;
        QList<Peer*> stations;
        for (int i = 0; i < 1000; ++i) {
            burst.push_back(std::make_unique<Peer>(address(i).constData(), false));
            QVERIFY2(burst.back()->fd() >= 0, address(i).constData());
            stations << burst.back().get();
        }
        QVERIFY2(socketsReach(baseline + 1000),
                 qPrintable(QString("%1 of 1000 accepted").arg(program->OpenSockets() - baseline)));
        auto sender = program->Accepted(kSenderAddress);
        QVERIFY(sender);
        QVERIFY(Peer::Relay(*sender, stations, "to every one of the burst"));

        for (int i = 0; i < 1000; ++i)
            i % 3 ? burst[size_t(i)]->Close() : burst[size_t(i)]->Reset();
        QVERIFY2(socketsReach(baseline + 1),
                 qPrintable(QString("%1 sockets, %2 at start").arg(program->OpenSockets()).arg(baseline)));
        program->ExpectStillRelaying(*sender, "127.0.0.3");
    }

    // With 64 descriptors and 100 clients knocking, the program waits without
    // spinning and takes clients again as soon as others leave.
    void descriptorLimitWithoutBusyLoop()
    {
        QVERIFY(program->Start("offscreen", {}, {"prlimit", "--nofile=64:64", "--"}));
        QVERIFY(program->WaitListening());
        std::vector<std::unique_ptr<Peer>> crowd;
        for (int i = 0; i < 100; ++i) {
            const QByteArray address = "127.0.5." + QByteArray::number(1 + i);
            crowd.push_back(std::make_unique<Peer>(address.constData(), false));
            // Give each its chance before the next knocks, so that the program
            // fills up rather than the listen backlog.
            pollfd connecting{crowd.back()->fd(), POLLOUT, 0};
            ::poll(&connecting, 1, 200);
        }
        // Filled up to the limit, less the few it keeps back for the toolkit
        // (which aborts without any).
        const bool atLimit = ProgramUnderTest::WaitFor([&] { return program->OpenDescriptors() >= 40; }, 30000);
        QVERIFY2(atLimit, qPrintable(QString::number(program->OpenDescriptors())));

        const qint64 ticksBefore = program->CpuTicks();
        QElapsedTimer wall;
        wall.start();
        QThread::sleep(3);
        const double cpuSeconds = double(program->CpuTicks() - ticksBefore) / double(::sysconf(_SC_CLK_TCK));
        const double wallSeconds = double(wall.elapsed()) / 1000.0;
        qInfo("at the limit: %.2f s CPU in %.2f s", cpuSeconds, wallSeconds);
        QVERIFY2(cpuSeconds < wallSeconds / 4, "the program spins while it cannot accept");

        crowd.clear();
        auto sender = program->Accepted(kSenderAddress);
        QVERIFY(sender);
        program->ExpectStillRelaying(*sender, "127.0.0.3");
    }

    // Standard error a pipe whose reader goes away, as with `2>&1 | less`
    // when less quits: the error reports that still go there fail, and the
    // program goes on relaying, and saves its list at the close.
    void standardErrorWithoutAReader()
    {
        program->WriteClientNames("127.0.0.4\n127.0.0.3\n127.0.0.2");
        int errorPipe[2];
        QCOMPARE(::pipe2(errorPipe, O_CLOEXEC), 0);
        const int writeEnd = errorPipe[1];
        program->process.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDERR_FILENO); });
        const bool started = program->Start();
        ::close(writeEnd);
        QVERIFY(started);
        QVERIFY(program->WaitListening());
        auto first = program->Accepted("127.0.0.2");
        auto second = program->Accepted("127.0.0.3");
        auto sender = program->Accepted(kSenderAddress);
        QVERIFY(first && second && sender);

        // The first reset's report reaches the reader; the second's finds none.
        first->Reset();
        const bool reported = ReadUntil(errorPipe[0], "Asynchronous socket error 10054");
        ::close(errorPipe[0]);
        QVERIFY(reported);
        second->Reset();
        program->ExpectStillRelaying(*sender, "127.0.0.4");

        program->Signal(SIGTERM);
        QCOMPARE(program->WaitExit(), 0);
        QCOMPARE(program->ClientNames(), QByteArray("127.0.0.2\r\n127.0.0.3\r\n127.0.0.4\r\n"));
    }

    void sigtermWhileRelayingSavesTheListAndExits()
    {
        program->WriteClientNames("127.0.0.3\n127.0.0.2");
        QVERIFY(program->Start());
        QVERIFY(program->WaitListening());
        auto a = program->Accepted("127.0.0.2");
        auto sender = program->Accepted(kSenderAddress);
        QVERIFY(a && sender);
        const QByteArray payload = RandomBytes(16 << 20, 5);
        sender->Queue(payload);
        QVERIFY(Peer::PumpUntil({a.get(), sender.get()},
                                [&] { return a->received.size() >= payload.size() / 8; }));
        program->Signal(SIGTERM);
        QVERIFY(Peer::PumpUntil({a.get(), sender.get()}, [&] { return a->closedByServer(); }));
        QVERIFY(!a->resetByServer());
        QCOMPARE(program->WaitExit(), 0);
        QCOMPARE(a->received, payload.left(a->received.size()));
        QCOMPARE(program->ClientNames(), QByteArray("127.0.0.2\r\n127.0.0.3\r\n"));
    }

private:
    // The program started, with a reader (.2), a station that does not
    // read until the test says so (.4) and a sender; null where one was
    // not accepted.
    struct ReaderStalledSender {
        std::unique_ptr<Peer> reader, stalled, sender;
    };
    ReaderStalledSender StartWithStalledStation()
    {
        if (!program->Start() || !program->WaitListening())
            return {};
        ReaderStalledSender peers{program->Accepted("127.0.0.2"), program->Accepted("127.0.0.4"),
                                  program->Accepted(kSenderAddress)};
        if (peers.stalled)
            peers.stalled->reading = false;
        return peers;
    }

    std::unique_ptr<ProgramUnderTest> program;
};

QTEST_GUILESS_MAIN(FaultTest)
#include "test_faults.moc"
