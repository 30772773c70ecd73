// The read hold's rules as one table: each case is a script of queue sizes,
// checks and closes at given microseconds, with whether reading is held and
// when the next check is due after every step.

#include "platform/ReadHold.h"

#include <QtTest>

#include <array>

using namespace platform;

namespace {

// Mark 1000 bytes, stall check 250 us, bound 500 us.
constexpr TReadHoldRules kRules{1000, 250, 500};

enum class Op { Queue, Check, Close };

struct Step {
    Op op;
    int who;           // connection 0 or 1 (Queue, Close)
    qsizetype queued;  // Queue: bytes in its queue now
    qsizetype sent;    // Queue: bytes it sent since its last report
    qint64 at;         // microseconds
    bool held;         // reading held afterwards
    qint64 next;       // NextCheckAt afterwards
};

Step Q(int who, qsizetype queued, qsizetype sent, qint64 at, bool held, qint64 next)
{
    return {Op::Queue, who, queued, sent, at, held, next};
}
Step C(qint64 at, bool held, qint64 next)
{
    return {Op::Check, 0, 0, 0, at, held, next};
}
Step X(int who, qint64 at, bool held, qint64 next)
{
    return {Op::Close, who, 0, 0, at, held, next};
}

using Script = QList<Step>;

} // namespace

Q_DECLARE_METATYPE(Script)

class TestReadHold : public QObject {
    Q_OBJECT
private slots:
    void rules_data()
    {
        QTest::addColumn<Script>("script");
        QTest::newRow("rising past the mark holds") << Script{Q(0, 1000, 0, 0, false, -1), Q(0, 1001, 0, 1, true, 251)};
        QTest::newRow("between half the mark and the mark still holds")
            << Script{Q(0, 1001, 0, 0, true, 250), Q(0, 501, 500, 10, true, 250)};
        QTest::newRow("below half the mark releases")
            << Script{Q(0, 1001, 0, 0, true, 250), Q(0, 500, 501, 10, false, -1)};
        QTest::newRow("a holder that sent nothing for one check is stalled")
            << Script{Q(0, 1001, 0, 0, true, 250), C(249, true, 250), C(250, false, -1), Q(0, 2000, 0, 260, false, -1)};
        QTest::newRow("a stalled holder that sends again holds again, within what is left of the bound")
            << Script{Q(0, 1001, 0, 0, true, 250), C(250, false, -1), Q(0, 1100, 1, 260, true, 510),
                      Q(0, 1050, 50, 400, true, 510), C(510, false, -1)};
        QTest::newRow("a holder that keeps sending holds no longer than the bound, until its queue empties")
            << Script{Q(0, 1001, 0, 0, true, 250),   Q(0, 900, 101, 100, true, 250), C(250, true, 500),
                      Q(0, 800, 100, 400, true, 500), C(500, false, -1),             Q(0, 1001, 0, 600, false, -1),
                      Q(0, 0, 1001, 700, false, -1), Q(0, 1001, 0, 800, true, 1050)};
        QTest::newRow("the bound counts every hold since the queue was last empty")
            << Script{Q(0, 1001, 0, 0, true, 250), Q(0, 400, 601, 200, false, -1), Q(0, 1001, 0, 300, true, 550),
                      Q(0, 900, 101, 400, true, 550), C(550, true, 600), C(600, false, -1)};
        QTest::newRow("each holder is checked from the start of its own hold")
            << Script{Q(0, 1001, 0, 0, true, 250), Q(1, 1001, 0, 200, true, 250), Q(0, 0, 1001, 210, true, 450),
                      C(250, true, 450), C(450, false, -1)};
        QTest::newRow("with two holders reading resumes only when both let go")
            << Script{Q(0, 1001, 0, 0, true, 250), Q(1, 1001, 0, 10, true, 250), Q(0, 0, 1001, 20, true, 260),
                      Q(1, 0, 1001, 30, false, -1)};
        QTest::newRow("a holding connection that closes releases")
            << Script{Q(0, 1001, 0, 0, true, 250), Q(1, 1001, 0, 10, true, 250), X(0, 20, true, 260),
                      X(1, 30, false, -1)};
    }

    void rules()
    {
        QFETCH(Script, script);
        TReadHold hold(kRules);
        std::array<TReadHold::THolder, 2> connections;
        bool held = false;
        for (qsizetype i = 0; i < script.size(); ++i) {
            const Step& step = script[i];
            bool changed = false;
            switch (step.op) {
            case Op::Queue:
                changed = hold.QueueChanged(connections[size_t(step.who)], step.queued, step.sent, step.at);
                break;
            case Op::Check: changed = hold.Check(step.at); break;
            case Op::Close: changed = hold.Forget(connections[size_t(step.who)], step.at); break;
            }
            const QByteArray where = "step " + QByteArray::number(i + 1);
            QVERIFY2(hold.ReadingHeld() == step.held, where);
            QVERIFY2(changed == (held != step.held), where + ": the change reported");
            QVERIFY2(hold.NextCheckAt() == step.next,
                     where + ": next check at " + QByteArray::number(hold.NextCheckAt()));
            held = step.held;
        }
    }
};

QTEST_APPLESS_MAIN(TestReadHold)
#include "test_read_hold.moc"
