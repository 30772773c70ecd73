// The lines the built program writes for the journal, with standard error a
// pipe as under the user service: a connect, a relay summary, a disconnect
// and a reset, each naming the station; a storm of resets held to a rate
// with every line left out counted; and none of the toolkit's noise.

#include "ProgramUnderTest.h"
#include "platform/journal/Journal.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>

namespace {

// Standard error through a pipe into the output file, the program exec'd
// so that it keeps the pid the test watches.
const QStringList kThroughAPipe{"bash", "-c", "exec \"$@\" 2> >(exec cat >&2)", "bash"};

// The number a line of the form "... (N more lines ... left out)" counts.
qint64 LeftOut(const QList<QByteArray>& lines)
{
    static const QRegularExpression count("^\\((\\d+) more lines of connections and errors left out\\)$");
    qint64 total = 0;
    for (const QByteArray& line : lines)
        total += count.match(QString::fromLatin1(line)).captured(1).toLongLong();
    return total;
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

private slots:
    void init()
    {
        program = std::make_unique<ProgramUnderTest>();
        program->WriteClientNames("127.0.0.2\r\n127.0.0.3\r\n");
        QVERIFY(program->Start("offscreen", {}, kThroughAPipe));
        QVERIFY(program->WaitListening());
        QVERIFY(WaitLine("Server listening on port 7322"));
    }
    void cleanup() { program.reset(); }

    void eventsNameTheirStation()
    {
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

        program->Signal(SIGTERM);
        QCOMPARE(program->WaitExit(), 0);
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

    // Resets by the dozen: a few lines a second, and what is left out counted.
    void stormIsHeldToARate()
    {
        constexpr int kStations = 60;
        QElapsedTimer storm;
        storm.start();
        for (int i = 1; i <= kStations; ++i) {
            const QByteArray address = "127.0.1." + QByteArray::number(i);
            auto station = program->Accepted(address.constData());
            QVERIFY(station);
            station->Reset();
        }
        // Each: its connect, its error, and the error report.
        constexpr int kLines = 3 * kStations;
        const auto written = [&] {
            qint64 count = 0;
            for (const QByteArray& line : Lines())
                count += line.startsWith("127.0.1.") || line.contains("Asynchronous socket error");
            return count;
        };
        QVERIFY2(WaitFor([&] { return written() + LeftOut(Lines()) == kLines; }, 30000),
                 qPrintable(QString::number(written() + LeftOut(Lines()))));
        // Within the rate over however long the storm took here.
        const double seconds = storm.elapsed() / 1000.0;
        using platform::TJournal;
        QVERIFY2(written() <= TJournal::kBurstLines + TJournal::kLinesPerSecond * seconds, qPrintable(QString("%1 lines in %2 s").arg(written()).arg(seconds)));
        QVERIFY(LeftOut(Lines()) > 0);
        program->Signal(SIGTERM);
        QCOMPARE(program->WaitExit(), 0);
    }
};

QTEST_GUILESS_MAIN(JournalTest)
#include "test_journal.moc"
