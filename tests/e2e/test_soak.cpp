// A bounded soak of the real program, two ways for its length each. First:
// several senders at once, writes of 1 byte to 256 KiB, stations coming and
// going (some with a reset), and every byte checked at every connection.
// Memory stays flat after warm-up, and every descriptor is given back once
// the clients have gone. Then the traffic of an event network
// (EventNetwork.h): many stations sending small entries at random, one on a
// slow link shaped with tc, one that stops reading now and then, unlisted
// clients coming and going, every entry checked.
//
// The first run is cut into epochs. Stations come and go only between epochs,
// when every sender has stopped and every receiver holds all it was given,
// so each connection's due is exact: everything the others send from then
// on. Sender k sends only bytes whose low two bits are k, so a receiver's
// stream, however the program interleaved the senders, splits back exactly
// into each sender's stream.

#include "EventNetwork.h"
#include "Loopback.h"
#include "Peer.h"
#include "ProgramUnderTest.h"
#include "TestBytes.h"
#include "TrafficShaping.h"

#include <QtTest>

#include <array>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace {

constexpr int kSenders = 4;
// Two senders are working stations (they receive the others' bytes), two
// are not (the relay takes from anyone).
const char* const kSenderAddresses[kSenders] = {"127.0.0.2", "127.0.0.3", "127.0.0.20", "127.0.0.21"};
const QByteArray kStations =
    "127.0.0.2\r\n127.0.0.3\r\n127.0.0.4\r\n127.0.0.5\r\n127.0.0.6\r\n127.0.0.7\r\n127.0.0.8\r\n127.0.0.9\r\n";
// Receivers come from the stations, the senders' hosts included, and from
// hosts that are not listed and must get nothing.
const char* const kReceiverAddresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6",
                                          "127.0.0.7", "127.0.0.8", "127.0.0.9", "127.0.0.20", "127.0.0.30"};
constexpr int kMinReceivers = 3;
constexpr int kMaxReceivers = 12;
constexpr int kMaxWritesPerSender = 8; // per epoch
constexpr int kMaxWriteBits = 18;      // writes of 1 byte up to 256 KiB
constexpr int kMaxEpochs = 100000;     // the clock ends the run long before
constexpr int kEpochTimeoutMs = 60000;
constexpr qint64 kMaxGrowthKiB = 32 * 1024;

// The event network: thirty stations, one behind an 80 Mbit / 2 Mbit link,
// one that stops reading for 8 s every 30 s.
constexpr int kEventStations = 30;
constexpr int kSlowStation = 1;
constexpr int kPausingStation = 2;

qint64 SoakSeconds()
{
    bool set = false;
    const int seconds = qEnvironmentVariableIntValue("TALVEX_SOAK_SECONDS", &set);
    return set && seconds > 0 ? seconds : 60;
}

bool Listed(const QByteArray& address)
{
    return kStations.contains(address + "\r\n");
}

struct Connection {
    std::unique_ptr<Peer> peer;
    QByteArray address;
    int sender; // the class of bytes it sends, or -1 for a receiver only
};

using Streams = std::array<QByteArray, kSenders>;

// A working station's connection gets every sender's bytes but those sent
// from its own host; anyone else gets nothing.
bool Due(const Connection& c, int sender)
{
    return Listed(c.address) && c.address != kSenderAddresses[sender];
}

// What `c` received, split by sender and compared with what each sender
// sent this epoch, or with nothing where `c` does not qualify for it.
// Empty when exact, else the first difference.
QString Difference(const Connection& c, const Streams& sent)
{
    std::array<QByteArrayView, kSenders> due;
    for (int k = 0; k < kSenders; ++k)
        if (Due(c, k))
            due[size_t(k)] = sent[size_t(k)];
    std::array<qsizetype, kSenders> at{};
    const QByteArray& got = c.peer->received;
    for (qsizetype i = 0; i < got.size(); ++i) {
        const int k = uchar(got[i]) & 3;
        qsizetype& n = at[size_t(k)];
        if (n >= due[size_t(k)].size() || due[size_t(k)][n] != got[i])
            return QString("%1: byte %2 of sender %3 is wrong or extra (due %4)")
                .arg(c.address).arg(n).arg(k).arg(due[size_t(k)].size());
        ++n;
    }
    for (int k = 0; k < kSenders; ++k)
        if (at[size_t(k)] != due[size_t(k)].size())
            return QString("%1: %2 of %3 bytes from sender %4")
                .arg(c.address).arg(at[size_t(k)]).arg(due[size_t(k)].size()).arg(k);
    return {};
}

qsizetype DueSize(const Connection& c, const Streams& sent)
{
    qsizetype size = 0;
    for (int k = 0; k < kSenders; ++k)
        if (Due(c, k))
            size += sent[size_t(k)].size();
    return size;
}

} // namespace

class SoakTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A network of its own for the shaped link (and port 7322 then is
        // nobody else's); without root the link stays unshaped.
        whyNotShaped = QString::fromStdString(EnterShapeableNetwork());
    }
    void init() { program = std::make_unique<ProgramUnderTest>(); }
    void cleanup()
    {
        connections.clear();
        program.reset();
    }

    void mixedTrafficWithChurn()
    {
        const qint64 runMs = SoakSeconds() * 1000;

        program->WriteClientNames(kStations);
        QVERIFY(program->Start());
        QVERIFY(program->WaitListening());
        // Counted while a probe is accepted: accepting needs the event loop,
        // which runs only once the program has set itself up.
        int baseline = -1;
        int baselineSockets = -1;
        {
            const std::unique_ptr<Peer> probe = program->Accepted("127.0.0.250");
            QVERIFY(probe);
            baseline = program->OpenDescriptors() - 1;
            baselineSockets = program->OpenSockets() - 1;
        }
        for (int k = 0; k < kSenders; ++k)
            QVERIFY(Connect(kSenderAddresses[k], k));
        for (int i = 0; i < kMinReceivers + 2; ++i)
            QVERIFY(Connect(kReceiverAddresses[i + 2], -1));

        QElapsedTimer clock;
        clock.start();
        qint64 warmUpKiB = -1;
        qint64 peakKiB = 0;
        int epoch = 0;
        for (; epoch < kMaxEpochs && clock.elapsed() < runMs; ++epoch) {
            if (epoch > 0)
                Churn(warmUpKiB < 0);
            if (QTest::currentTestFailed())
                return;
            // Every client that left is released and every new one listed.
            const int sockets = baselineSockets + int(connections.size());
            const bool settled = WaitFor([&] { return program->OpenSockets() == sockets; }, 20000);
            QVERIFY2(settled, qPrintable(QString("epoch %1: %2 sockets for %3 connections, %4 at start")
                                             .arg(epoch).arg(program->OpenSockets())
                                             .arg(connections.size()).arg(baselineSockets)));
            RunEpoch(epoch);
            if (QTest::currentTestFailed())
                return;
            const qint64 rss = program->RssKiB();
            peakKiB = qMax(peakKiB, rss);
            if (warmUpKiB < 0 && clock.elapsed() >= runMs / 3) {
                warmUpKiB = rss;
                qInfo("warm-up over after %d epochs: RSS %lld KiB", epoch + 1, rss);
            }
        }
        const qint64 endKiB = program->RssKiB();
        const qint64 runTimeMs = clock.elapsed();
        QVERIFY(warmUpKiB > 0);

        connections.clear();
        // The toolkit's idle worker threads, each with a descriptor, end
        // after 30 s.
        const bool released = program->WaitDescriptors(baseline, 90000);
        const int endDescriptors = program->OpenDescriptors();
        qInfo("soak: %.1f s, %d epochs, %lld bytes relayed, %d connections made (%d reset), "
              "RSS %lld KiB at warm-up, %lld KiB at end, %lld KiB peak; descriptors %d at baseline, %d at end",
              double(runTimeMs) / 1000.0, epoch, relayedBytes, connectionsMade, resets, warmUpKiB,
              endKiB, peakKiB, baseline, endDescriptors);
        QVERIFY2(released, "descriptors are not back at their baseline");
#ifndef __SANITIZE_ADDRESS__
        QVERIFY2(endKiB - warmUpKiB < kMaxGrowthKiB, "memory grows after warm-up");
#else
        // AddressSanitizer keeps freed memory in quarantine, so resident
        // memory grows whatever the program does; the normal build checks it.
        qInfo("memory growth not checked under AddressSanitizer");
#endif
        QVERIFY(program->Running());
    }

    void eventNetwork()
    {
        QByteArray names;
        for (int i = 0; i < kEventStations; ++i)
            names += QByteArray::fromStdString(loopback::StationAddress(i)) + "\r\n";
        program->WriteClientNames(names);
        QVERIFY(program->Start());
        QVERIFY(program->WaitListening());
        int baselineSockets = -1;
        {
            const std::unique_ptr<Peer> probe = program->Accepted("127.0.0.250");
            QVERIFY(probe);
            baselineSockets = program->OpenSockets() - 1;
        }
        const std::string slow = loopback::StationAddress(kSlowStation);
        std::optional<TrafficShaping> slowLink;
        if (whyNotShaped.isEmpty())
            slowLink.emplace(std::vector<ShapedLink>{{"80mbit", {"ip dst " + slow + "/32"}},
                                                     {"2mbit", {"ip src " + slow + "/32"}}});
        else
            qInfo("the slow link is not shaped: %s", qPrintable(whyNotShaped));

        EventNetworkSetup setup;
        setup.port = 7322;
        setup.stations = kEventStations;
        setup.seconds = double(SoakSeconds());
        setup.drainSeconds = 120;
        setup.pausing = kPausingStation;
        setup.pauseAt = 5;
        setup.pauseSeconds = 8;
        setup.pauseEverySeconds = 30;
        setup.unmeasured = {kSlowStation, kPausingStation};
        setup.seed = 20240611;
        EventFigures figures;
        try {
            figures = RunEventNetwork(setup);
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        qInfo("event network: %.0f s, %llu entries sent, %llu checked whole at stations, %d unlisted clients",
              setup.seconds, qulonglong(figures.entries), qulonglong(figures.deliveries), figures.unlistedClients);
        QVERIFY(figures.unlistedClients > 0);
        const bool released =
            WaitFor([&] { return program->OpenSockets() == baselineSockets; }, 20000);
        QVERIFY2(released, qPrintable(QString("%1 sockets, %2 at start").arg(program->OpenSockets()).arg(baselineSockets)));
        QVERIFY(program->Running());
    }

private:
    bool Connect(const char* address, int sender)
    {
        std::unique_ptr<Peer> peer = program->Accepted(address);
        if (!peer)
            return false;
        connections.push_back({std::move(peer), address, sender});
        ++connectionsMade;
        return true;
    }

    // One or two stations come or go: a new receiver, one that closes in
    // order, one that resets, or a sender that reconnects. Resets only while
    // warming up: each leaves its error report open (nobody is there to
    // answer it), and every open report holds memory of its own.
    void Churn(bool warmingUp)
    {
        const int steps = 1 + int(rng() % 2);
        for (int step = 0; step < steps; ++step) {
            std::vector<size_t> receivers;
            for (size_t i = 0; i < connections.size(); ++i)
                if (connections[i].sender < 0)
                    receivers.push_back(i);
            const int action = int(rng() % 10);
            if (action < 4 && receivers.size() < size_t(kMaxReceivers)) {
                QVERIFY(Connect(kReceiverAddresses[rng() % std::size(kReceiverAddresses)], -1));
            } else if (action < 9 && receivers.size() > size_t(kMinReceivers)) {
                const size_t leaving = receivers[rng() % receivers.size()];
                if (action == 8 && warmingUp) {
                    connections[leaving].peer->Reset();
                    ++resets;
                }
                connections.erase(connections.begin() + qsizetype(leaving));
            } else if (action == 9) {
                const int k = int(rng() % kSenders);
                std::erase_if(connections, [k](const Connection& c) { return c.sender == k; });
                QVERIFY(Connect(kSenderAddresses[k], k));
            }
        }
    }

    // Every sender writes its share, one write at a time, while every
    // connection reads; then each must hold exactly its due.
    void RunEpoch(int epoch)
    {
        std::array<QList<QByteArray>, kSenders> writes;
        Streams sent;
        for (int k = 0; k < kSenders; ++k) {
            const int count = int(rng() % (kMaxWritesPerSender + 1));
            for (int i = 0; i < count; ++i) {
                const qsizetype size = 1 + qsizetype(rng() % (1u << (rng() % (kMaxWriteBits + 1))));
                QByteArray bytes = RandomBytes(size, quint32(rng()));
                for (char& b : bytes)
                    b = char((uchar(b) & ~3u) | uint(k));
                writes[size_t(k)] << bytes;
                sent[size_t(k)] += bytes;
            }
        }
        std::array<Peer*, kSenders> senders{};
        QList<Peer*> all;
        for (const Connection& c : connections) {
            all << c.peer.get();
            if (c.sender >= 0)
                senders[size_t(c.sender)] = c.peer.get();
        }

        std::array<qsizetype, kSenders> next{};
        const auto complete = [&] {
            for (int k = 0; k < kSenders; ++k)
                if (next[size_t(k)] < writes[size_t(k)].size() || !senders[size_t(k)]->Sent())
                    return false;
            for (const Connection& c : connections)
                if (c.peer->closedByServer() || c.peer->received.size() < DueSize(c, sent))
                    return false;
            return true;
        };
        QDeadlineTimer deadline(kEpochTimeoutMs);
        while (!complete() && !deadline.hasExpired()) {
            for (int k = 0; k < kSenders; ++k)
                if (senders[size_t(k)]->Sent() && next[size_t(k)] < writes[size_t(k)].size())
                    senders[size_t(k)]->Queue(writes[size_t(k)][next[size_t(k)]++]);
            Peer::PollOnce(all, 5);
        }

        for (const Connection& c : connections) {
            QVERIFY2(!c.peer->closedByServer(), qPrintable(QString("epoch %1: %2 was dropped").arg(epoch).arg(c.address)));
            const QString difference = Difference(c, sent);
            QVERIFY2(difference.isEmpty(), qPrintable(QString("epoch %1: %2").arg(epoch).arg(difference)));
            relayedBytes += c.peer->received.size();
            c.peer->received.clear();
        }
    }

    std::mt19937 rng{20240611};
    QString whyNotShaped; // empty: this test runs in a network of its own, its lo shaped as asked
    std::unique_ptr<ProgramUnderTest> program;
    std::vector<Connection> connections; // the senders' and the receivers' in one list
    qint64 relayedBytes = 0;
    int connectionsMade = 0;
    int resets = 0;
};

QTEST_GUILESS_MAIN(SoakTest)
#include "test_soak.moc"
