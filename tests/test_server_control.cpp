// Server control, connection tracking and the log, through the real window
// with real workstations on loopback.

#include "Station.h"
#include "TestBytes.h"
#include "WindowFixture.h"
#include "platform/journal/Journal.h"

#include <QTemporaryFile>

#include <memory>

namespace {

// Another program holding the relay port.
class PortHolder {
public:
    // Binds the wildcard address on 7322 and listens, so the window's own bind on that port fails
    // with address-in-use; if this cannot take the port first the whole run stops, since the test
    // would prove nothing.
    PortHolder()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;  // earlier tests leave connections in TIME_WAIT
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const sockaddr_in address = Ipv4("0.0.0.0", 7322);
        // Listening, not just binding, keeps the port taken on Linux even against a bind that also
        // sets SO_REUSEADDR.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 1) != 0)
            qFatal("cannot hold port 7322");
    }
    ~PortHolder() { Release(); }
    // Setting fd to -1 after closing lets the destructor run after an explicit Release without
    // closing the descriptor twice.
    void Release()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

private:
    // The holding socket, or -1 once released.
    int fd;
};

using Lines = QList<QByteArray>;

// The log is newest first, so this yields its `count` most recent lines, or fewer if the log is
// shorter.
Lines Top(TfmServer& form, int count)
{
    return WindowFixture::Log(form).mid(0, count);
}

} // namespace

class TestServerControl : public QObject {
    Q_OBJECT
    WindowFixture fixture;

private slots:
    void init() { fixture.Reset(); }
    void freshStart();
    void startOnPortInUse();
    void stopWithWorkstationsConnected();
    void stopCutsOnlyAStationWithBytesWaiting();
    void connectionEventOrder();
    void twoConnectionsFromOneAddress();
    void resetIsErrorThenDisconnect();
};

void TestServerControl::freshStart()
{
    TfmServer& form = fixture.OpenWindow();
    // Newest first with a trailing empty line, which is why the memo counts three lines.
    QCOMPARE(WindowFixture::Log(form), (Lines{"Listening on port 7322", "Server starting", ""}));
    QCOMPARE(form.MessageMemo->LineCount(), 3);
    QVERIFY(form.ServerSocket1->Active());
    QCOMPARE(form.ServerSocket1->Port(), 7322);
    QVERIFY(fixture.errors.isEmpty());
    // The test executable carries no version block.
    QCOMPARE(form.Caption(), QByteArray("TALVEX_Log_Server V.0"));
}

void TestServerControl::startOnPortInUse()
{
    // Created before the window opens, since opening it starts the server and the bind must
    // already collide.
    PortHolder holder;
    TfmServer& form = fixture.OpenWindow();
    QCOMPARE(fixture.errors.size(), 1);
    // 10048 is the code the error reports use for EADDRINUSE.
    QVERIFY2(fixture.errors[0].contains("(10048), on API 'bind'"), fixture.errors[0]);
    QVERIFY(fixture.errors[0].startsWith("Windows socket error: "));
    QCOMPARE(WindowFixture::Log(form), (Lines{"Server starting", ""}));
    QVERIFY(form.StartBtn->Enabled());
    QVERIFY(!form.StopBtn->Enabled());
    QCOMPARE(form.Caption(), QByteArray("TALVEX_Log_Server"));

    // Freed before the click, so the second start binds and the log gains its listening line on
    // top.
    holder.Release();
    QTest::mouseClick(form.StartBtn, Qt::LeftButton);
    QCOMPARE(Top(form, 2), (Lines{"Listening on port 7322", "Server starting"}));
    QVERIFY(form.ServerSocket1->Active());
    QVERIFY(!form.StartBtn->Enabled());
    QVERIFY(form.StopBtn->Enabled());
}

void TestServerControl::stopWithWorkstationsConnected()
{
    TfmServer& form = fixture.OpenWindow();
    Station a("127.0.0.2"), b("127.0.0.3");
    QTRY_COMPARE(form.RemoteHostMemo->ItemCount(), 2);
    // Waiting for the second station's last accept line makes sure both connections are fully
    // logged before the stop.
    QTRY_COMPARE(Top(form, 1), Lines{"127.0.0.3 - now can write to socket"});

    QTest::mouseClick(form.StopBtn, Qt::LeftButton);
    QCOMPARE(Top(form, 2), (Lines{"Server stopped", "127.0.0.3 - now can write to socket"}));
    QVERIFY(a.WaitClosed());
    QVERIFY(b.WaitClosed());
    // Gives any late close notifications a chance to reach the window; none may add a disconnect
    // line after the stop.
    for (int i = 0; i < 20; ++i)
        Station::Pump();
    QCOMPARE(Top(form, 1), Lines{"Server stopped"});  // no disconnect lines
    // The stop leaves the remote host list as it was, newest first.
    QCOMPARE(WindowFixture::Items(*form.RemoteHostMemo), (Lines{"127.0.0.3", "127.0.0.2"}));
    QVERIFY(form.StartBtn->Enabled());
    QVERIFY(!form.StopBtn->Enabled());

    // Start again at once: a reconnecting workstation goes above the old entries.
    QTest::mouseClick(form.StartBtn, Qt::LeftButton);
    QVERIFY(fixture.errors.isEmpty());
    Station again("127.0.0.4");
    QTRY_COMPARE(form.RemoteHostMemo->ItemCount(), 3);
    QCOMPARE(form.RemoteHostMemo->ItemText(0), QByteArray("127.0.0.4"));
}

// Stop cuts a station that still has bytes waiting as a drop does: by a
// reset, named in the journal with what it got and what was let go. The
// station that has had everything gets the orderly end of its stream.
void TestServerControl::stopCutsOnlyAStationWithBytesWaiting()
{
    QFile list(QString::fromLocal8Bit(WindowFixture::ClientNamesPath()));
    // Written before the window opens, listing the reader and the paused station but not the
    // sender.
    QVERIFY(list.open(QIODevice::WriteOnly) && list.write("127.0.0.2\r\n127.0.0.3\r\n") > 0);
    list.close();
    TfmServer& form = fixture.OpenWindow();
    Station reader("127.0.0.2");
    // Its 4096-byte receive buffer and no reads until the stop let the server's backlog for it
    // grow.
    LoopbackClient paused("127.0.0.3", {.receiveBuffer = 4096});
    Station sender("127.0.0.4");
    QTRY_COMPARE(form.RemoteHostMemo->ItemCount(), 3);
    // 4 MiB from seed 5; the reader must get all of it while the paused station falls behind.
    const QByteArray payload = RandomBytes(4 << 20, 5);
    QVERIFY(sender.Send(payload));
    QCOMPARE(reader.Receive(payload.size()), payload);
    // Finds the server's connection to the paused station by address and returns its waiting
    // backlog bytes, or 0 if it is not listed.
    const auto waitingForPaused = [&] {
        for (int i = 0; i < form.ServerSocket1->ConnectionCount(); ++i)
            if (form.ServerSocket1->ConnectionAt(i)->PeerAddress() == "127.0.0.3")
                return form.ServerSocket1->ConnectionAt(i)->Backlog().Waiting();
        return qint64(0);
    };
    QTRY_VERIFY(waitingForPaused() > 0);

    // The journal's lines, from standard error.
    QTemporaryFile journal;
    QVERIFY(journal.open());
    // Standard error points at the temporary file only around the Stop click, so just the journal
    // lines written by the stop land there; the saved descriptor puts it back.
    const int standardError = ::dup(2);
    ::dup2(journal.handle(), 2);
    QTest::mouseClick(form.StopBtn, Qt::LeftButton);
    ::dup2(standardError, 2);
    ::close(standardError);

    QByteArray got;
    QDeadlineTimer deadline(10000);
    // Drains what the paused station holds until the server's close shows or ten seconds pass.
    while (!paused.closedByServer() && !deadline.hasExpired())
        if (!paused.ReadAvailable(got))
            Station::Pump();
    QVERIFY(paused.resetByServer());
    QVERIFY(reader.WaitClosed());
    QVERIFY(!reader.resetByServer());
    // Whatever arrived before the reset is an exact prefix of the sender's bytes.
    QCOMPARE(got, payload.left(got.size()));
    if (!platform::TJournal::Instance().Mirroring())
        QSKIP("standard error is a terminal: the journal is not written");
    QVERIFY(journal.seek(0));
    const QByteArray lines = journal.readAll();
    // The paused station never sent anything, hence received 0 bytes from it.
    QVERIFY2(lines.contains("127.0.0.3 - cut at the stop; received 0 bytes from it, sent "), lines.constData());
    QVERIFY2(!lines.contains("127.0.0.2 - cut"), lines.constData());
}

void TestServerControl::connectionEventOrder()
{
    TfmServer& form = fixture.OpenWindow();
    // Held by pointer so it can be destroyed mid-test, which closes its connection.
    auto station = std::make_unique<Station>("127.0.0.2");
    // Newest first: the server's get-socket step comes first, then connected, accepted, and the
    // first write notice.
    QTRY_COMPARE(Top(form, 4), (Lines{"127.0.0.2 - now can write to socket",
                                      "127.0.0.2 - connection accepted", "127.0.0.2 - connected",
                                      "Get socket"}));
    QCOMPARE(WindowFixture::Items(*form.RemoteHostMemo), Lines{"127.0.0.2"});
    station.reset();
    QTRY_COMPARE(Top(form, 1), Lines{"127.0.0.2 - disconnected"});
    QCOMPARE(form.RemoteHostMemo->ItemCount(), 0);
    QTRY_COMPARE(form.ServerSocket1->ConnectionCount(), 0);
    QVERIFY(fixture.errors.isEmpty());
}

void TestServerControl::twoConnectionsFromOneAddress()
{
    TfmServer& form = fixture.OpenWindow();
    Station other("127.0.0.9");
    QTRY_COMPARE(form.RemoteHostMemo->ItemCount(), 1);
    // Held by pointer so dropping it removes just one of the two same-address entries.
    auto first = std::make_unique<Station>("127.0.0.3");
    Station second("127.0.0.3");
    QTRY_COMPARE(form.RemoteHostMemo->ItemCount(), 3);
    // Newest first although the list is sorted.
    QCOMPARE(WindowFixture::Items(*form.RemoteHostMemo), (Lines{"127.0.0.3", "127.0.0.3", "127.0.0.9"}));
    first.reset();
    QTRY_COMPARE(form.RemoteHostMemo->ItemCount(), 2);
    QCOMPARE(WindowFixture::Items(*form.RemoteHostMemo), (Lines{"127.0.0.3", "127.0.0.9"}));
}

void TestServerControl::resetIsErrorThenDisconnect()
{
    TfmServer& form = fixture.OpenWindow();
    Station keeper("127.0.0.5");
    Station station("127.0.0.2");
    QTRY_COMPARE(form.RemoteHostMemo->ItemCount(), 2);
    QTRY_COMPARE(Top(form, 1), Lines{"127.0.0.2 - now can write to socket"});
    // An abortive close: the log shows the 10054 error below the disconnect line, so the error
    // came first.
    station.Reset();
    QTRY_COMPARE(Top(form, 2),
                 (Lines{"127.0.0.2 - disconnected", "127.0.0.2 - error. Code = 10054"}));
    QCOMPARE(WindowFixture::Items(*form.RemoteHostMemo), Lines{"127.0.0.5"});
    QTRY_COMPARE(form.ServerSocket1->ConnectionCount(), 1);
    // Exactly one error report, for this station only.
    QCOMPARE(fixture.errors.size(), 1);
    QVERIFY2(fixture.errors[0].contains("10054"), fixture.errors[0]);
    // The other workstation is unaffected.
    QVERIFY(keeper.Send("still here"));
    QVERIFY(form.ServerSocket1->Active());
}

QTEST_MAIN(TestServerControl)
#include "test_server_control.moc"
