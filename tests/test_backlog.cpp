// How far behind a station is, against the marks' table: bytes waiting
// over a mark, and for how long, as a table of steps on a clock of the
// test's own.

#include "platform/sockets/Backlog.h"

#include <QtTest>

using namespace platform;

namespace {

// One observation fed to the backlog: the bytes waiting then, and the reading the clock gives for
// it in milliseconds from the test's own zero.
struct Step {
    qint64 waiting;
    qint64 at; // steady milliseconds
};

// The byte marks of two of the marks, read from Rule at compile time; rows sit exactly at a mark
// and one byte past it, so being at the mark counts as not over it and only going past it does.
constexpr qint64 kWindow = Rule(TBacklogMark::Window).bytes;
constexpr qint64 kHold = Rule(TBacklogMark::ReadHold).bytes;

} // namespace

// Registered so that a list of steps and a mark can be columns of the data table.
Q_DECLARE_METATYPE(QList<Step>)
Q_DECLARE_METATYPE(TBacklogMark)

class TestBacklog : public QObject {
    Q_OBJECT
private slots:
    // Each row gives the steps, the mark asked about, when it is asked, and the expected answer.
    // Window needs a full second over its mark: one byte past it from 0 is not over at 999 but is
    // over at 1000. A dip to the mark at 500 starts the count again from 600, so the answer is
    // false at 1500 (900 ms) and true at 1600. Read hold and drop rows ask at time 0, so their
    // answer does not wait for any time to pass.
    void overAMarkForItsTime_data()
    {
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<TBacklogMark>("mark");
        QTest::addColumn<qint64>("askedAt");
        QTest::addColumn<bool>("over");
        const TBacklogMark window = TBacklogMark::Window;
        QTest::addRow("a burst taken at once") << QList<Step>{{kWindow * 8, 0}, {0, 500}} << window << qint64(1500) << false;
        QTest::addRow("over for less than a second") << QList<Step>{{kWindow + 1, 0}} << window << qint64(999) << false;
        QTest::addRow("over for a second") << QList<Step>{{kWindow + 1, 0}} << window << qint64(1000) << true;
        QTest::addRow("at the mark, for long") << QList<Step>{{kWindow, 0}} << window << qint64(60000) << false;
        QTest::addRow("growing keeps its start") << QList<Step>{{kWindow + 1, 0}, {kWindow * 4, 900}} << window
                                                 << qint64(1000) << true;
        QTest::addRow("a dip under the mark starts anew")
            << QList<Step>{{kWindow + 1, 0}, {kWindow, 500}, {kWindow + 1, 600}} << window << qint64(1500) << false;
        QTest::addRow("a second after the dip") << QList<Step>{{kWindow + 1, 0}, {kWindow, 500}, {kWindow + 1, 600}}
                                                << window << qint64(1600) << true;
        QTest::addRow("warning: over its mark for a second")
            << QList<Step>{{Rule(TBacklogMark::Warning).bytes + 1, 0}} << TBacklogMark::Warning << qint64(1000) << true;
        QTest::addRow("warning: over the window's mark only")
            << QList<Step>{{Rule(TBacklogMark::Warning).bytes, 0}} << TBacklogMark::Warning << qint64(9000) << false;
        QTest::addRow("read hold: at once") << QList<Step>{{kHold + 1, 0}} << TBacklogMark::ReadHold << qint64(0) << true;
        QTest::addRow("read hold: at its mark") << QList<Step>{{kHold, 0}} << TBacklogMark::ReadHold << qint64(0) << false;
        QTest::addRow("drop: any byte waiting") << QList<Step>{{1, 0}} << TBacklogMark::Drop << qint64(0) << true;
        QTest::addRow("drop: drained") << QList<Step>{{1, 0}, {0, 1}} << TBacklogMark::Drop << qint64(1) << false;
    }
    // Feeds the steps in order, each with a clock that returns only that step's time, then checks
    // the bytes held and the answer at the asked time.
    void overAMarkForItsTime()
    {
        QFETCH(QList<Step>, steps);
        QFETCH(TBacklogMark, mark);
        QFETCH(qint64, askedAt);
        QFETCH(bool, over);
        TBacklog backlog;
        for (const Step& step : steps)
            backlog.Follow(step.waiting, [&] { return step.at; });
        // Every row has at least one step, so back() is defined.
        QCOMPARE(backlog.Waiting(), steps.back().waiting);
        QCOMPARE(backlog.Over(mark, askedAt), over);
    }
};

QTEST_APPLESS_MAIN(TestBacklog)
#include "test_backlog.moc"
