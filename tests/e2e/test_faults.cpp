// The real program under faults of its peers and its process: every byte
// reaches every working station exactly once and in order, and afterwards
// a new station is still accepted and relayed to.

#include "Peer.h"
#include "ProgramUnderTest.h"
#include "TestBytes.h"
#include "platform/sockets/SocketListener.h"

#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/tcp.h>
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

// Every byte and-ed with `mask` and or-ed with `set`.
QByteArray Masked(QByteArray bytes, char mask, char set)
{
    for (char& byte : bytes)
        byte = char((byte & mask) | set);
    return bytes;
}

// The bytes of 0x80 and above, in order.
QByteArray HighBytes(const QByteArray& bytes)
{
    QByteArray high;
    for (const char byte : bytes)
        if (static_cast<unsigned char>(byte) >= 0x80)
            high += byte;
    return high;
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
        auto [a, b, c, sender] = StartWithPeers({"127.0.0.2", "127.0.0.3", "127.0.0.4", kSenderAddress});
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
        QVERIFY(WaitFor(reported, 20000));
        // Told at once, by a reset: its socket shows it while the bytes it
        // holds are still unread, so nothing had to drain first.
        QElapsedTimer sinceReport;
        sinceReport.start();
        QVERIFY(WaitFor([&] { return stalled->ShowsError(); }, 20000));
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
        // Warned of before: the station behind, and the spool filling; the
        // error report's copy names the station.
        const QByteArray output = program->Output();
        const qsizetype dropAt = output.indexOf("127.0.0.4 - dropped, ");
        static const QRegularExpression behindLine(
            "^127\\.0\\.0\\.4 - falling behind: more than 8 MiB waiting for it for \\d+ s; "
            "\\d+ bytes waiting for it \\(\\d+ in memory, \\d+ on disk\\)$",
            QRegularExpression::MultilineOption);
        const QRegularExpressionMatch behind = behindLine.match(QString::fromLatin1(output));
        QVERIFY2(behind.hasMatch() && behind.capturedStart() < dropAt, output.left(4000).constData());
        QCOMPARE(output.count("127.0.0.4 - falling behind"), 1);
        for (const char* level : {"half", "nine tenths"}) {
            const qsizetype at = output.indexOf(QByteArray("bytes, past ") + level + " of the spool's bound (1024 MiB)");
            QVERIFY2(at >= 0 && at < dropAt, level);
        }
        QVERIFY(output.contains("TALVEX_Log_Server: 127.0.0.4 - Windows socket error: "));
        program->ExpectStillRelaying(*sender, "127.0.0.3");

        program->Signal(SIGTERM);
        QCOMPARE(program->WaitExit(), 0);
        QCOMPARE(program->SpoolEntries(), QStringList());
    }

    // Tiny writes to many stations that never read: the chunks' records
    // fill memory while their bytes are few, and the drop says so, with
    // the bound and its figure, not that the spool is full.
    void recordsBoundDropSaysWhichBound()
    {
        constexpr int kStations = 20;
        QByteArray names;
        for (int i = 0; i < kStations; ++i)
            names += "127.0.7." + QByteArray::number(i + 1) + "\r\n";
        program->WriteClientNames(names);
        auto [sender] = StartWithPeers({kSenderAddress});
        QVERIFY(sender);
        std::vector<std::unique_ptr<Peer>> stations;
        for (int i = 0; i < kStations; ++i) {
            stations.push_back(program->Accepted(("127.0.7." + QByteArray::number(i + 1)).constData()));
            QVERIFY(stations.back());
            stations.back()->reading = false;
        }
        const int on = 1;
        ::setsockopt(sender->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const auto dropped = [&] { return program->Output().contains(" - dropped, "); };
        QDeadlineTimer deadline(120000);
        for (qint64 i = 0; !deadline.hasExpired() && !(i % 4096 == 0 && dropped()); ++i) {
            pollfd writable{sender->fd(), POLLOUT, 0};
            if (::poll(&writable, 1, 100) == 1)
                ::send(sender->fd(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        QVERIFY(WaitFor(dropped, 20000));
        static const QRegularExpression dropLine(
            "^127\\.0\\.7\\.\\d+ - dropped, the records of what waits for the stations fill memory \\(32 MiB\\); "
            "received 0 bytes from it, sent \\d+ bytes to it, \\d+ bytes waiting for it let go$",
            QRegularExpression::MultilineOption);
        const QByteArray output = program->Output();
        QVERIFY2(dropLine.match(QString::fromLatin1(output)).hasMatch(), output.right(3000).constData());
        QVERIFY(!output.contains("the spool is full"));
    }

    // At SIGTERM a station that still has bytes waiting is cut as a dropped
    // one is, by a reset, and the journal names it with what it got and
    // what was let go; the station that has had everything sees the
    // orderly end of its stream.
    void terminationResetsOnlyAStationWithBytesWaiting()
    {
        auto [reader, stalled, sender] = StartWithStalledStation();
        QVERIFY(reader && stalled && sender);
        constexpr qsizetype kBlocks = 16;
        QCOMPARE(RelayStream(*sender, *reader, kBlocks, 4), kBlocks);
        program->Signal(SIGTERM);
        QCOMPARE(program->WaitExit(), 0);
        stalled->reading = true;
        QVERIFY(Peer::PumpUntil({stalled.get(), reader.get()},
                                [&] { return stalled->closedByServer() && reader->closedByServer(); }));
        QVERIFY(stalled->resetByServer());
        QVERIFY(!reader->resetByServer());
        ExpectStreamPrefix(stalled->received, 4);
        static const QRegularExpression cutLine(
            "^127\\.0\\.0\\.4 - cut at the stop; received 0 bytes from it, sent (\\d+) bytes to it, "
            "(\\d+) bytes waiting for it let go$",
            QRegularExpression::MultilineOption);
        const QByteArray output = program->Output();
        const QRegularExpressionMatch cut = cutLine.match(QString::fromLatin1(output));
        QVERIFY2(cut.hasMatch(), output.right(2000).constData());
        QCOMPARE(cut.captured(1).toLongLong() + cut.captured(2).toLongLong(), kBlocks * kMiB);
        QVERIFY(cut.captured(1).toLongLong() >= stalled->received.size());
        QVERIFY(cut.captured(2).toLongLong() > 0);
        QVERIFY(!output.contains("127.0.0.2 - cut"));
        QVERIFY(output.indexOf("127.0.0.4 - cut") < output.indexOf("Server stopped"));
    }

    // Many stations that stop reading while a stream passes: what they wait
    // for is in the spool, and the kernel's send buffer of each stays within
    // its bound, so the machine's TCP memory does not grow with them; once
    // they read again, each gets the whole stream.
    void pausedStationsKeepSendBuffersBounded()
    {
        constexpr int kPaused = 10;
        const auto pausedAddress = [](int i) { return "127.0.6." + QByteArray::number(i + 1); };
        QByteArray names = "127.0.0.2\r\n";
        for (int i = 0; i < kPaused; ++i)
            names += pausedAddress(i) + "\r\n";
        program->WriteClientNames(names);
        auto [reader, sender] = StartWithPeers({"127.0.0.2", kSenderAddress});
        QVERIFY(reader && sender);
        std::vector<std::unique_ptr<Peer>> paused;
        QList<Peer*> pausedPeers;
        for (int i = 0; i < kPaused; ++i) {
            paused.push_back(program->Accepted(pausedAddress(i).constData()));
            QVERIFY(paused.back());
            paused.back()->reading = false;
            pausedPeers << paused.back().get();
        }
        constexpr qsizetype kBlocks = 16;
        QCOMPARE(RelayStream(*sender, *reader, kBlocks, 8), kBlocks);

        const in_addr pausedNet = loopback::Ipv4("127.0.6.0", 0).sin_addr;
        unsigned long largest = 0;
        int counted = 0;
        for (const loopback::TcpSocketRow& row : program->OwnSockets()) {
            if ((row.remote.s_addr & htonl(0xFFFFFF00)) == pausedNet.s_addr) {
                largest = std::max(largest, row.sendQueue);
                ++counted;
            }
        }
        QCOMPARE(counted, kPaused);
        qInfo("largest send queue of a paused station: %lu KiB", largest / 1024);
        // The kernel checks the bound before it takes a write, not after: a
        // queue may pass it by what one send adds (64 KiB on loopback).
        // Unbounded, a queue here holds 4 MiB.
        constexpr unsigned long kOneSendOver = 64 * 1024;
        QVERIFY2(largest <= platform::kUnsentBytes + kOneSendOver, qPrintable(QString::number(largest)));

        for (Peer* p : pausedPeers)
            p->reading = true;
        QVERIFY(Peer::PumpUntil(pausedPeers, [&] {
            return std::all_of(pausedPeers.begin(), pausedPeers.end(), [](Peer* p) {
                return p->received.size() >= kBlocks * kMiB || p->closedByServer();
            });
        }));
        for (Peer* p : pausedPeers) {
            QCOMPARE(p->received.size(), kBlocks * kMiB);
            ExpectStreamPrefix(p->received, 8);
        }
    }

    // With no spool to be had (the cache directory is a file), the program
    // says so once, and a station that stops reading is dropped once what
    // waits in memory passes its bound; the reader gets everything.
    void withoutSpoolStationIsDroppedAtTheMemoryBound()
    {
        const QString notADirectory = program->ConfigDir() + "/cache";
        ProgramUnderTest::WriteFile(notADirectory, "a file");
        auto [reader, sender] = StartWithPeers({"127.0.0.2", kSenderAddress}, {"env", "XDG_CACHE_HOME=" + notADirectory});
        QVERIFY(reader && sender);
        for (const char* address : {"127.0.0.4", "127.0.0.3"}) {
            auto stalled = program->Accepted(address);
            QVERIFY(stalled);
            stalled->reading = false;
            const auto dropped = [&] { return program->Output().count("(10055), on API 'send'"); };
            const qsizetype before = dropped();
            // Not before the memory bound's worth has gone out (the kernel
            // now holds little of it for the stalled station).
            QVERIFY(RelayStream(*sender, *reader, 96, 4, [&](qsizetype i) { return i >= 24 && dropped() > before; }) >= 32);
            QVERIFY(WaitFor([&] { return dropped() > before; }, 20000));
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
        auto [reader, sender] = StartWithPeers({"127.0.0.2", kSenderAddress});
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

    // Stations that send and then reset while a flood is relayed to them
    // (a workstation program that exits with bytes unread): the relay's next
    // send to such a station fails, often before its last writes were read,
    // and every byte of them still reaches the reader. The flood's bytes
    // are below 0x80, the stations' above, so the reader tells them apart.
    void stationThatSendsAndResetsHasEveryByteRelayed()
    {
        auto [reader, flood] = StartWithPeers({"127.0.0.2", kSenderAddress});
        QVERIFY(reader && flood);
        QByteArray expected, got;
        const auto pump = [&](QList<Peer*> peers, const std::function<bool()>& done, int timeoutMs = 60000) {
            peers << reader.get() << flood.get();
            return Peer::PumpUntil(peers, [&] {
                if (flood->Sent())
                    flood->Queue(Masked(RandomBytes(1000, 11), 0x7F, 0));
                got += HighBytes(reader->received);
                reader->received.clear();
                return done();
            }, timeoutMs);
        };
        for (int round = 0; round < 40; ++round) {
            auto station = program->Accepted("127.0.0.3");
            QVERIFY(station);
            station->reading = false;
            QVERIFY(pump({station.get()}, [&] { return station->Unread() > 0; }));
            const QByteArray last = Masked(RandomBytes(50000, quint32(round)), char(0xFF), char(0x80));
            station->Queue(last);
            expected += last;
            QVERIFY(pump({station.get()}, [&] { return station->Sent(); }));
            station->Close(); // bytes unread: a reset
            pump({}, [&] { return got.size() >= expected.size(); }, 10000);
            QCOMPARE(got.size(), expected.size());
        }
        QVERIFY(got == expected);
    }

    void halfClosedAndVanishedPeers()
    {
        auto [reader, halfClosed, sender] = StartWithPeers({"127.0.0.2", "127.0.0.3", kSenderAddress});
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
            return WaitFor([&] { return program->OpenSockets() == count; }, 60000);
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

    // Started with the usual soft limit of 1024 descriptors below a higher
    // hard one, the program takes the hard one: each workstation needs one.
    void descriptorLimitRaisedToTheHardLimit()
    {
        QVERIFY(program->Start("offscreen", {}, {"prlimit", "--nofile=1024:4096", "--"}));
        QVERIFY(program->WaitListening());
        const QByteArray limits = ProgramUnderTest::ReadFile(QString("/proc/%1/limits").arg(program->Pid()));
        QVERIFY2(QRegularExpression("Max open files +4096 +4096").match(QString::fromLatin1(limits)).hasMatch(),
                 limits.constData());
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
        const bool atLimit = WaitFor([&] { return program->OpenDescriptors() >= 40; }, 30000);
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
        auto [first, second, sender] = StartWithPeers({"127.0.0.2", "127.0.0.3", kSenderAddress}, {}, [&] { ::close(writeEnd); });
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
        auto [a, sender] = StartWithPeers({"127.0.0.2", kSenderAddress});
        QVERIFY(a && sender);
        const QByteArray payload = RandomBytes(16 << 20, 5);
        sender->Queue(payload);
        QVERIFY(Peer::PumpUntil({a.get(), sender.get()},
                                [&] { return a->received.size() >= payload.size() / 8; }));
        program->Signal(SIGTERM);
        QVERIFY(Peer::PumpUntil({a.get(), sender.get()}, [&] { return a->closedByServer(); }));
        QCOMPARE(program->WaitExit(), 0);
        QCOMPARE(a->received, payload.left(a->received.size()));
        // Cut, by a reset and named, only if bytes still waited for it.
        QCOMPARE(a->resetByServer(), program->Output().contains("127.0.0.2 - cut at the stop; "));
        QCOMPARE(program->ClientNames(), QByteArray("127.0.0.2\r\n127.0.0.3\r\n"));
    }

private:
    // The program started, with a reader (.2), a station that does not
    // read until the test says so (.4) and a sender; null where one was
    // not accepted.
    std::array<std::unique_ptr<Peer>, 3> StartWithStalledStation()
    {
        auto peers = StartWithPeers({"127.0.0.2", "127.0.0.4", kSenderAddress});
        if (peers[1])
            peers[1]->reading = false;
        return peers;
    }

    // The program started (through `wrapper`, if any; `started` runs once
    // it has) and listening, with a peer accepted from each address in
    // turn; null from the first that was not.
    template <size_t N>
    std::array<std::unique_ptr<Peer>, N> StartWithPeers(const char* const (&addresses)[N], const QStringList& wrapper = {},
                                                        const std::function<void()>& started = {})
    {
        const bool running = program->Start("offscreen", {}, wrapper);
        if (started)
            started();
        std::array<std::unique_ptr<Peer>, N> peers;
        if (!running || !program->WaitListening())
            return peers;
        for (size_t i = 0; i < N && (i == 0 || peers[i - 1]); ++i)
            peers[i] = program->Accepted(addresses[i]);
        return peers;
    }

    std::unique_ptr<ProgramUnderTest> program;
};

QTEST_GUILESS_MAIN(FaultTest)
#include "test_faults.moc"
