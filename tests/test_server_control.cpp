// Server control, connection tracking and the log, through the real window
// with real workstations on loopback.

#include "Station.h"
#include "WindowFixture.h"

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>

namespace {

// Another program holding the relay port.
class PortHolder {
public:
    PortHolder()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;  // earlier tests leave connections in TIME_WAIT
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(7322);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 1) != 0)
            qFatal("cannot hold port 7322");
    }
    ~PortHolder() { Release(); }
    void Release()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

private:
    int fd;
};

using Lines = QList<QByteArray>;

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
    void connectionEventOrder();
    void twoConnectionsFromOneAddress();
    void resetIsErrorThenDisconnect();
};

void TestServerControl::freshStart()
{
    TfmServer& form = fixture.OpenWindow();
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
    PortHolder holder;
    TfmServer& form = fixture.OpenWindow();
    QCOMPARE(fixture.errors.size(), 1);
    QVERIFY2(fixture.errors[0].contains("(10048), on API 'bind'"), fixture.errors[0]);
    QVERIFY(fixture.errors[0].startsWith("Windows socket error: "));
    QCOMPARE(WindowFixture::Log(form), (Lines{"Server starting", ""}));
    QVERIFY(form.StartBtn->Enabled());
    QVERIFY(!form.StopBtn->Enabled());
    QCOMPARE(form.Caption(), QByteArray("TALVEX_Log_Server"));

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
    QTRY_COMPARE(Top(form, 1), Lines{"127.0.0.3 - now can write to socket"});

    QTest::mouseClick(form.StopBtn, Qt::LeftButton);
    QCOMPARE(Top(form, 2), (Lines{"Server stopped", "127.0.0.3 - now can write to socket"}));
    QVERIFY(a.WaitClosed());
    QVERIFY(b.WaitClosed());
    for (int i = 0; i < 20; ++i)
        Station::Pump();
    QCOMPARE(Top(form, 1), Lines{"Server stopped"});  // no disconnect lines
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

void TestServerControl::connectionEventOrder()
{
    TfmServer& form = fixture.OpenWindow();
    auto station = std::make_unique<Station>("127.0.0.2");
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
    station.Reset();
    QTRY_COMPARE(Top(form, 2),
                 (Lines{"127.0.0.2 - disconnected", "127.0.0.2 - error. Code = 10054"}));
    QCOMPARE(WindowFixture::Items(*form.RemoteHostMemo), Lines{"127.0.0.5"});
    QTRY_COMPARE(form.ServerSocket1->ConnectionCount(), 1);
    QCOMPARE(fixture.errors.size(), 1);
    QVERIFY2(fixture.errors[0].contains("10054"), fixture.errors[0]);
    // The other workstation is unaffected.
    QVERIFY(keeper.Send("still here"));
    QVERIFY(form.ServerSocket1->Active());
}

QTEST_MAIN(TestServerControl)
#include "test_server_control.moc"
