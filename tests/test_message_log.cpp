// The message log's rules on a memo sized like the window's: new lines on
// top, the bound on its rows, and the relay's cut to the newest rows.

#include "MessageLog.h"
#include "platform/Memo.h"

#include <QTest>

using namespace platform;
using messagelog::kMaxLogRows;

class TestMessageLog : public QObject {
    Q_OBJECT

    // The window's memo: 344 pixels wide, the log's designed height.
    struct WindowMemo : TMemo {
        WindowMemo() : TMemo(nullptr)
        {
            resize(344, 88);
            show();
            SetText("\r\n");
        }
    };

private slots:
    void boundHoldsWithoutRelay_data();
    void boundHoldsWithoutRelay();
};

void TestMessageLog::boundHoldsWithoutRelay_data()
{
    QTest::addColumn<QByteArray>("oldest"); // the first line written
    QTest::addColumn<int>("written");       // lines written after it
    QTest::addColumn<int>("rows");          // rows the log holds then
    QTest::addColumn<bool>("oldestCut");    // the bound took the oldest entry's last rows
    const QByteArray wide = "< a message is sent away a client: 127.0.0.2 and a much longer tail "
                            "that cannot fit in one row of the log at all";
    // The initial empty line is the first to go.
    QTest::newRow("below the bound") << QByteArray("first") << 100 << 102 << false;
    QTest::newRow("at the bound") << QByteArray("first") << kMaxLogRows - 2 << kMaxLogRows << false;
    QTest::newRow("far past it") << QByteArray("first") << 3 * kMaxLogRows << kMaxLogRows << false;
    QTest::newRow("wrapped oldest entry") << wide << kMaxLogRows - 2 << kMaxLogRows << true;
}

void TestMessageLog::boundHoldsWithoutRelay()
{
    QFETCH(QByteArray, oldest);
    QFETCH(int, written);
    QFETCH(int, rows);
    QFETCH(bool, oldestCut);
    WindowMemo memo;
    messagelog::AddLogLine(memo, oldest);
    for (int i = 0; i < written; ++i)
        messagelog::AddLogLine(memo, "127.0.0." + QByteArray::number(i % 250) + " - connected " +
                                         QByteArray::number(i));
    QCOMPARE(memo.LineCount(), rows);
    const QByteArray newest = memo.LineText(0);
    QVERIFY2(newest.endsWith(" " + QByteArray::number(written - 1)), newest);
    // A wrapped entry at the bottom loses its last rows first, and keeps its first.
    const QByteArray text = memo.Text();
    const QByteArray bottom = text.mid(text.lastIndexOf('\n', text.size() - 2) + 1);
    if (oldestCut)
        QVERIFY2(oldest.startsWith(bottom) && bottom.size() < oldest.size(), bottom);
    else
        QVERIFY2(bottom.endsWith("\r\n"), bottom);

    // The relay's cut keeps the newest rows, whatever the bound removed.
    messagelog::TrimMessageMemo(memo);
    QCOMPARE(memo.LineCount(), messagelog::kLogLinesKept);
    QCOMPARE(memo.LineText(0), newest);
}

QTEST_MAIN(TestMessageLog)
#include "test_message_log.moc"
