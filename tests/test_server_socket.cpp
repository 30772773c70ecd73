// The socket server component against real loopback clients, through its own
// interface: event order, closes and errors, output queues and their bound,
// listening failures, and the Linux pitfalls (descriptor exhaustion, SIGPIPE).

#include "platform/application/Application.h"
#include "platform/Exceptions.h"
#include "platform/sockets/ServerSocket.h"
#include "platform/sockets/SocketErrors.h"

#include "LoopbackClient.h"
#include "TestBytes.h"
#include "WaitFor.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QtTest>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace platform;

namespace {

constexpr int kTimeoutMs = 15000;
// Socket buffers of a client that is to stall: the server's output queue
// fills after a few tens of KiB instead of the megabytes loopback takes.
constexpr int kSmallBuffer = 32 * 1024;

// Small, so that the spool's files and its bound are reached with a few
// megabytes: 1 MiB in memory, files of 2 MiB, 16 MiB on disk at most.
constexpr TSpoolLimits kTestSpoolLimits{1 << 20, 16 << 20, 2 << 20};

// A port nobody listens on now (the kernel's choice of an ephemeral one).
int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Ipv4("0.0.0.0", 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A workstation whose reads take what is there now; the test's QTRY loops wait.
class TestClient : public LoopbackClient {
public:
    TestClient(const char* localIp, int port, int receiveBuffer = 0)
        : LoopbackClient(localIp, {.port = port, .receiveBuffer = receiveBuffer})
    {
        if (fd() < 0)
            qFatal("%s cannot connect to port %d", localIp, port);
    }

    void Send(const QByteArray& data)
    {
        QCOMPARE(::send(fd(), data.constData(), static_cast<size_t>(data.size()), MSG_NOSIGNAL),
                 static_cast<ssize_t>(data.size()));
    }

    // Everything received so far (reads what is there now).
    const QByteArray& Received()
    {
        while (ReadAvailable(received_)) {
        }
        return received_;
    }

    // The server closed the connection (end of stream or reset).
    bool SawEnd()
    {
        Received();
        return closedByServer();
    }

private:
    QByteArray received_;
};

// A connection object of the handler's own (OnGetSocket).
class OwnConnection : public TServerClientWinSocket {};

const char* EventName(TErrorEvent event)
{
    switch (event) {
    case TErrorEvent::eeGeneral: return "eeGeneral";
    case TErrorEvent::eeSend: return "eeSend";
    case TErrorEvent::eeReceive: return "eeReceive";
    case TErrorEvent::eeConnect: return "eeConnect";
    case TErrorEvent::eeDisconnect: return "eeDisconnect";
    case TErrorEvent::eeAccept: return "eeAccept";
    }
    return "?";
}

// Runs the event loop in short steps until done() holds: for bulk transfers,
// where the client side reads only between steps and a QTRY step of 50 ms per
// socket buffer would make the test crawl.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = kTimeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(1);
    }
    return true;
}

// Sends as much of `payload` past `written` as the socket takes now,
// without waiting, and counts it in `written`.
void SendMore(int fd, const QByteArray& payload, qsizetype& written)
{
    const ssize_t n = ::send(fd, payload.constData() + written, size_t(payload.size() - written),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
        written += n;
}

double CpuSeconds()
{
    rusage usage = {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

class TestServerSocket : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> spoolDir; // the server's spool files
    std::unique_ptr<TServerSocket> server;
    int port = 0;
    QStringList events;            // every event, in order, with its address
    QStringList exceptions;        // what reached the error report
    QByteArray readData;           // what the read handler took
    QList<int> descriptors;        // OnGetSocket's Socket argument, per connection
    bool clearErrorCode = false;   // the error handler sets ErrorCode to 0
    bool consumeOnRead = true;     // the read handler calls ReceivePending
    bool relayOnRead = false;      // the read handler sends what it took to every other connection
    int smallBuffers = 0;          // connections, from the first, with small server-side buffers
    std::function<void(TCustomWinSocket*)> onDisconnect; // extra checks in the handler
    std::function<void()> onException;                   // extra checks in the report

    static QString Address(TCustomWinSocket* socket) { return QString::fromLatin1(socket->PeerAddress()); }

    void Start()
    {
        server->SetPort(port);
        server->SetActive(true);
    }

    int Count(const QString& event) const { return static_cast<int>(events.count(event)); }

    // A station that reads nothing through a small buffer, accepted first,
    // and one that reads; with the server's connections to each (null if
    // they were not accepted in time).
    struct StalledAndReader {
        std::unique_ptr<TestClient> stalled, reader;
        TCustomWinSocket* toStalled;
        TCustomWinSocket* toReader;
    };
    StalledAndReader StartStalledAndReader(const char* stalledAddress, const char* readerAddress)
    {
        smallBuffers = 1;
        Start();
        auto stalled = std::make_unique<TestClient>(stalledAddress, port, kSmallBuffer);
        const bool first = PumpUntil([&] { return server->ConnectionCount() == 1; });
        auto reader = std::make_unique<TestClient>(readerAddress, port);
        if (!first || !PumpUntil([&] { return server->ConnectionCount() == 2; }))
            return {std::move(stalled), std::move(reader), nullptr, nullptr};
        return {std::move(stalled), std::move(reader), server->ConnectionAt(0), server->ConnectionAt(1)};
    }

private slots:
    void initTestCase()
    {
        // As the program's entry does: a station that resets is an error, not the end.
        IgnoreWriteSignals();
    }

    void init()
    {
        events.clear();
        exceptions.clear();
        readData.clear();
        descriptors.clear();
        clearErrorCode = false;
        consumeOnRead = true;
        relayOnRead = false;
        smallBuffers = 0;
        onDisconnect = nullptr;
        onException = nullptr;
        port = FreePort();
        spoolDir = std::make_unique<QTemporaryDir>();
        MakeServer(kReadHoldRules);
    }

private:
    // The server under test, its handlers recording into the fields above.
    void MakeServer(const TReadHoldRules& readHoldRules)
    {
        const auto report = [this](const std::exception& e) {
            exceptions << QString::fromLatin1(e.what());
            if (onException)
                onException();
        };
        server = std::make_unique<TServerSocket>(nullptr, report, kTestSpoolLimits, spoolDir->path().toLocal8Bit(),
                                                 readHoldRules);
        server->OnListen = [this](TServerSocket* sender, TCustomWinSocket* socket) {
            QVERIFY(sender == server.get() && socket == nullptr);
            events << QString("Listen active=%1").arg(sender->Active());
        };
        server->OnGetSocket = [this](TServerSocket*, int fd, TServerClientWinSocket*& client) {
            QVERIFY(client == nullptr);
            if (descriptors.size() < smallBuffers)
                for (int option : {SO_SNDBUF, SO_RCVBUF})
                    ::setsockopt(fd, SOL_SOCKET, option, &kSmallBuffer, sizeof kSmallBuffer);
            descriptors << fd;
            events << "GetSocket";
        };
        server->OnClientConnect = [this](TServerSocket*, TCustomWinSocket* s) { events << "Connect " + Address(s); };
        server->OnAccept = [this](TServerSocket*, TCustomWinSocket* s) { events << "Accept " + Address(s); };
        server->OnClientWrite = [this](TServerSocket*, TCustomWinSocket* s) { events << "Write " + Address(s); };
        server->OnClientRead = [this](TServerSocket*, TCustomWinSocket* s) {
            events << "Read " + Address(s);
            if (relayOnRead) {
                const QByteArray chunk = s->ReceivePending();
                for (int i = 0; i < server->ConnectionCount(); ++i)
                    if (server->ConnectionAt(i) != s)
                        server->ConnectionAt(i)->SendString(chunk);
            } else if (consumeOnRead) {
                readData += s->ReceivePending();
            }
        };
        server->OnClientDisconnect = [this](TServerSocket*, TCustomWinSocket* s) {
            events << "Disconnect " + Address(s);
            if (onDisconnect)
                onDisconnect(s);
        };
        server->OnClientError = [this](TServerSocket*, TCustomWinSocket* s, TErrorEvent event, int& code) {
            events << QString("Error %1 %2 %3").arg(Address(s), EventName(event)).arg(code);
            if (clearErrorCode)
                code = 0;
        };
    }

private slots:
    void cleanup()
    {
        server.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The codes the log and the error reports rely on.
    void errorCodes_data()
    {
        QTest::addColumn<int>("errnoValue");
        QTest::addColumn<int>("code");
        QTest::newRow("address in use") << EADDRINUSE << 10048;
        QTest::newRow("reset") << ECONNRESET << 10054;
        QTest::newRow("broken pipe reads as a reset") << EPIPE << 10054;
        QTest::newRow("no buffers") << ENOBUFS << 10055;
        QTest::newRow("unknown: passed through") << EIO << EIO;
    }
    void errorCodes()
    {
        QFETCH(int, errnoValue);
        QFETCH(int, code);
        QCOMPARE(WinSockErrorCode(errnoValue), code);
    }

    // The text of a code, as the error reports carry it.
    void errorTexts_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("shared code: the first errno's text") << 10054 << QString(std::strerror(ECONNRESET));
        QTest::newRow("shared code, listed second") << 10013 << QString(std::strerror(EACCES));
        QTest::newRow("below 10000: an errno") << EIO << QString(std::strerror(EIO));
        QTest::newRow("larger, not known") << 10999 << QString("Unknown error 10999");
    }
    void errorTexts()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(WinSockErrorText(code)), text);
        QCOMPARE(QString(WindowsSocketError(code, "send").what()),
                 QString("Windows socket error: %1 (%2), on API 'send'").arg(text).arg(code));
        QCOMPARE(QString(AsyncSocketError(code).what()), QString("Asynchronous socket error %1").arg(code));
    }

    void eventOrderForOneConnection()
    {
        Start();
        QCOMPARE(events, QStringList{"Listen active=1"});
        events.clear();
        TestClient client("127.0.0.2", port);
        const QStringList accepted{"GetSocket", "Connect 127.0.0.2", "Accept 127.0.0.2", "Write 127.0.0.2"};
        QTRY_COMPARE_WITH_TIMEOUT(events, accepted, kTimeoutMs);
        QCOMPARE(server->ConnectionCount(), 1);
        QVERIFY(descriptors.at(0) >= 0);
        // What is sent goes out at once, not when the station has
        // acknowledged what came before.
        int noDelay = 0;
        socklen_t length = sizeof noDelay;
        QCOMPARE(::getsockopt(descriptors.at(0), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
        QCOMPARE(noDelay, 1);
        QVERIFY(server->ConnectionAt(0)->Connected());
        QCOMPARE(server->ConnectionAt(0)->PeerAddress(), QByteArray("127.0.0.2"));

        QByteArray everyByte;
        for (int i = 0; i < 256; ++i)
            everyByte += char(i);
        client.Send(everyByte);
        QTRY_COMPARE_WITH_TIMEOUT(readData, everyByte, kTimeoutMs);
        QCOMPARE(events.mid(0, 4), accepted);
        QCOMPARE(events.at(4), QString("Read 127.0.0.2"));
        QVERIFY(exceptions.isEmpty());
    }

    void ownConnectionObject()
    {
        OwnConnection* own = nullptr;
        server->OnGetSocket = [&own](TServerSocket*, int, TServerClientWinSocket*& client) {
            client = own = new OwnConnection;
        };
        Start();
        TestClient client("127.0.0.2", port);
        QTRY_COMPARE_WITH_TIMEOUT(server->ConnectionCount(), 1, kTimeoutMs);
        QCOMPARE(server->ConnectionAt(0), static_cast<TCustomWinSocket*>(own));
        QCOMPARE(own->PeerAddress(), QByteArray("127.0.0.2"));
        QVERIFY_THROWS_EXCEPTION(EListError, server->ConnectionAt(1));
    }

    void twoConnectionsFromOneAddress()
    {
        Start();
        TestClient first("127.0.0.3", port);
        QTRY_COMPARE_WITH_TIMEOUT(server->ConnectionCount(), 1, kTimeoutMs);
        TestClient second("127.0.0.3", port);
        QTRY_COMPARE_WITH_TIMEOUT(server->ConnectionCount(), 2, kTimeoutMs);
        TCustomWinSocket* older = server->ConnectionAt(0);
        TCustomWinSocket* newer = server->ConnectionAt(1);
        QCOMPARE(older->PeerAddress(), QByteArray("127.0.0.3"));
        QCOMPARE(newer->PeerAddress(), QByteArray("127.0.0.3"));
        QCOMPARE(Count("Connect 127.0.0.3"), 2);

        // In order of acceptance: what the second sends arrives on index 1.
        QTRY_COMPARE_WITH_TIMEOUT(Count("Write 127.0.0.3"), 2, kTimeoutMs);
        newer->SendString("to the second");
        QTRY_COMPARE_WITH_TIMEOUT(second.Received(), QByteArray("to the second"), kTimeoutMs);
        QCOMPARE(first.Received(), QByteArray());

        first.Close();
        QTRY_COMPARE_WITH_TIMEOUT(server->ConnectionCount(), 1, kTimeoutMs);
        QCOMPARE(Count("Disconnect 127.0.0.3"), 1);
        QCOMPARE(server->ConnectionAt(0), newer);
        QVERIFY(newer->Connected());
    }

    void orderlyClose()
    {
        Start();
        TestClient client("127.0.0.2", port);
        QTRY_COMPARE_WITH_TIMEOUT(server->ConnectionCount(), 1, kTimeoutMs);
        TCustomWinSocket* connection = server->ConnectionAt(0);
        int countInHandler = -1;
        bool connectedInHandler = false;
        onDisconnect = [&](TCustomWinSocket* socket) {
            QCOMPARE(socket, connection);
            countInHandler = server->ConnectionCount();
            connectedInHandler = socket->Connected();
        };
        client.Close();
        QTRY_COMPARE_WITH_TIMEOUT(Count("Disconnect 127.0.0.2"), 1, kTimeoutMs);
        QCOMPARE(countInHandler, 1);
        QVERIFY(connectedInHandler);
        // Released once the handler has returned.
        QCOMPARE(server->ConnectionCount(), 0);
        QVERIFY(exceptions.isEmpty());
        QVERIFY(!events.join(',').contains("Error"));
    }

    void resetIsErrorThenDisconnect()
    {
        Start();
        TestClient client("127.0.0.2", port);
        QTRY_COMPARE_WITH_TIMEOUT(server->ConnectionCount(), 1, kTimeoutMs);
        // While the error is reported the closed connection is still listed,
        // not connected: a handler walking the list by index stays in bounds.
        int countInReport = -1;
        QByteArray addressInReport = "unset";
        onException = [&] {
            countInReport = server->ConnectionCount();
            addressInReport = server->ConnectionAt(0)->PeerAddress();
        };
        events.clear();
        client.Reset();
        QTRY_COMPARE_WITH_TIMEOUT(exceptions, QStringList{"Asynchronous socket error 10054"}, kTimeoutMs);
        QCOMPARE(events, (QStringList{"Error 127.0.0.2 eeDisconnect 10054", "Disconnect 127.0.0.2"}));
        QCOMPARE(countInReport, 1);
        QCOMPARE(addressInReport, QByteArray());
        QCOMPARE(server->ConnectionCount(), 0);
    }

    // Every failing path ends the same way: the error event, the disconnect,
    // then the error raised, unless the error handler cleared the code.
    void failureRaisesUnlessTheCodeIsCleared_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("cleared");
        QTest::addColumn<QString>("event");  // the error event the handler saw
        QTest::addColumn<QString>("raised"); // empty: nothing
        const QString reset = QString::fromLocal8Bit(std::strerror(ECONNRESET));
        const QString noBuffers = QString::fromLocal8Bit(std::strerror(ENOBUFS));
        for (bool cleared : {false, true}) {
            const char* how = cleared ? ", code cleared" : ", code left";
            QTest::addRow("reset during a read%s", how)
                << "reset" << cleared << "eeDisconnect 10054"
                << (cleared ? QString() : QString("Asynchronous socket error 10054"));
            QTest::addRow("send to a reset peer%s", how)
                << "send" << cleared << "eeSend 10054"
                << (cleared ? QString() : QString("Windows socket error: %1 (10054), on API 'send'").arg(reset));
            QTest::addRow("spool bound%s", how)
                << "bound" << cleared << "eeSend 10055"
                << (cleared ? QString() : QString("Windows socket error: %1 (10055), on API 'send'").arg(noBuffers));
        }
    }

    void failureRaisesUnlessTheCodeIsCleared()
    {
        QFETCH(QString, path);
        QFETCH(bool, cleared);
        QFETCH(QString, event);
        QFETCH(QString, raised);
        clearErrorCode = cleared;
        smallBuffers = path == "bound" ? 1 : 0;
        Start();
        TestClient client("127.0.0.2", port, smallBuffers ? kSmallBuffer : 0);
        QTRY_COMPARE_WITH_TIMEOUT(Count("Write 127.0.0.2"), 1, kTimeoutMs);
        TCustomWinSocket* connection = server->ConnectionAt(0);

        // Raised from an event, the error reaches the report; from a call, the caller.
        QString thrown;
        const auto send = [&](const QByteArray& data) {
            try {
                return connection->SendString(data);
            } catch (const ESocketError& e) {
                thrown = QString::fromLocal8Bit(e.what());
                return -1;
            }
        };
        if (path == "reset") {
            // Handled in the event loop, which then releases the connection:
            // only the events tell of it.
            client.Reset();
            QTRY_COMPARE_WITH_TIMEOUT(Count("Disconnect 127.0.0.2"), 1, kTimeoutMs);
            thrown = exceptions.value(0);
        } else if (path == "send") {
            client.Close();
            // Without the event loop: the first send is answered by a reset,
            // the second fails.
            QCOMPARE(connection->SendString("x"), 1);
            QTest::qSleep(200);
            QCOMPARE(send("y"), cleared ? 0 : -1);
            QVERIFY(!connection->Connected()); // released only by the event loop
        } else {
            // Dropped once the spool is full, after the call that filled it:
            // the report has the error.
            // The connection is released with the drop: only the events tell of it.
            const QByteArray chunk(1024 * 1024, 'q');
            for (int i = 0; i < 64 && !Count("Disconnect 127.0.0.2"); ++i) {
                QCOMPARE(send(chunk), int(chunk.size()));
                QCoreApplication::processEvents();
            }
            thrown = exceptions.value(0);
        }
        QCOMPARE(thrown, raised);
        QCOMPARE(events.mid(events.size() - 2),
                 (QStringList{"Error 127.0.0.2 " + event, "Disconnect 127.0.0.2"}));
        QTRY_COMPARE_WITH_TIMEOUT(server->ConnectionCount(), 0, kTimeoutMs);
    }

    // A station that sends and then resets (a workstation program that
    // exits with bytes unread): the send that fails on the reset comes
    // before the event loop has read its last bytes, and they are handed to
    // the read handler before the error, every one, in order.
    void lastBytesBeforeAResetAreRead_data()
    {
        QTest::addColumn<int>("size");
        for (int size : {1, 4097, int(kMaxReceiveChunkBytes) * 3 + 5})
            QTest::addRow("%d bytes", size) << size;
    }
    void lastBytesBeforeAResetAreRead()
    {
        QFETCH(int, size);
        int accepted = -1;
        server->OnGetSocket = [&accepted](TServerSocket*, int fd, TServerClientWinSocket*&) {
            const int roomForAll = 4 << 20;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &roomForAll, sizeof roomForAll);
            accepted = fd;
        };
        Start();
        TestClient client("127.0.0.2", port);
        QTRY_COMPARE_WITH_TIMEOUT(server->ConnectionCount(), 1, kTimeoutMs);
        TCustomWinSocket* connection = server->ConnectionAt(0);
        QTRY_COMPARE_WITH_TIMEOUT(Count("Write 127.0.0.2"), 1, kTimeoutMs);
        events.clear();
        // From here on no event loop: the component reads nothing by itself.
        const QByteArray payload = RandomBytes(size, quint32(size));
        for (qsizetype sent = 0; sent < payload.size();) {
            const ssize_t n = ::send(client.fd(), payload.constData() + sent, size_t(payload.size() - sent), MSG_NOSIGNAL);
            QVERIFY2(n > 0 || errno == EAGAIN, std::strerror(errno));
            sent += qMax<ssize_t>(n, 0);
        }
        // The kernel alone takes the bytes in, and then the reset.
        QVERIFY(WaitFor([&] {
            int queued = 0;
            return ::ioctl(accepted, FIONREAD, &queued) == 0 && queued == size;
        }, kTimeoutMs));
        client.Reset();
        QVERIFY(WaitFor([&] {
            pollfd reset{accepted, 0, 0};
            return ::poll(&reset, 1, 0) == 1 && (reset.revents & POLLERR);
        }, kTimeoutMs));
        QString thrown;
        try {
            connection->SendString("to a station that has gone");
        } catch (const ESocketError& e) {
            thrown = QString::fromLocal8Bit(e.what());
        }
        QCOMPARE(readData.size(), payload.size());
        QVERIFY(readData == payload);
        QVERIFY(thrown.contains("(10054), on API 'send'"));
        QCOMPARE(events.mid(events.size() - 2), (QStringList{"Error 127.0.0.2 eeSend 10054", "Disconnect 127.0.0.2"}));
        QVERIFY(!events.mid(0, events.size() - 2).filter("Read 127.0.0.2").isEmpty());
    }

    void stalledReaderDoesNotStallOthers()
    {
        auto [stalled, reader, toStalled, toReader] = StartStalledAndReader("127.0.0.4", "127.0.0.5");
        QVERIFY(toStalled && toReader);

        const qsizetype total = 8 * 1024 * 1024;
        const qsizetype piece = 64 * 1024 + 3; // odd size: pieces straddle socket buffer bounds
        const QByteArray payload = RandomBytes(total, 7322);
        for (qsizetype offset = 0; offset < total; offset += piece) {
            const QByteArray chunk = payload.mid(offset, piece);
            QCOMPARE(toStalled->SendString(chunk), int(chunk.size()));
            QCOMPARE(toReader->SendString(chunk), int(chunk.size()));
            QCoreApplication::processEvents();
            reader->Received();
        }
        QVERIFY(PumpUntil([&] { return reader->Received().size() >= total; }));
        QVERIFY(reader->Received() == payload);
        QVERIFY(stalled->Received().size() < total / 2);
        QVERIFY(toStalled->Connected());
        const int writesBefore = Count("Write 127.0.0.4");
        QCOMPARE(writesBefore, 1); // its queue has not drained

        QVERIFY(PumpUntil([&] { return stalled->Received().size() >= total; }));
        QVERIFY(stalled->Received() == payload);
        QTRY_COMPARE_WITH_TIMEOUT(Count("Write 127.0.0.4"), 2, kTimeoutMs); // drained
        QVERIFY(exceptions.isEmpty());
    }

    // A station that never reads fills the spool; at its bound that one
    // station goes, with an exact prefix of its stream, and the other gets
    // every byte.
    void spoolBoundFailsOnlyTheStalledConnection()
    {
        auto [stalled, reader, toStalled, toReader] = StartStalledAndReader("127.0.0.6", "127.0.0.7");
        QVERIFY(toStalled && toReader);

        const QByteArray payload = RandomBytes(32 << 20, 2);
        const qsizetype piece = 256 * 1024;
        qsizetype sent = 0;
        // The drop releases the connection: only the events tell of it.
        const auto dropped = [&] { return Count("Disconnect 127.0.0.6") > 0; };
        for (; sent < payload.size() && !dropped(); sent += piece) {
            const QByteArray chunk = payload.mid(sent, piece);
            QCOMPARE(toReader->SendString(chunk), int(chunk.size()));
            QCOMPARE(toStalled->SendString(chunk), int(chunk.size()));
            QVERIFY(PumpUntil([&] { return reader->Received().size() >= sent + piece; }));
            QCoreApplication::processEvents();
        }
        QVERIFY(dropped());
        QElapsedTimer sinceDrop;
        sinceDrop.start();
        // Dropped only once the disk held more than its bound.
        QVERIFY2(sent > kTestSpoolLimits.diskBytes, qPrintable(QString::number(sent)));
        // Told at once, by a reset: its socket shows it while the bytes it
        // holds are still unread, so nothing had to drain first.
        QVERIFY(PumpUntil([&] { return stalled->ShowsError(); }));
        qInfo("reset seen %lld ms after the drop", sinceDrop.elapsed());
        QVERIFY(stalled->Unread() > 0);
        QCOMPARE(reader->Received(), payload.left(sent));
        QCOMPARE(exceptions, QStringList{QString("Windows socket error: %1 (10055), on API 'send'")
                                             .arg(QString::fromLocal8Bit(std::strerror(ENOBUFS)))});
        QVERIFY(events.contains("Error 127.0.0.6 eeSend 10055"));
        QTRY_VERIFY_WITH_TIMEOUT(stalled->SawEnd(), kTimeoutMs);
        QVERIFY(stalled->resetByServer());
        QVERIFY(stalled->SendFails());
        const QByteArray got = stalled->Received();
        QCOMPARE(got, payload.left(got.size()));

        // The other connection goes on as before, and the spool is empty.
        QTRY_COMPARE_WITH_TIMEOUT(server->ConnectionCount(), 1, kTimeoutMs);
        QCOMPARE(server->ConnectionAt(0), toReader);
        // A write still going on gives its file back when it ends.
        QTRY_COMPARE_WITH_TIMEOUT(server->Spool().DiskBytes(), qint64(0), kTimeoutMs);
        QCOMPARE(toReader->SendString("more"), 4);
        QTRY_COMPARE_WITH_TIMEOUT(reader->Received().size(), sent + 4, kTimeoutMs);
        QVERIFY(!events.join(',').contains("127.0.0.7 eeSend"));
    }

    // A sender is read only while one of the stations it sends to keeps
    // up: two that both stop reading hold it back (nothing piles up), and
    // once one reads again the other's share waits in the spool instead.
    void senderWaitsOnlyWhileEveryStationIsBehind()
    {
        // Small buffers everywhere, so that what the sender has written is
        // nearly all in the server's hands.
        relayOnRead = true;
        smallBuffers = 3;
        Start();
        TestClient first("127.0.0.2", port, kSmallBuffer);
        TestClient second("127.0.0.3", port, kSmallBuffer);
        TestClient sender("127.0.0.4", port);
        ::setsockopt(sender.fd(), SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer);
        QTRY_COMPARE_WITH_TIMEOUT(Count("Write 127.0.0.4"), 1, kTimeoutMs);
        const QByteArray payload = RandomBytes(12 << 20, 9);
        qsizetype written = 0;
        const auto write = [&] { SendMore(sender.fd(), payload, written); };
        // Both share every chunk, so what waits is held once: in memory, and
        // past the test's small memory bound in spool files.
        const TSpool& spool = server->Spool();
        const auto waiting = [&] { return spool.MemoryBytes() + spool.DiskBytes(); };
        const qint64 behind = kReadHoldRules.behindBytes;
        QVERIFY(PumpUntil([&] { write(); return waiting() > behind; }));
        // Held: what waits stays at the mark, plus a chunk or two and the
        // rest of a file, however long the event loop runs.
        QDeadlineTimer held(500);
        while (!held.hasExpired()) {
            write();
            QTest::qWait(5);
            QVERIFY2(waiting() < behind + 4 * kMaxReceiveChunkBytes + kTestSpoolLimits.fileBytes,
                     qPrintable(QString("%1 in memory, %2 on disk").arg(spool.MemoryBytes()).arg(spool.DiskBytes())));
        }
        QVERIFY(written < payload.size());

        QByteArray firstGot;
        QVERIFY(PumpUntil([&] {
            write();
            first.ReadAvailable(firstGot);
            return firstGot.size() == payload.size();
        }, 60000));
        QCOMPARE(firstGot, payload);
        QVERIFY2(spool.DiskBytes() > 0, "the second station's share waits on disk");
        QVERIFY(PumpUntil([&] { return second.Received().size() == payload.size(); }, 60000));
        QCOMPARE(second.Received(), payload);
        QTRY_COMPARE_WITH_TIMEOUT(spool.DiskBytes(), qint64(0), kTimeoutMs);
        QCOMPARE(spool.MemoryBytes(), qsizetype(0));
    }

    // A stop cuts a station that still has bytes waiting as a drop does,
    // with a reset, so that its stream never looks complete; one that has
    // had all it was sent sees the orderly end. At a stop and at the
    // component's end alike.
    void stopResetsOnlyStationsWithBytesWaiting_data()
    {
        QTest::addColumn<bool>("destroyed");
        QTest::addRow("stop") << false;
        QTest::addRow("the server's end") << true;
    }
    void stopResetsOnlyStationsWithBytesWaiting()
    {
        QFETCH(bool, destroyed);
        auto [stalled, reader, toStalled, toReader] = StartStalledAndReader("127.0.0.4", "127.0.0.5");
        QVERIFY(toStalled && toReader);
        const QByteArray payload = RandomBytes(2 << 20, 11);
        QCOMPARE(toStalled->SendString(payload), int(payload.size()));
        QCOMPARE(toReader->SendString(payload), int(payload.size()));
        QVERIFY(PumpUntil([&] { return reader->Received().size() == payload.size(); }));
        QTRY_COMPARE_WITH_TIMEOUT(toReader->Backlog().Waiting(), qint64(0), kTimeoutMs);
        QVERIFY(toStalled->Backlog().Waiting() > 0);
        if (destroyed)
            server.reset();
        else
            server->SetActive(false);
        QTRY_VERIFY_WITH_TIMEOUT(stalled->SawEnd(), kTimeoutMs);
        QVERIFY(stalled->resetByServer());
        QTRY_VERIFY_WITH_TIMEOUT(reader->SawEnd(), kTimeoutMs);
        QVERIFY(!reader->resetByServer());
        QCOMPARE(reader->Received(), payload);
    }

    // A held sender reads again as soon as a station connects (its chunks
    // may have somewhere to go now), not at the retry, here an hour away.
    void aConnectingStationResumesHeldSendersAtOnce()
    {
        MakeServer({kReadHoldRules.behindBytes, kReadHoldRules.resumeBytes, 3600 * 1000});
        relayOnRead = true;
        smallBuffers = 1;
        Start();
        TestClient stalled("127.0.0.2", port, kSmallBuffer);
        QTRY_COMPARE_WITH_TIMEOUT(server->ConnectionCount(), 1, kTimeoutMs);
        TestClient sender("127.0.0.4", port);
        QTRY_COMPARE_WITH_TIMEOUT(Count("Write 127.0.0.4"), 1, kTimeoutMs);
        TCustomWinSocket* const toStalled = server->ConnectionAt(0);
        TCustomWinSocket* const fromSender = server->ConnectionAt(1);
        const QByteArray payload = RandomBytes(32 << 20, 12);
        qsizetype written = 0;
        const auto write = [&] { SendMore(sender.fd(), payload, written); };
        // Every chunk goes to a station that is behind: held.
        QVERIFY(PumpUntil([&] {
            write();
            return toStalled->Backlog().Over(TBacklogMark::ReadHold);
        }));
        // Nothing more is read from it for a while, though it has written more.
        qint64 held = -1;
        QVERIFY(PumpUntil([&] {
            write();
            QTest::qWait(200);
            const qint64 now = fromSender->Counters().bytesReceived;
            return std::exchange(held, now) == now && written > now;
        }));
        TestClient late("127.0.0.3", port);
        QVERIFY(PumpUntil([&] { return fromSender->Counters().bytesReceived > held; }));
        QVERIFY(exceptions.isEmpty());
    }

    // A station failed while a read handler leaves its bytes unread: those
    // are offered to the handler once more, and the offer stops there
    // instead of offering the same bytes again and again.
    void lastBytesLeftByTheHandlerAreOfferedOnce()
    {
        consumeOnRead = false;
        Start();
        TestClient client("127.0.0.2", port);
        QTRY_COMPARE_WITH_TIMEOUT(Count("Write 127.0.0.2"), 1, kTimeoutMs);
        TCustomWinSocket* const connection = server->ConnectionAt(0);
        const int accepted = descriptors.front();
        client.Send("first");
        QTRY_COMPARE_WITH_TIMEOUT(Count("Read 127.0.0.2"), 1, kTimeoutMs);
        // From here on no event loop: the handler left the bytes, and the
        // rest waits in the kernel, then the reset.
        client.Send(RandomBytes(5000, 13));
        QVERIFY(WaitFor([&] {
            int queued = 0;
            return ::ioctl(accepted, FIONREAD, &queued) == 0 && queued == 5000;
        }, kTimeoutMs));
        client.Reset();
        QVERIFY(WaitFor([&] {
            pollfd reset{accepted, 0, 0};
            return ::poll(&reset, 1, 0) == 1 && (reset.revents & POLLERR);
        }, kTimeoutMs));
        try {
            connection->SendString("to a station that has gone");
        } catch (const ESocketError&) {
        }
        QCOMPARE(Count("Read 127.0.0.2"), 2);
        QVERIFY(events.contains("Error 127.0.0.2 eeSend 10054"));
    }

    void stopClosesConnectionsWithoutEvents()
    {
        Start();
        TestClient first("127.0.0.2", port);
        TestClient second("127.0.0.3", port);
        QTRY_COMPARE_WITH_TIMEOUT(server->ConnectionCount(), 2, kTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(Count("Write 127.0.0.3"), 1, kTimeoutMs);
        server->ConnectionAt(0)->SendString("queued?"); // what is queued is dropped
        events.clear();
        server->SetActive(false);
        QVERIFY(!server->Active());
        QCOMPARE(server->ConnectionCount(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(first.SawEnd(), kTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(second.SawEnd(), kTimeoutMs);
        // In order: the end of the stream, not a reset.
        QVERIFY(!first.resetByServer() && !second.resetByServer());
        QTest::qWait(100);
        QCOMPARE(events, QStringList());
        QVERIFY(exceptions.isEmpty());
        // Nothing listens any more.
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Ipv4("127.0.0.1", port);
        QCOMPARE(::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), -1);
        QCOMPARE(errno, ECONNREFUSED);
        ::close(probe);
    }

    void portInUseFailsAtBind()
    {
        const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Ipv4("0.0.0.0", port);
        QCOMPARE(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        QCOMPARE(::listen(blocker, 1), 0);
        server->SetPort(port);
        QString message;
        try {
            server->SetActive(true);
        } catch (const ESocketError& e) {
            message = QString::fromLatin1(e.what());
        }
        QCOMPARE(message, QString("Windows socket error: %1 (10048), on API 'bind'")
                              .arg(QString::fromLocal8Bit(std::strerror(EADDRINUSE))));
        QVERIFY(!server->Active());
        QCOMPARE(events, QStringList());
        ::close(blocker);
        server->SetActive(true);
        QVERIFY(server->Active());
        QCOMPARE(events, QStringList{"Listen active=1"});
    }

    void portChangeRefusedWhileActive()
    {
        Start();
        server->SetPort(port); // the same value is ignored
        QString message;
        try {
            server->SetPort(port + 1);
        } catch (const ESocketError& e) {
            message = QString::fromLatin1(e.what());
        }
        QCOMPARE(message, QString("Can't change value while socket is active"));
        QCOMPARE(server->Port(), port);
        server->SetActive(false);
        server->SetPort(port + 1);
        QCOMPARE(server->Port(), port + 1);
    }

    void stopThenStartRebindsAtOnce()
    {
        Start();
        TestClient client("127.0.0.2", port);
        QTRY_COMPARE_WITH_TIMEOUT(Count("Write 127.0.0.2"), 1, kTimeoutMs);
        server->ConnectionAt(0)->SendString("bye");
        QTRY_COMPARE_WITH_TIMEOUT(client.Received(), QByteArray("bye"), kTimeoutMs);
        // The server closes first, so its side of the connection sits in TIME_WAIT.
        server->SetActive(false);
        QTRY_VERIFY_WITH_TIMEOUT(client.SawEnd(), kTimeoutMs);
        server->SetActive(true);
        QVERIFY(server->Active());
        TestClient again("127.0.0.2", port);
        QTRY_COMPARE_WITH_TIMEOUT(server->ConnectionCount(), 1, kTimeoutMs);
        QVERIFY(exceptions.isEmpty());
    }

    void descriptorExhaustionDoesNotSpin()
    {
        Start();
        TestClient first("127.0.0.2", port);
        TestClient second("127.0.0.3", port);
        // Both wait in the backlog. With no descriptor left, accept fails with
        // EMFILE; the component must pause instead of spinning on the
        // level-triggered listening socket.
        rlimit saved = {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        const int lowestFree = ::dup(0);
        QVERIFY(lowestFree >= 0);
        ::close(lowestFree);
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const auto restore = qScopeGuard([&saved] { ::setrlimit(RLIMIT_NOFILE, &saved); });

        const double cpuBefore = CpuSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        QTest::qWait(1500);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        const double cpu = CpuSeconds() - cpuBefore;
        QCOMPARE(server->ConnectionCount(), 0);
        QVERIFY2(cpu < 0.3 * wall, qPrintable(QString("cpu %1 s in %2 s").arg(cpu).arg(wall)));

        ::setrlimit(RLIMIT_NOFILE, &saved);
        // Served from the backlog once descriptors are there again.
        QTRY_COMPARE_WITH_TIMEOUT(server->ConnectionCount(), 2, kTimeoutMs);
        QVERIFY(exceptions.isEmpty());
    }

    // Thousands of idle stations cost an event nothing: the loop watches
    // the component as one descriptor, and each message wakes only its
    // sender, not every socket (nor does an idle one wake anything).
    void idleConnectionsAreNotConsultedPerEvent()
    {
        constexpr int kIdle = 3000;
        constexpr int kMessages = 40;
        rlimit saved = {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        const auto restore = qScopeGuard([&saved] { ::setrlimit(RLIMIT_NOFILE, &saved); });
        rlimit raised = saved;
        raised.rlim_cur = raised.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &raised);
        if (raised.rlim_cur < 2 * kIdle + 100)
            QSKIP("too few descriptors for the idle stations");

        Start();
        TestClient sender("127.0.0.2", port);
        QVERIFY(PumpUntil([&] { return server->ConnectionCount() == 1; }));
        std::vector<std::unique_ptr<TestClient>> idle;
        for (int i = 0; i < kIdle; ++i) {
            idle.push_back(std::make_unique<TestClient>("127.0.0.3", port));
            if (i % 100 == 0)
                QCoreApplication::processEvents();
        }
        QVERIFY(PumpUntil([&] { return server->ConnectionCount() == kIdle + 1; }, 4 * kTimeoutMs));
        QCOMPARE(server->findChildren<QSocketNotifier*>().size(), 1);

        const quint64 before = server->SocketReportsDispatched();
        for (int i = 0; i < kMessages; ++i) {
            const QByteArray message = "entry " + QByteArray::number(i) + "\r\n";
            sender.Send(message);
            QVERIFY(PumpUntil([&] { return readData.endsWith(message); }));
        }
        // One read report a message; a spurious wake-up now and then is
        // allowed, one report per watched socket is not.
        const quint64 reports = server->SocketReportsDispatched() - before;
        QVERIFY2(reports >= kMessages && reports <= 2 * kMessages, qPrintable(QString::number(reports)));
        QCOMPARE(Count("Read 127.0.0.3"), 0);
        QVERIFY(exceptions.isEmpty());
    }

    void sendToVanishedPeerDoesNotRaiseSigpipe()
    {
        std::signal(SIGPIPE, SIG_DFL); // a SIGPIPE would end this process
        const auto ignoreAgain = qScopeGuard([] { IgnoreWriteSignals(); });
        Start();
        TestClient client("127.0.0.2", port);
        QTRY_COMPARE_WITH_TIMEOUT(Count("Write 127.0.0.2"), 1, kTimeoutMs);
        TCustomWinSocket* connection = server->ConnectionAt(0);
        client.Close();
        // No event loop from here on, so the component has not seen the close.
        // The first send is answered by a reset, which leaves EPIPE pending on
        // the half-closed socket: the next send fails with EPIPE, and without
        // MSG_NOSIGNAL it would raise SIGPIPE.
        QCOMPARE(connection->SendString("x"), 1);
        QTest::qSleep(200);
        QString message;
        try {
            connection->SendString("y");
        } catch (const ESocketError& e) {
            message = QString::fromLatin1(e.what());
        }
        QCOMPARE(message, QString("Windows socket error: %1 (10054), on API 'send'")
                              .arg(QString::fromLocal8Bit(std::strerror(ECONNRESET))));
        QCOMPARE(events.mid(events.size() - 2),
                 (QStringList{"Error 127.0.0.2 eeSend 10054", "Disconnect 127.0.0.2"}));
        QVERIFY(!connection->Connected());
        QCOMPARE(connection->SendString("z"), 0);
        QTRY_COMPARE_WITH_TIMEOUT(server->ConnectionCount(), 0, kTimeoutMs);
    }

    void stopInsideReadHandler()
    {
        server->OnClientRead = [this](TServerSocket* sender, TCustomWinSocket* socket) {
            events << "Read " + Address(socket);
            sender->SetActive(false);
            QVERIFY(!socket->Connected());
            QCOMPARE(socket->ReceivePending(), QByteArray());
        };
        Start();
        TestClient first("127.0.0.2", port);
        TestClient second("127.0.0.3", port);
        QTRY_COMPARE_WITH_TIMEOUT(server->ConnectionCount(), 2, kTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(Count("Write 127.0.0.3"), 1, kTimeoutMs);
        // Both ready in the same wake-up: the second, closed by the first's
        // handler, gets no read event.
        first.Send("stop");
        second.Send("late");
        QTest::qSleep(50);
        QTRY_VERIFY_WITH_TIMEOUT(!server->Active(), kTimeoutMs);
        QCOMPARE(server->ConnectionCount(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(second.SawEnd(), kTimeoutMs);
        QCOMPARE(events.filter("Read ").size(), 1);
        QVERIFY(!events.join(',').contains("Disconnect"));
        QVERIFY(exceptions.isEmpty());
    }

    void handlerExceptionIsReportedAndReleaseStillHappens()
    {
        server->OnClientDisconnect = [](TServerSocket*, TCustomWinSocket*) {
            throw ESocketError("from the handler");
        };
        Start();
        TestClient client("127.0.0.2", port);
        QTRY_COMPARE_WITH_TIMEOUT(server->ConnectionCount(), 1, kTimeoutMs);
        client.Close();
        QTRY_COMPARE_WITH_TIMEOUT(exceptions, QStringList{"from the handler"}, kTimeoutMs);
        QCOMPARE(server->ConnectionCount(), 0);
    }

    // Reads take a small first bite and then what is pending, up to the
    // chunk limit: every size around those edges arrives whole, in order,
    // in chunks no larger than the limit and with no spare capacity (they
    // wait in other connections' output queues).
    void writesArriveWholeInChunksOfTheirSize_data()
    {
        QTest::addColumn<int>("size");
        for (int size : {1, 4095, 4096, 4097, int(kMaxReceiveChunkBytes), int(kMaxReceiveChunkBytes) + 1, 3 << 20})
            QTest::addRow("%d bytes", size) << size;
    }

    void writesArriveWholeInChunksOfTheirSize()
    {
        QFETCH(int, size);
        qsizetype largestChunk = 0;
        qsizetype largestSlack = 0;
        server->OnClientRead = [&](TServerSocket*, TCustomWinSocket* s) {
            const QByteArray chunk = s->ReceivePending();
            largestChunk = qMax(largestChunk, chunk.size());
            largestSlack = qMax(largestSlack, chunk.capacity() - chunk.size());
            readData += chunk;
        };
        Start();
        TestClient client("127.0.0.2", port);
        const QByteArray payload = RandomBytes(size, quint32(size));
        qsizetype sent = 0;
        QVERIFY(PumpUntil([&] {
            if (sent < payload.size()) {
                const ssize_t n = ::send(client.fd(), payload.constData() + sent,
                                         static_cast<size_t>(payload.size() - sent), MSG_NOSIGNAL);
                sent += qMax<ssize_t>(n, 0);
            }
            return readData.size() >= payload.size();
        }));
        QVERIFY(readData == payload);
        QVERIFY(largestChunk <= kMaxReceiveChunkBytes);
        QVERIFY2(largestSlack < 64, qPrintable(QString::number(largestSlack)));
        client.Close();
        QTRY_COMPARE_WITH_TIMEOUT(Count("Disconnect 127.0.0.2"), 1, kTimeoutMs);
    }

    void unreadBytesDoNotSpin()
    {
        consumeOnRead = false;
        Start();
        TestClient client("127.0.0.2", port);
        QTRY_COMPARE_WITH_TIMEOUT(server->ConnectionCount(), 1, kTimeoutMs);
        client.Send("left waiting");
        QTRY_COMPARE_WITH_TIMEOUT(Count("Read 127.0.0.2"), 1, kTimeoutMs);
        QTest::qWait(200);
        QCOMPARE(Count("Read 127.0.0.2"), 1); // no read event per loop pass
        // Asked for later, the bytes are all there, and read events resume.
        QCOMPARE(server->ConnectionAt(0)->ReceivePending(), QByteArray("left waiting"));
        consumeOnRead = true;
        client.Send("next");
        QTRY_COMPARE_WITH_TIMEOUT(readData, QByteArray("next"), kTimeoutMs);
    }
};

QTEST_GUILESS_MAIN(TestServerSocket)
#include "test_server_socket.moc"
