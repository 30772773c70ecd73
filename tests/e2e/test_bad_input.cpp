// The real program given bytes no text protocol would send: every byte
// value, one write far larger than any buffer, and no bytes at all. Each
// qualifying station gets every byte exactly once and in order, nobody else
// gets anything, and the program goes on accepting and relaying.

#include "Peer.h"
#include "ProgramUnderTest.h"
#include "TestBytes.h"

#include <QtTest>

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <thread>

namespace {

const char* const kOutsider = "127.0.0.20"; // not listed: relayed to never

// Relayed after the traffic under test: once every receiver holds it right
// behind what it was given, nothing extra can be on its way from before.
const QByteArray kClosingMark = "\r\n-- end of traffic --\r\n";

// Relays the mark from `sender`; every receiver must then hold exactly
// `expected` and the mark, and each of `nobody` nothing.
void ExpectExactlyThenMark(Peer& sender, const QList<Peer*>& receivers, const QByteArray& expected,
                           const QList<Peer*>& nobody)
{
    QVERIFY(Peer::Relay(sender, receivers, kClosingMark));
    for (Peer* r : receivers) {
        QVERIFY(!r->closedByServer());
        QCOMPARE(r->received, expected + kClosingMark);
    }
    Peer::PollOnce(nobody, 0);
    for (Peer* n : nobody)
        QCOMPARE(n->received, QByteArray());
}

} // namespace

class BadInputTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        program = std::make_unique<ProgramUnderTest>();
        program->WriteClientNames(kThreeStations);
        QVERIFY(program->Start());
        QVERIFY(program->WaitListening());
    }
    void cleanup() { program.reset(); }

    // Each piece is one write, relayed to the end before the next is sent.
    void arbitraryBytesReachEveryStation_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QList<QByteArray> eachValueAlone;
        for (int i = 0; i < 256; ++i)
            eachValueAlone << QByteArray(1, char(i));
        QByteArray descending = AllByteValues();
        std::reverse(descending.begin(), descending.end());
        QTest::addRow("every value, up and down") << QList<QByteArray>{AllByteValues() + descending};
        QTest::addRow("every value as a chunk of its own") << eachValueAlone;
        QTest::addRow("NUL bytes only") << QList<QByteArray>{QByteArray(65536, '\0')};
        QTest::addRow("random bytes") << QList<QByteArray>{RandomBytes(1 << 20, 7), RandomBytes(333, 8)};
    }
    void arbitraryBytesReachEveryStation()
    {
        QFETCH(QList<QByteArray>, pieces);
        // .3 twice (a host with two client programs), and the sender's host
        // again: that one is skipped like the sender.
        auto sender = program->Accepted("127.0.0.2");
        auto senderHostAgain = program->Accepted("127.0.0.2");
        auto first = program->Accepted("127.0.0.3");
        auto second = program->Accepted("127.0.0.3");
        auto other = program->Accepted("127.0.0.4");
        auto outsider = program->Accepted(kOutsider);
        QVERIFY(sender && senderHostAgain && first && second && other && outsider);
        const QList<Peer*> receivers{first.get(), second.get(), other.get()};

        QByteArray all;
        for (const QByteArray& piece : pieces) {
            QVERIFY(Peer::Relay(*sender, receivers, piece));
            all += piece;
        }
        ExpectExactlyThenMark(*sender, receivers, all, {sender.get(), senderHostAgain.get(), outsider.get()});
        program->ExpectStillRelaying(*sender, "127.0.0.4");
    }

    // One send call hands the whole buffer over; the program takes it in
    // pieces while both stations read as fast as they can.
    void sixtyFourMebibytesInOneWrite()
    {
        auto sender = program->Accepted("127.0.0.2");
        auto a = program->Accepted("127.0.0.3");
        auto b = program->Accepted("127.0.0.4");
        QVERIFY(sender && a && b);
        const QByteArray payload = RandomBytes(64 << 20, 11);

        const int fd = sender->fd();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // A program that stops reading must not keep the send blocked forever.
        const timeval limit{180, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ssize_t taken = -1;
        std::thread writer([&] { taken = ::send(fd, payload.constData(), size_t(payload.size()), MSG_NOSIGNAL); });
        const bool ended = Peer::PumpUntil({a.get(), b.get()}, [&] {
            const auto done = [&](const Peer* p) { return p->received.size() >= payload.size() || p->closedByServer(); };
            return done(a.get()) && done(b.get());
        }, 180000);
        writer.join();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        QCOMPARE(qint64(taken), qint64(payload.size()));
        QVERIFY(ended);

        QVERIFY2(!a->closedByServer() && !b->closedByServer(),
                 qPrintable(QString("dropped after %1 and %2 of %3 bytes")
                                .arg(a->received.size()).arg(b->received.size()).arg(payload.size())));
        ExpectExactlyThenMark(*sender, {a.get(), b.get()}, payload, {sender.get()});
        program->ExpectStillRelaying(*sender, "127.0.0.3");
    }

    // A station that connects, writes nothing (a send of zero bytes puts
    // nothing on the wire) and half-closes: the program lets it go without
    // relaying anything, and a one-byte chunk right behind it arrives once.
    void connectionThatSendsNothing()
    {
        auto sender = program->Accepted(kOutsider);
        auto a = program->Accepted("127.0.0.2");
        auto b = program->Accepted("127.0.0.4");
        auto silent = program->Accepted("127.0.0.3");
        QVERIFY(sender && a && b && silent);

        QCOMPARE(::send(silent->fd(), "", 0, MSG_NOSIGNAL), ssize_t(0));
        silent->ShutdownWrite();
        const QByteArray tiny(1, '\0');
        QVERIFY(Peer::Relay(*sender, {a.get(), b.get()}, tiny));
        QVERIFY(Peer::PumpUntil({silent.get()}, [&] { return silent->closedByServer(); }));
        // Whether the byte reached it before its close is a matter of timing.
        QCOMPARE(silent->received, tiny.left(silent->received.size()));

        ExpectExactlyThenMark(*sender, {a.get(), b.get()}, tiny, {sender.get()});
        // Its address left the Active connect list with it; a new connection
        // from it is listed and relayed to.
        program->ExpectStillRelaying(*sender, "127.0.0.3");
    }

private:
    std::unique_ptr<ProgramUnderTest> program;
};

QTEST_GUILESS_MAIN(BadInputTest)
#include "test_bad_input.moc"
