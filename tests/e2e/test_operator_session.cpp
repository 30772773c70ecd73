// The built program in a real X window, driven as an operator drives it:
// clicks on the buttons and list rows at their places, the log copied out
// through the clipboard, error boxes found as windows, the close asked for
// through the window system, and the files it stores read back.

#include "Peer.h"
#include "ProgramUnderTest.h"
#include "TestBytes.h"
#include "XSession.h"

#include <QtTest>

#include <memory>
#include <unistd.h>

namespace {

// Window-relative centres, from the layout (no window manager, no frame).
const QPoint kInclude(174, 46), kIncludeAll(174, 78), kExclude(174, 110);
// Window-relative centres of the Start and Stop buttons and a point inside the log pane, where
// CopyText copies the log from.
const QPoint kStart(27, 328), kStop(59, 328), kLog(170, 260);
// List rows are 13 pixels apart from y 34, the active list at x 47 and the station list at x 234;
// row 2 of the station list is (234, 60).
QPoint ActiveRow(int row) { return {47, 34 + 13 * row}; }
QPoint StationRow(int row) { return {234, 34 + 13 * row}; }

} // namespace

// One X server serves every test in the class, while each test gets a fresh program with its own
// files, so a test's saved names or placement never reach the next.
class OperatorSessionTest : public QObject {
    Q_OBJECT

private slots:
    // If Xvfb fails here, every test fails with it rather than with a confusing click timeout.
    void initTestCase()
    {
        x = std::make_unique<XSession>();
        QVERIFY2(x->Ok(), "Xvfb did not start");
    }
    void init() { program = std::make_unique<ProgramUnderTest>(); }
    void cleanup() { program.reset(); }

    // One session in order: include the newest active station, include all and exclude one, stop,
    // start, relay, then close; each step depends on the list state the previous one left.
    void buttonsListsLogAndClose()
    {
        program->WriteClientNames("127.0.0.9\r\n");
        QVERIFY(program->Start("xcb", x->display));
        QVERIFY(program->WaitListening());
        // value(0) gives an empty id instead of failing when no window turns up, so the title
        // comparison below reports it.
        const QByteArray window = x->Windows(program->Pid(), 1).value(0);
        QCOMPARE(x->Title(window), QByteArray("TALVEX_Log_Server V.1.4"));

        auto a = std::make_unique<Peer>("127.0.0.2");
        QVERIFY(program->WaitAccepted(a->fd()));
        QProcess ncat;
        ncat.start("ncat", {"-s", "127.0.0.5", "127.0.0.1", "7322"});
        QVERIFY(ncat.waitForStarted());
        QVERIFY(program->WaitAcceptedFrom("127.0.0.5"));

        // Newest first: the ncat host on row 0.
        x->Click(window, ActiveRow(0).x(), ActiveRow(0).y());
        x->Click(window, kInclude.x(), kInclude.y());
        a->Queue("to the ncat station\n");
        QByteArray atNcat;
        // The Peer must be pumped while waiting, or its queued bytes never leave and ncat never
        // reads them.
        QVERIFY(WaitFor([&] {
            Peer::PollOnce({a.get()}, 5);
            ncat.waitForReadyRead(50);
            atNcat += ncat.readAllStandardOutput();
            return atNcat.size() >= 20;
        }, 20000));
        QCOMPARE(atNcat, QByteArray("to the ncat station\n"));

        x->Click(window, kIncludeAll.x(), kIncludeAll.y());
        // Sorted: 127.0.0.2, 127.0.0.5, 127.0.0.9; the last has no connection.
        x->Click(window, StationRow(2).x(), StationRow(2).y());
        x->Click(window, kExclude.x(), kExclude.y());
        ncat.write("from ncat\n");
        QVERIFY(ncat.waitForBytesWritten(10000));
        // "from ncat\n" is 10 bytes, so the pump stops as soon as the whole line has arrived.
        QVERIFY(Peer::PumpUntil({a.get()}, [&] { return a->received.size() >= 10; }, 20000));
        QCOMPARE(a->received, QByteArray("from ncat\n"));

        // The log is newest first, so its top line is the relay just done; the older connect lines
        // are looked for anywhere below it.
        const QByteArray log = LogOnceItStartsWith(window, "< a message is sent away a client: 127.0.0.2\n");
        QVERIFY2(log.startsWith("< a message is sent away a client: 127.0.0.2\n"), log.constData());
        for (const char* line : {"127.0.0.5 - connected", "127.0.0.2 - connection accepted",
                                 "< a message is sent away a client: 127.0.0.5"})
            QVERIFY2(log.contains(line), line);

        // Stop closes every connection: a sees the server's close, and ncat finishes once its own
        // input is closed too.
        x->Click(window, kStop.x(), kStop.y());
        QVERIFY(program->WaitNotListening());
        QVERIFY(Peer::PumpUntil({a.get()}, [&] { return a->closedByServer(); }));
        ncat.closeWriteChannel();
        QVERIFY(ncat.waitForFinished(20000));
        QVERIFY(LogOnceItStartsWith(window, "Server stopped\n").startsWith("Server stopped\n"));

        // A restart must listen again and relay a 70000-byte payload unchanged, which is more than
        // one small write.
        x->Click(window, kStart.x(), kStart.y());
        QVERIFY(program->WaitListening());
        auto b = std::make_unique<Peer>("127.0.0.5");
        auto sender = std::make_unique<Peer>("127.0.0.7");
        QVERIFY(program->WaitAccepted(b->fd()) && program->WaitAccepted(sender->fd()));
        const QByteArray payload = RandomBytes(70000, 7);
        QVERIFY(Peer::Relay(*sender, {b.get()}, payload));
        QCOMPARE(b->received, payload);

        // Closing through the window system saves the station list with CRLF endings and the
        // window placement file.
        QVERIFY(x->RequestClose(window));
        QCOMPARE(program->WaitExit(), 0);
        QCOMPARE(program->ClientNames(), QByteArray("127.0.0.2\r\n127.0.0.5\r\n"));
        const QByteArray placement = ProgramUnderTest::ReadFile(program->PlacementPath());
        for (const char* value : {"[TfmServer]", "NormPos=", "MessagePanel_Height=", "ShowCmd=1"})
            QVERIFY2(placement.contains(value), value);
    }

    // Only the program sets it here: there is no window manager to give a
    // default one.
    void windowHasTheProgramsIcon()
    {
        QVERIFY(program->Start("xcb", x->display));
        QVERIFY(program->WaitListening());
        const QByteArray window = x->Windows(program->Pid(), 1).value(0);
        // The 32-pixel icon is read as 32 * 32 ARGB words; index 16 * 32 + 16 is row 16, column
        // 16, the centre, and the top byte is alpha.
        const QList<quint32> icon = x->Icon(window, 32);
        QCOMPARE(icon.size(), 32 * 32);
        QCOMPARE(icon[16 * 32 + 16], 0xFFF0C040u);  // the hub at the centre of data/talvex-log-server.svg
        QCOMPARE(icon[0] >> 24, 0u);                // a rounded corner: transparent
        for (int size : {16, 48, 64})
            QVERIFY2(!x->Icon(window, size).isEmpty(), qPrintable(QString::number(size)));
        QVERIFY(x->RequestClose(window));
        QCOMPARE(program->WaitExit(), 0);
    }

    // The holder takes port 7322 first, so the bind fails at start and the program shows its main
    // window and an error box, the two windows waited for.
    void portInUseIsReportedInABoxAndStartWorksLater()
    {
        QProcess holder;
        QVERIFY(ProgramUnderTest::HoldPort(holder));
        QVERIFY(program->Start("xcb", x->display));
        const QList<QByteArray> windows = x->Windows(program->Pid(), 2);
        QCOMPARE(windows.size(), 2);
        const QByteArray box = BoxAmong(windows);
        const QByteArray window = box == windows[0] ? windows[1] : windows[0];
        QVERIFY(x->IsTransient(box) && !x->IsTransient(window));
        QCOMPARE(x->Title(window), QByteArray("TALVEX_Log_Server"));
        QCOMPARE(x->Title(box), QByteArray("TALVEX_Log_Server"));
        QVERIFY(program->Output().contains("TALVEX_Log_Server: Windows socket error: "));
        QVERIFY(program->Output().contains("(10048), on API 'bind'\n"));  // "'" takes no "." 

        // Return dismisses the box; the wait then asks for exactly one window, so the box must be
        // gone before the port is freed and Start is clicked.
        x->Keys(box, {"Return"});
        QVERIFY(WaitFor([&] { return x->Windows(program->Pid(), 1, 0).size() == 1; }, 10000));
        holder.kill();
        holder.waitForFinished();
        x->Click(window, kStart.x(), kStart.y());
        QVERIFY(program->WaitListening());
        QVERIFY(x->RequestClose(window));
        QCOMPARE(program->WaitExit(), 0);
    }

    // Stopping the service while nobody is there to answer a box.
    void sigtermWithAnErrorReportOnScreen()
    {
        // The names are written unsorted with bare LF; seeing them sorted with CRLF after SIGTERM
        // shows the list was saved even with the box still open.
        program->WriteClientNames("127.0.0.3\n127.0.0.2\n");
        QProcess holder;
        QVERIFY(ProgramUnderTest::HoldPort(holder));
        QVERIFY(program->Start("xcb", x->display));
        QCOMPARE(x->Windows(program->Pid(), 2).size(), 2);
        program->Signal(SIGTERM);
        QCOMPARE(program->WaitExit(), 0);
        QCOMPARE(program->ClientNames(), QByteArray("127.0.0.2\r\n127.0.0.3\r\n"));
    }

    // A save that cannot be made is reported, keeps the window, and leaves
    // the file as it was; once the cause is gone the next close saves.
    void saveOnAFullFileSystem()
    {
        if (::geteuid() != 0)
            QSKIP("needs root for a private tmpfs (unshare -m)");
        const QString dir = program->Dir() + "/full";
        QDir().mkpath(dir);
        // The tmpfs holds the executable copy plus 16 KiB, and dd fills what is left, so the save
        // cannot write; dd ends with a full-disk error, hence "|| true".
        const qint64 size = QFileInfo(program->ExePath()).size() + 16 * 1024;
        const QString script =
            "set -e; mount -t tmpfs -o size=" + QString::number(size) + " tmpfs \"$1\"; cp \"$2\" \"$1/\";"
            " printf '127.0.0.2\\r\\n' > \"$1/ClientNames.dat\";"
            " dd if=/dev/zero of=\"$1/fill\" bs=4096 2>/dev/null || true; exec \"$1/TALVEX_server\"";
        QVERIFY(program->Start("xcb", x->display,
                               {"unshare", "-m", "sh", "-c", script, "sh", dir, program->ExePath()}, false));
        QVERIFY(program->WaitListening());
        const QByteArray window = x->Windows(program->Pid(), 1).value(0);
        const QString pid = QString::number(program->Pid());
        // The tmpfs exists only in the program's mount namespace, so reads and removals there go
        // through nsenter with the program's pid.
        const auto inside = [&](const QStringList& command) {
            return x->Run("nsenter", QStringList{"-t", pid, "-m", "--"} + command);
        };
        // A failed save keeps the program up with a second window, the box, and leaves
        // ClientNames.dat byte for byte as written, with no new file beside it.
        QVERIFY(x->RequestClose(window));
        QCOMPARE(x->Windows(program->Pid(), 2).size(), 2);
        QCOMPARE(inside({"cat", dir + "/ClientNames.dat"}), QByteArray("127.0.0.2\r\n"));
        QCOMPARE(inside({"ls", "-A", dir}), QByteArray("ClientNames.dat\nTALVEX_server\nfill\n"));

        const QList<QByteArray> windows = x->Windows(program->Pid(), 2);
        const QByteArray box = BoxAmong(windows);
        QVERIFY(program->Output().contains("TALVEX_Log_Server: Stream write error.\n"));
        x->Keys(box, {"Return"});
        // Once the filler is removed there is room again, so the next close saves and exits with
        // 0.
        inside({"rm", dir + "/fill"});
        QVERIFY(x->RequestClose(window));
        QCOMPARE(program->WaitExit(), 0);
    }

    void saveIntoAReadOnlyDirectory()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to run the program as nobody (setpriv)");
        const QString dir = program->Dir();
        program->WriteClientNames("127.0.0.2\r\n");
        // The directory becomes read and execute only, and the config directory is given to uid
        // and gid 65534, the user the program runs as through setpriv, so only creating the list
        // file fails.
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                                       QFile::ReadOther | QFile::ExeOther);
        QVERIFY(::chown(program->ConfigDir().toLocal8Bit().constData(), 65534, 65534) == 0);
        QVERIFY(program->Start("xcb", x->display,
                               {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}));
        QVERIFY(program->WaitListening());
        const QByteArray window = x->Windows(program->Pid(), 1).value(0);
        // Each close attempt adds one more "Cannot create file" line, 1 then 2, and after the box
        // is dismissed the program keeps running.
        for (int attempt = 0; attempt < 2; ++attempt) {
            QVERIFY(x->RequestClose(window));
            const QList<QByteArray> windows = x->Windows(program->Pid(), 2);
            QCOMPARE(windows.size(), 2);
            const QByteArray box = BoxAmong(windows);
            QCOMPARE(program->Output().count("TALVEX_Log_Server: Cannot create file " +
                                             program->ClientNamesPath().toLocal8Bit() + ".\n"),
                     attempt + 1);
            x->Keys(box, {"Return"});
            QVERIFY(WaitFor([&] { return x->Windows(program->Pid(), 1, 0).size() == 1; }, 10000));
        }
        QVERIFY(program->Running());
        QCOMPARE(program->ClientNames(), QByteArray("127.0.0.2\r\n"));
        // Two entries before and after: the failed saves leave nothing behind in the directory.
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 2);
    }

    // The X server dies under the program: the list is saved as at a
    // close, and every station sees a reset, not the orderly end that would
    // make its cut stream look complete.
    void xServerGoneResetsTheStations()
    {
        // A private X server, because this test kills it and the shared one must stay up for the
        // others.
        XSession own;
        QVERIFY(own.Ok());
        // Unsorted and without a final line end; the save on losing the display writes them sorted
        // with CRLF.
        program->WriteClientNames("127.0.0.3\n127.0.0.2");
        QVERIFY(program->Start("xcb", own.display));
        QVERIFY(program->WaitListening());
        QCOMPARE(own.Windows(program->Pid(), 1).size(), 1);
        auto listed = program->Accepted("127.0.0.2");
        auto unlisted = program->Accepted("127.0.0.5");
        QVERIFY(listed && unlisted);
        // Losing the display must end the program with a nonzero status, after resetting both the
        // listed and the unlisted station.
        own.KillServer();
        QVERIFY(Peer::PumpUntil({listed.get(), unlisted.get()},
                                [&] { return listed->closedByServer() && unlisted->closedByServer(); }, 20000));
        QVERIFY(listed->resetByServer());
        QVERIFY(unlisted->resetByServer());
        QVERIFY(program->WaitExit() > 0);
        QCOMPARE(program->ClientNames(), QByteArray("127.0.0.2\r\n127.0.0.3\r\n"));
    }

private:
    // Of the program's two windows, the error box: the one transient for the other.
    QByteArray BoxAmong(const QList<QByteArray>& windows) const
    {
        // Of the two windows, the first is taken if it is transient; otherwise the second is taken
        // unchecked.
        return x->IsTransient(windows[0]) ? windows[0] : windows[1];
    }

    // The log as the operator copies it, looked at again until its top line
    // shows (it refreshes a few times a second) or ten seconds have passed.
    QByteArray LogOnceItStartsWith(const QByteArray& window, const QByteArray& top) const
    {
        QByteArray log;
        // The WaitFor result is ignored: the last copy is returned either way, so the caller can
        // print what the log did show.
        WaitFor([&] {
            log = x->CopyText(window, kLog.x(), kLog.y());
            return log.startsWith(top);
        }, 10000);
        return log;
    }

    std::unique_ptr<XSession> x;
    std::unique_ptr<ProgramUnderTest> program;
};

QTEST_GUILESS_MAIN(OperatorSessionTest)
#include "test_operator_session.moc"
