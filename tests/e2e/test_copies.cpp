// Another copy of the program on the same machine: one with no window,
// started while the port is taken, ends with a failure status (nobody could
// press Start) instead of running deaf; two copies started from one folder
// and closed at the same instant both save the list and exit, and the file
// holds one of their lists whole.

#include "ProgramUnderTest.h"
#include "StopProcess.h"

#include <QtTest>

#include <csignal>
#include <unistd.h>

namespace {

// The program in a network namespace of its own, so that two copies can
// both listen on 7322; exec'd, so that its pid stays the program's.
QStringList Unshare()
{
    return ::geteuid() == 0 ? QStringList{"unshare", "--net"} : QStringList{"unshare", "--map-root-user", "--net"};
}
QStringList InANetworkOfItsOwn(const QString& exe)
{
    return Unshare() + QStringList{"sh", "-c", "ip link set lo up && exec \"$0\"", exe};
}

// The program has started its server; its journal says so on standard
// error (the namespace's TCP table is not the test's to read).
bool WaitServerListening(const ProgramUnderTest& program)
{
    return WaitFor([&] { return program.Output().contains("Server listening on port 7322"); }, 20000);
}

} // namespace

class CopiesTest : public QObject {
    Q_OBJECT

private slots:
    void withoutWindowAndPortTakenEndsWithFailureStatus()
    {
        ProgramUnderTest program;
        QProcess holder;
        QVERIFY(ProgramUnderTest::HoldPort(holder));
        QVERIFY(program.Start("offscreen"));
        QCOMPARE(program.WaitExit(), 75);
        const QByteArray output = program.Output();
        QVERIFY2(output.contains("(10048)"), output.constData());
        QVERIFY2(output.contains("TALVEX_Log_Server: the server is not listening, and with no window nobody can "
                                 "start it: exiting with status 75\n"),
                 output.constData());
        StopProcess(holder);
    }

    // Each round the two copies hold different lists: the first read the
    // file before it was rewritten for the second.
    void twoCopiesClosedAtOnceBothSave()
    {
        const QByteArray firstList = "127.0.0.2\r\n";
        const QByteArray secondList = "127.0.0.3\r\n127.0.0.4\r\n";
        if (QProcess::execute(Unshare().first(), Unshare().mid(1) + QStringList{"true"}) != 0)
            QSKIP("no network namespace can be made here: two copies need one each to both listen");
        for (int round = 0; round < 10; ++round) {
            ProgramUnderTest first;
            ProgramUnderTest second;
            first.WriteClientNames(firstList);
            QVERIFY(first.Start("offscreen", {}, InANetworkOfItsOwn(first.ExePath()), false));
            QVERIFY2(WaitServerListening(first), first.Output().constData());
            first.WriteClientNames(secondList);
            QVERIFY(second.Start("offscreen", {}, InANetworkOfItsOwn(first.ExePath()), false));
            QVERIFY2(WaitServerListening(second), second.Output().constData());

            first.Signal(SIGTERM);
            second.Signal(SIGTERM);
            QVERIFY2(first.WaitExit() == 0, qPrintable(first.EndState() + "\n" + first.Output()));
            QVERIFY2(second.WaitExit() == 0, qPrintable(second.EndState() + "\n" + second.Output()));
            const QByteArray saved = first.ClientNames();
            QVERIFY2(saved == firstList || saved == secondList, saved.constData());
        }
    }
};

QTEST_GUILESS_MAIN(CopiesTest)
#include "test_copies.moc"
