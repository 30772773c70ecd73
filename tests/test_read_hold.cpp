// The read hold's rule as a table: the queues of the stations one chunk went
// to, and whether the sender is held back after it; then when a draining
// queue lets held senders read again. The rule at work between real
// connections is in test_server_socket.

#include "platform/sockets/ReadHold.h"

#include <QtTest>

using namespace platform;

namespace {

// Behind above 1000 bytes, resuming at 500.
constexpr TReadHoldRules kRules{1000, 500, 1000};

// A sender that counts how often the hold changed for it.
struct CountingSender : THoldableSender {
    int changes = 0;
    void ReadHoldChanged() override { ++changes; }
};

} // namespace

class TestReadHold : public QObject {
    Q_OBJECT
private slots:
    void senderHeldOnlyWhenEveryStationIsBehind_data()
    {
        QTest::addColumn<QList<qsizetype>>("queued"); // per station the chunk went to
        QTest::addColumn<bool>("held");
        QTest::addRow("went nowhere") << QList<qsizetype>{} << false;
        QTest::addRow("one station at the mark") << QList<qsizetype>{1000} << false;
        QTest::addRow("one station past the mark") << QList<qsizetype>{1001} << true;
        QTest::addRow("all behind") << QList<qsizetype>{5000, 1001, 90000} << true;
        QTest::addRow("one of many keeps up") << QList<qsizetype>{5000, 0, 90000} << false;
        QTest::addRow("the last one keeps up") << QList<qsizetype>{5000, 90000, 1000} << false;
    }
    void senderHeldOnlyWhenEveryStationIsBehind()
    {
        QFETCH(QList<qsizetype>, queued);
        QFETCH(bool, held);
        TReadTally tally;
        for (qsizetype bytes : queued)
            tally.Delivered(bytes, kRules);
        QCOMPARE(tally.HoldsSender(), held);
    }

    void drainingQueueLetsSendersResume_data()
    {
        QTest::addColumn<qint64>("before");
        QTest::addColumn<qint64>("after");
        QTest::addColumn<bool>("resumes");
        QTest::addRow("falls to the resume mark") << qint64(501) << qint64(500) << true;
        QTest::addRow("falls to empty") << qint64(5000) << qint64(0) << true;
        QTest::addRow("falls but stays above") << qint64(5000) << qint64(501) << false;
        QTest::addRow("was below already") << qint64(500) << qint64(0) << false;
        QTest::addRow("rises past it") << qint64(0) << qint64(5000) << false;
    }
    void drainingQueueLetsSendersResume()
    {
        QFETCH(qint64, before);
        QFETCH(qint64, after);
        QFETCH(bool, resumes);
        QCOMPARE(LetsSendersResume(before, after, kRules), resumes);
    }

    // A read whose chunk went only to stations behind holds its sender;
    // one whose handler closed the sender holds nothing, so no freed
    // sender is left to be woken later.
    void aSenderClosedInItsOwnReadIsNotHeld_data()
    {
        QTest::addColumn<bool>("senderOpen");
        QTest::addRow("open after its read") << true;
        QTest::addRow("closed by its read's handler") << false;
    }
    void aSenderClosedInItsOwnReadIsNotHeld()
    {
        QFETCH(bool, senderOpen);
        TReadHold hold(kRules, [] {});
        CountingSender sender, station;
        hold.BeginRead(&sender);
        hold.Delivered(&station, 5000);
        hold.EndRead(senderOpen);
        QCOMPARE(hold.Holds(&sender), senderOpen);
        QCOMPARE(sender.changes, senderOpen ? 1 : 0);
    }
};

QTEST_GUILESS_MAIN(TestReadHold)
#include "test_read_hold.moc"
