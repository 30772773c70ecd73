// The lines the built program writes for the journal, with standard error a
// pipe as under the user service: a connect, a relay summary, a disconnect
// and a reset, each naming the station; a whole network's start in full; a
// storm of resets held to a rate with every line left out counted and every
// error box's text kept; time stamps except on journald's stream; the
// journal at a terminal only when asked; and a standard error nobody reads,
// which must hold no relaying and no end.

#include "ProgramUnderTest.h"
#include "platform/journal/Journal.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Standard error through a pipe into the output file, the program exec'd
// so that it keeps the pid the test watches.
const QStringList kThroughAPipe{"bash", "-c", "exec \"$@\" 2> >(exec cat >&2)", "bash"};
// The same, with JOURNAL_STREAM naming that pipe, as journald's service
// manager names its stream.
const QStringList kThroughJournaldsPipe{
    "bash", "-c", "exec 2> >(exec cat >&2); JOURNAL_STREAM=$(stat -L -c %d:%i /dev/stderr) exec \"$@\"", "bash"};
// Standard error `path`, a pipe or terminal the test holds.
QStringList StandardErrorTo(const QString& path)
{
    return {"bash", "-c", "exec \"$@\" 2>" + path, "bash"};
}

const QRegularExpression kCountLine("^\\((\\d+) more lines of connections and errors left out\\)$");

// The number lines of the form "(N more lines ... left out)" count.
qint64 LeftOut(const QList<QByteArray>& lines)
{
    qint64 total = 0;
    for (const QByteArray& line : lines)
        total += kCountLine.match(QString::fromLatin1(line)).captured(1).toLongLong();
    return total;
}

struct StampedLine {
    qint64 msecs; // since the epoch, as the line's stamp says
    QByteArray text;
};

// The journal's lines with the time their stamp gives; lines without one
// left out.
QList<StampedLine> Stamped(const QByteArray& output)
{
    QList<StampedLine> lines;
    for (const QByteArray& line : output.split('\n')) {
        const QRegularExpressionMatch stamp = ProgramUnderTest::JournalStamp().match(QString::fromLatin1(line));
        if (!stamp.hasMatch())
            continue;
        const QDateTime at = QDateTime::fromString(stamp.captured().trimmed(), Qt::ISODateWithMs);
        lines.push_back({at.isValid() ? at.toMSecsSinceEpoch() : -1, line.mid(stamp.capturedLength())});
    }
    return lines;
}

// A pipe whose read end the test holds and does not read: the pipe as small
// as the kernel makes one, its write end for the program by its /proc name.
class UnreadPipe {
public:
    UnreadPipe()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        read_ = ends[0];
        write_ = ends[1];
        ::fcntl(write_, F_SETPIPE_SZ, 4096);
        capacity_ = ::fcntl(write_, F_GETPIPE_SZ);
        ::fcntl(read_, F_SETFL, O_NONBLOCK);
    }
    ~UnreadPipe()
    {
        ::close(read_);
        ::close(write_);
    }
    QString WriteEnd() const { return QString("/proc/%1/fd/%2").arg(::getpid()).arg(write_); }
    // No line the program writes fits any more.
    bool Full() const
    {
        int queued = 0;
        return ::ioctl(read_, FIONREAD, &queued) == 0 && queued > capacity_ - 256;
    }
    // Everything the pipe holds now.
    QByteArray Drain()
    {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(read_, buffer, sizeof buffer)) > 0)
            read_bytes_.append(buffer, n);
        return read_bytes_;
    }

private:
    int read_ = -1;
    int write_ = -1;
    int capacity_ = 0;
    QByteArray read_bytes_;
};

// Stations first to first + count - 1 from 127.0.<1 + i / 250>.<1 + i % 250>,
// connecting at once; once accepted, they reset.
bool ConnectAndReset(const ProgramUnderTest& program, int first, int count = 1)
{
    std::vector<std::unique_ptr<Peer>> stations;
    for (int i = first; i < first + count; ++i) {
        const QByteArray address =
            "127.0." + QByteArray::number(1 + i / 250) + '.' + QByteArray::number(1 + i % 250);
        stations.push_back(std::make_unique<Peer>(address.constData(), false));
    }
    // Every one accepted, the program's sockets looked at once a pass: a
    // storm as fast as the program takes it.
    QSet<QPair<quint32, quint16>> waiting;
    for (const auto& station : stations) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (station->fd() < 0 || ::getsockname(station->fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
            return false;
        waiting.insert({local.sin_addr.s_addr, ntohs(local.sin_port)});
    }
    const bool accepted = WaitFor([&] {
        qsizetype found = 0;
        for (const loopback::TcpSocketRow& row : program.OwnSockets())
            found += row.localPort == ProgramUnderTest::kRelayPort &&
                     waiting.contains({row.remote.s_addr, row.remotePort});
        return found == waiting.size();
    }, 20000);
    for (const auto& station : stations)
        station->Reset();
    return accepted;
}

} // namespace

class JournalTest : public QObject {
    Q_OBJECT
    std::unique_ptr<ProgramUnderTest> program;

    QList<QByteArray> Lines() const { return program->Output().split('\n'); }
    bool WaitLine(const QByteArray& line) const
    {
        return WaitFor([&] { return Lines().contains(line); }, 20000);
    }
    void Start(const QStringList& wrapper, const QStringList& arguments = {},
               const QProcessEnvironment& environment = {})
    {
        QStringList command = wrapper;
        command << program->ExePath() << arguments;
        QProcessEnvironment chosen = environment.isEmpty() ? program->Environment("offscreen", {}) : environment;
        QVERIFY(program->StartCommand(command, chosen));
        QVERIFY(program->WaitListening());
    }
    void StartThroughAPipe()
    {
        Start(kThroughAPipe);
        QVERIFY(WaitLine("Server listening on port 7322"));
    }
    void Stop()
    {
        program->Signal(SIGTERM);
        QCOMPARE(program->WaitExit(), 0);
    }

    // A network of 40 stations starting within a second, and going: no
    // storm, every line written.
    void NetworkStartsInFull()
    {
        constexpr int kStations = 40;
        const qint64 leftOutBefore = LeftOut(Lines());
        std::vector<std::unique_ptr<Peer>> stations;
        for (int i = 1; i <= kStations; ++i)
            stations.push_back(std::make_unique<Peer>(("127.0.200." + QByteArray::number(i)).constData(), false));
        for (const auto& station : stations)
            QVERIFY(program->WaitAccepted(station->fd()));
        const auto count = [&](const QByteArray& what) {
            const QList<QByteArray> lines = Lines();
            return std::count_if(lines.begin(), lines.end(), [&](const QByteArray& line) {
                return line.startsWith("127.0.200.") && line.contains(what);
            });
        };
        QVERIFY2(WaitFor([&] { return count(" - connected") == kStations; }, 20000),
                 program->Output().right(3000).constData());
        stations.clear();
        QVERIFY2(WaitFor([&] { return count(" - disconnected; ") == kStations; }, 20000),
                 program->Output().right(3000).constData());
        QCOMPARE(LeftOut(Lines()), leftOutBefore);
    }

private slots:
    void init()
    {
        program = std::make_unique<ProgramUnderTest>();
        program->WriteClientNames("127.0.0.2\r\n127.0.0.3\r\n");
    }
    void cleanup() { program.reset(); }

    void eventsNameTheirStation()
    {
        StartThroughAPipe();
        auto reader = program->Accepted("127.0.0.2");
        auto sender = program->Accepted("127.0.0.10");
        QVERIFY(reader && sender);
        QVERIFY(WaitLine("127.0.0.2 - connected"));
        QVERIFY(WaitLine("127.0.0.10 - connected"));
        const QByteArray payload = RandomBytes(100000, 21);
        QVERIFY(Peer::Relay(*sender, {reader.get()}, payload));
        auto resetting = program->Accepted("127.0.0.3");
        QVERIFY(resetting);
        QVERIFY(Peer::Relay(*resetting, {reader.get()}, "abc"));
        resetting->Reset();
        QVERIFY(WaitLine("127.0.0.3 - error 10054 (Connection reset by peer) on its close; received 3 bytes "
                         "from it, sent 0 bytes to it"));
        reader->Close();
        QVERIFY(WaitLine("127.0.0.2 - disconnected; received 0 bytes from it, sent 100003 bytes to it"));
        // The error box the reset brings, drawn offscreen, adds no noise;
        // its copy here names the station.
        QVERIFY(WaitLine("TALVEX_Log_Server: 127.0.0.3 - Asynchronous socket error 10054."));

        Stop();
        const QList<QByteArray> lines = Lines();
        // The minute's summary comes with the stop, before its line.
        static const QRegularExpression summaryLine("^Relayed \\d+ chunks, 100003 bytes; stations sent to: 1; "
                                                    "waiting for stations: 0 bytes in memory, 0 bytes on disk$");
        qsizetype summary = -1;
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (summaryLine.match(QString::fromLatin1(lines[i])).hasMatch())
                summary = i;
        QVERIFY2(summary >= 0, program->Output().constData());
        QCOMPARE(lines.indexOf("Server stopped"), summary + 1);
        QVERIFY(!program->Output().contains("propagateSizeHints"));
        QVERIFY(!program->Output().contains("delivered")); // no line per delivery
    }

    void networkStartIsWrittenInFull()
    {
        StartThroughAPipe();
        NetworkStartsInFull();
        Stop();
    }

    // Resets by the hundred: every loss and error box's text kept, the rest
    // held to the rate once a storm is on, with the count within that rate and
    // everything left out counted. Judged by the program's own time stamps,
    // so that a slower storm (fewer lines a second) passes as well.
    void stormIsHeldToARate()
    {
        StartThroughAPipe();
        // The listed stations stop reading with bytes on their way: their
        // resets in the storm let go what waits for them.
        auto losing = program->Accepted("127.0.0.2");
        auto alsoLosing = program->Accepted("127.0.0.3");
        auto sender = program->Accepted("127.0.0.10");
        QVERIFY(losing && alsoLosing && sender);
        losing->reading = alsoLosing->reading = false;
        sender->Queue(RandomBytes(3000000, 8));
        QVERIFY(Peer::PumpUntil({sender.get()}, [&] { return sender->Sent(); }, 20000));
        // A storm of some seconds, its losses amid it.
        constexpr int kAtOnce = 150;
        int stations = 0;
        bool churning = true;
        bool lossesCut = false;
        const auto counts = [&] {
            const QList<QByteArray> lines = Lines();
            return std::count_if(lines.begin(), lines.end(), [](const QByteArray& line) {
                return kCountLine.match(QString::fromLatin1(line)).hasMatch();
            });
        };
        QVERIFY(WaitFor([&] {
            churning = ConnectAndReset(*program, stations, kAtOnce);
            stations += kAtOnce;
            if (!lossesCut && counts() >= 2) {
                losing->Reset();
                alsoLosing->Reset();
                lossesCut = true;
            }
            return !churning || counts() >= 5;
        }, 60000));
        QVERIFY(churning && lossesCut);
        for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
            const QRegularExpression loss(QString("^%1 - error 10054 .* bytes waiting for it let go$").arg(address),
                                          QRegularExpression::MultilineOption);
            QVERIFY2(WaitFor([&] { return loss.match(QString::fromLatin1(program->Output())).hasMatch(); }, 20000),
                     address);
        }
        // Each: its connect and its error, which may be folded; the error
        // report, which never is.
        const auto foldable = [](const QByteArray& text) {
            return text.startsWith("127.0.") && !text.startsWith("127.0.0.");
        };
        const auto written = [&] {
            const QList<QByteArray> lines = Lines();
            return std::count_if(lines.begin(), lines.end(), foldable);
        };
        QVERIFY2(WaitFor([&] { return written() + LeftOut(Lines()) == 2 * stations; }, 30000),
                 qPrintable(QString::number(written() + LeftOut(Lines()))));
        const QRegularExpression report("^TALVEX_Log_Server: 127\\.0\\.[0-9.]+ - Asynchronous socket error 10054\\.$",
                                        QRegularExpression::MultilineOption);
        QCOMPARE(QString::fromLatin1(program->Output()).count(report), stations + 2);

        using platform::TJournal;
        const QList<StampedLine> lines = Stamped(program->StampedOutput());
        QList<qint64> countsAt; // when each count line went out
        QList<qint64> events; // likewise the foldable lines
        for (const StampedLine& line : lines) {
            QVERIFY(line.msecs >= 0);
            if (kCountLine.match(QString::fromLatin1(line.text)).hasMatch())
                countsAt << line.msecs;
            else if (foldable(line.text))
                events << line.msecs;
        }
        // No second holds more than a storm's start and its rate.
        for (qsizetype first = 0, last = 0; last < events.size(); ++last) {
            while (events[last] - events[first] >= 1000)
                ++first;
            QVERIFY2(last - first + 1 <= TJournal::kStormLines + 2 * TJournal::kLinesPerSecond + 2,
                     qPrintable(QString("%1 lines within a second").arg(last - first + 1)));
        }
        // The count a second apart at least, and from the first count on
        // the storm's lines within the rate, the counts included (one line
        // more for the share the rate may hold in hand).
        qsizetype stormLines = 0;
        for (qsizetype i = 1; i < countsAt.size(); ++i) {
            const qint64 apart = countsAt[i] - countsAt[i - 1];
            QVERIFY2(apart >= 990, qPrintable(QString("counts %1 ms apart").arg(apart)));
            const auto between = std::count_if(events.begin(), events.end(), [&](qint64 at) {
                return at > countsAt[i - 1] && at <= countsAt[i];
            });
            QVERIFY2(between + 1 <= TJournal::kLinesPerSecond * apart / 1000.0 + 1,
                     qPrintable(QString("%1 lines and a count in %2 ms").arg(between).arg(apart)));
            stormLines += between + 1;
        }
        if (countsAt.size() > 1) {
            const double seconds = (countsAt.last() - countsAt.first()) / 1000.0;
            QVERIFY2(stormLines <= TJournal::kLinesPerSecond * seconds + 1,
                     qPrintable(QString("%1 lines in %2 s").arg(stormLines).arg(seconds)));
        }
        // A storm ends with a quiet second: the next network start is
        // written in full again.
        QThread::sleep(3);
        NetworkStartsInFull();
        Stop();
    }

    void stampedExceptOnJournald_data()
    {
        QTest::addColumn<QStringList>("wrapper");
        QTest::addColumn<QByteArray>("journalStream");
        QTest::addColumn<bool>("stamped");
        QTest::newRow("a pipe") << kThroughAPipe << QByteArray() << true;
        QTest::newRow("another stream named") << kThroughAPipe << QByteArray("1:1") << true;
        QTest::newRow("journald's stream") << kThroughJournaldsPipe << QByteArray() << false;
    }
    void stampedExceptOnJournald()
    {
        QFETCH(QStringList, wrapper);
        QFETCH(QByteArray, journalStream);
        QFETCH(bool, stamped);
        QProcessEnvironment environment = program->Environment("offscreen", {});
        environment.remove("JOURNAL_STREAM");
        if (!journalStream.isEmpty())
            environment.insert("JOURNAL_STREAM", journalStream);
        // Five and a half hours east, with no time zone files needed.
        environment.insert("TZ", "TEST-5:30");
        Start(wrapper, {}, environment);
        auto station = program->Accepted("127.0.0.2");
        QVERIFY(station);
        QVERIFY(WaitLine("127.0.0.2 - connected"));
        Stop();
        const QList<QByteArray> raw = program->StampedOutput().split('\n');
        const QList<StampedLine> lines = Stamped(program->StampedOutput());
        if (!stamped) {
            QVERIFY(lines.isEmpty());
            QVERIFY(raw.contains("127.0.0.2 - connected"));
            return;
        }
        // Every line the program wrote, and the time it was written.
        QCOMPARE(lines.size(), raw.size() - 1);
        for (const StampedLine& line : lines)
            QVERIFY2(qAbs(line.msecs - QDateTime::currentMSecsSinceEpoch()) < 3600 * 1000, line.text.constData());
        QVERIFY(program->StampedOutput().contains("+05:30 127.0.0.2 - connected\n"));
    }

    // At a terminal the window's log says it all, unless --journal asks.
    void journalAtATerminalWhenAsked_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("written");
        QTest::newRow("by default") << QStringList() << false;
        QTest::newRow("--journal") << QStringList{"--journal"} << true;
    }
    void journalAtATerminalWhenAsked()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, written);
        int terminal = -1;
        int side = -1;
        QVERIFY(::openpty(&terminal, &side, nullptr, nullptr, nullptr) == 0);
        ::fcntl(terminal, F_SETFL, O_NONBLOCK);
        QByteArray shown;
        const auto read = [&] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(terminal, buffer, sizeof buffer)) > 0)
                shown.append(buffer, n);
            return shown;
        };
        Start(StandardErrorTo(QString::fromLatin1(::ttyname(side))), arguments);
        auto station = program->Accepted("127.0.0.2");
        QVERIFY(station);
        if (written)
            QVERIFY(WaitFor([&] { return read().contains(" 127.0.0.2 - connected\r\n"); }, 20000));
        Stop();
        read();
        ::close(side);
        ::close(terminal);
        QCOMPARE(shown.contains("Server listening on port 7322"), written);
        QCOMPARE(shown.contains("127.0.0.2 - connected"), written);
    }

    void helpListsTheJournalOption()
    {
        QProcess help;
        help.start(qEnvironmentVariable("TALVEX_TEST_BINARY_DIR") + "/TALVEX_server", {"--help"});
        QVERIFY(help.waitForFinished(20000));
        QVERIFY(help.readAllStandardOutput().contains("  --journal "));
    }

    // Standard error a pipe nobody reads, filled by a churn: the relay
    // still relays, and a SIGTERM still ends the program.
    void unreadStandardErrorHoldsNothing()
    {
        UnreadPipe pipe;
        Start(StandardErrorTo(pipe.WriteEnd()));
        int churned = 0;
        QVERIFY(WaitFor([&] { return pipe.Full() || !ConnectAndReset(*program, churned++); }, 60000));
        QVERIFY(pipe.Full());
        // Lines wait behind the full pipe, and still the relay takes more.
        QVERIFY(ConnectAndReset(*program, churned, 100));
        auto reader = program->Accepted("127.0.0.2");
        auto sender = program->Accepted("127.0.0.3");
        QVERIFY(reader && sender);
        QVERIFY(Peer::Relay(*sender, {reader.get()}, RandomBytes(100000, 5), 20000));
        program->Signal(SIGTERM);
        QCOMPARE(program->WaitExit(10000), 0);
    }

    // More lines than the queue holds while nobody reads: once standard
    // error takes lines again, their count.
    void linesLostToAnUnreadStandardErrorAreCounted()
    {
        UnreadPipe pipe;
        Start(StandardErrorTo(pipe.WriteEnd()));
        // Each reset brings its error report's line, which is never folded:
        // these are more than the queue holds.
        const int resets = int(platform::TJournalWriter::kQueueBytes / 50);
        for (int i = 0; i < resets; i += 100)
            QVERIFY(ConnectAndReset(*program, i, 100));
        static const QRegularExpression lost("\\((\\d+) more lines lost: standard error was not read in time\\)\n");
        QRegularExpressionMatch count;
        QVERIFY(WaitFor([&] {
            count = lost.match(QString::fromLatin1(pipe.Drain()));
            return count.hasMatch();
        }, 30000));
        QVERIFY(count.captured(1).toLongLong() > 0);
        Stop();
    }
};

QTEST_GUILESS_MAIN(JournalTest)
#include "test_journal.moc"
