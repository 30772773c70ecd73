// The message log's rules on a memo sized like the window's: new lines on
// top, the bound on its rows, and the relay's cut to the newest rows.

#include "MessageLog.h"
#include "WidgetRows.h"
#include "platform/controls/Memo.h"

#include <QTest>
#include <QTextDocument>

using namespace platform;
using messagelog::kMaxLogRows;

namespace {

const QByteArray kWide = "< a message is sent away a client: 127.0.0.2 and a much longer tail that cannot "
                         "fit in one row of the log, nor in two of them, so that it wraps over three or "
                         "more rows of the memo at the width the window gives it";

// The last paragraph of the memo's text, with its line break if it has one.
QByteArray BottomParagraph(const TMemo& memo)
{
    const QByteArray text = memo.Text();
    return text.mid(text.lastIndexOf('\n', text.size() - 2) + 1);
}

} // namespace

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
    void cut_data();
    void cut();
    void boundHoldsWithoutRelay_data();
    void boundHoldsWithoutRelay();
    void steadyRelayLeavesWidgetAlone();
};

void TestMessageLog::cut_data()
{
    QTest::addColumn<QByteArray>("bottom"); // the entry under the written lines
    QTest::addColumn<int>("written");       // lines written above it
    QTest::addColumn<int>("rows");          // rows left by the cut
    QTest::addColumn<QByteArray>("left");   // the bottom paragraph then; empty: a first part of `bottom`
    const QByteArray emptyLine; // the log's initial content
    QTest::newRow("25 with the empty one") << emptyLine << 24 << 20 << QByteArray("line 4\r\n");
    QTest::newRow("exactly 20: nothing cut") << emptyLine << 19 << 20 << QByteArray("\r\n");
    QTest::newRow("21") << emptyLine << 20 << 20 << QByteArray("line 0\r\n");
    QTest::newRow("few") << emptyLine << 3 << 4 << QByteArray("\r\n");
    QTest::newRow("wrapped bottom entry keeps its first row") << kWide << 19 << 20 << QByteArray();
    QTest::newRow("wrapped bottom entry cut whole") << kWide << 20 << 20 << QByteArray("line 0\r\n");
}

// The relay's cut: bottom rows go one displayed row at a time, so a wrapped
// entry at the bottom keeps its first rows, and its line break goes with
// the last row removed.
void TestMessageLog::cut()
{
    QFETCH(QByteArray, bottom);
    QFETCH(int, written);
    QFETCH(int, rows);
    QFETCH(QByteArray, left);
    WindowMemo memo;
    memo.SetText(bottom + "\r\n");
    if (!bottom.isEmpty())
        QVERIFY2(memo.LineCount() >= 3, "the entry must wrap over three rows");
    for (int i = 0; i < written; ++i)
        messagelog::AddLogLine(memo, "line " + QByteArray::number(i));

    messagelog::TrimMessageMemo(memo);
    QCOMPARE(memo.LineCount(), rows);
    QCOMPARE(memo.LineText(0), "line " + QByteArray::number(written - 1));
    const QByteArray bottomLeft = BottomParagraph(memo);
    if (left.isEmpty()) {
        QVERIFY2(bottom.startsWith(bottomLeft) && bottomLeft.size() < bottom.size(), bottomLeft);
        QCOMPARE(memo.LineText(rows - 1), bottomLeft);
    } else {
        QCOMPARE(bottomLeft, left);
    }
    QCOMPARE(WidgetRows(memo), rows);
}

void TestMessageLog::boundHoldsWithoutRelay_data()
{
    QTest::addColumn<QByteArray>("oldest"); // the first line written
    QTest::addColumn<int>("written");       // lines written after it
    QTest::addColumn<int>("rows");          // rows the log holds then
    QTest::addColumn<bool>("oldestCut");    // the bound took the oldest entry's last rows
    // The initial empty line is the first to go.
    QTest::newRow("below the bound") << QByteArray("first") << 100 << 102 << false;
    QTest::newRow("at the bound") << QByteArray("first") << kMaxLogRows - 2 << kMaxLogRows << false;
    QTest::newRow("far past it") << QByteArray("first") << 3 * kMaxLogRows << kMaxLogRows << false;
    QTest::newRow("wrapped oldest entry") << kWide << kMaxLogRows - 2 << kMaxLogRows << true;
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
    const QByteArray bottom = BottomParagraph(memo);
    if (oldestCut)
        QVERIFY2(oldest.startsWith(bottom) && bottom.size() < oldest.size(), bottom);
    else
        QVERIFY2(bottom.endsWith("\r\n"), bottom);

    // The relay's cut keeps the newest rows, whatever the bound removed.
    messagelog::TrimMessageMemo(memo);
    QCOMPARE(memo.LineCount(), messagelog::kLogLinesKept);
    QCOMPARE(memo.LineText(0), newest);
}

// A steady relay writes the same delivery lines over and over; between two
// refreshes the cut drops every line the widget has not got yet. The rows
// kept are then the rows already shown, and the widget is not touched.
void TestMessageLog::steadyRelayLeavesWidgetAlone()
{
    WindowMemo memo;
    const auto relay = [&memo] {
        for (int station = 2; station <= 5; ++station)
            messagelog::AddLogLine(memo, "< a message is sent away a client: 127.0.0." + QByteArray::number(station));
        messagelog::TrimMessageMemo(memo);
    };
    for (int i = 0; i < 50; ++i)
        relay();
    memo.SyncWidget();
    int edits = 0;
    connect(memo.document(), &QTextDocument::contentsChange, &memo, [&edits] { ++edits; });
    for (int i = 0; i < 50; ++i)
        relay();
    memo.SyncWidget();
    QCOMPARE(edits, 0);
    QCOMPARE(memo.toPlainText(), QString::fromLatin1(memo.Text()).replace("\r\n", "\n"));

    // A line of another kind shows among them.
    messagelog::AddLogLine(memo, "127.0.0.9 - connected");
    for (int i = 0; i < 3; ++i)
        relay();
    memo.SyncWidget();
    QCOMPARE(memo.toPlainText(), QString::fromLatin1(memo.Text()).replace("\r\n", "\n"));
    QVERIFY(memo.toPlainText().contains("127.0.0.9 - connected"));
    QCOMPARE(WidgetRows(memo), messagelog::kLogLinesKept);
}

QTEST_MAIN(TestMessageLog)
#include "test_message_log.moc"
