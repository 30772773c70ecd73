// List box, memo and error-report rules, on real widgets.

#include "platform/application/Application.h"
#include "platform/Exceptions.h"
#include "platform/controls/ListBox.h"
#include "platform/controls/Memo.h"
#include "platform/controls/ReadableText.h"
#include "WidgetRows.h"

#include <QMessageBox>
#include <QRandomGenerator>
#include <QTest>
#include <QTimer>

using namespace platform;

namespace {

QByteArray Repeat(const char* word, int times)
{
    QByteArray text;
    for (int i = 0; i < times; ++i)
        text += (i ? " " : "") + QByteArray(word);
    return text;
}

} // namespace

class TestControls : public QObject {
    Q_OBJECT
    TApplication application;

private slots:
    void contrastAndDimmedText_data();
    void contrastAndDimmedText();
    void errorReportText_data();
    void errorReportText();
    void errorReportsShowOneAtATime();
    void errorReportShowsPathsInTheLocalesEncoding();
    void errorReportIsADialogOfTheMainWindow_data();
    void errorReportIsADialogOfTheMainWindow();
    void listBoxSortsAndFinds();
    void listBoxFindsFirstThroughChanges();
    void listBoxIndexErrors();
    void listBoxPaintsBurstsTogether();
    void listBoxKeepsExactBytes();
    void memoCountsDisplayedRows_data();
    void memoCountsDisplayedRows();
    void memoCountsRowsAtTheEdge();
    void memoWidgetFollowsModel();
    void memoRewritesOnlyChangedRows_data();
    void memoRewritesOnlyChangedRows();
};

void TestControls::errorReportText_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("letter") << QByteArray("Stream write error") << QByteArray("Stream write error.");
    QTest::newRow("digit") << QByteArray("Asynchronous socket error 10054")
                           << QByteArray("Asynchronous socket error 10054.");
    QTest::newRow("bracket") << QByteArray("List index out of bounds (3)")
                             << QByteArray("List index out of bounds (3)");
    QTest::newRow("quote") << QByteArray("on API 'bind'") << QByteArray("on API 'bind'");
    QTest::newRow("point") << QByteArray("done.") << QByteArray("done.");
    QTest::newRow("slash") << QByteArray("/tmp/x/") << QByteArray("/tmp/x/.");
    QTest::newRow("exclamation") << QByteArray("stop!") << QByteArray("stop!");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestControls::errorReportText()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, shown);
    QCOMPARE(ErrorReportText(message), shown);
}

void TestControls::errorReportsShowOneAtATime()
{
    // A second error while the first box waits for its OK gets its own box
    // after the first, never one inside it.
    QList<QString> shown;
    int mostOpenAtOnce = 0;
    bool secondRaised = false;
    QTimer operatorAtTheScreen;
    connect(&operatorAtTheScreen, &QTimer::timeout, this, [&] {
        QList<QMessageBox*> open;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
                open << box;
        mostOpenAtOnce = std::max(mostOpenAtOnce, int(open.size()));
        for (QMessageBox* box : open) {
            if (shown.isEmpty() || shown.back() != box->text())
                shown << box->text();
            if (box->text() == "first." && !secondRaised) {
                secondRaised = true;
                application.HandleException(std::runtime_error("second"));
                continue;  // leave it open while the second error comes
            }
            QCOMPARE(box->windowTitle(), QString("TALVEX_Log_Server"));
            QCOMPARE(box->icon(), QMessageBox::Critical);
            box->done(QMessageBox::Ok);
        }
    });
    operatorAtTheScreen.start(20);
    application.Title = "TALVEX_Log_Server";
    application.HandleException(std::runtime_error("first"));
    QTRY_COMPARE_WITH_TIMEOUT(shown, (QList<QString>{"first.", "second."}), 10000);
    QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
    QCOMPARE(mostOpenAtOnce, 1);
}

void TestControls::errorReportShowsPathsInTheLocalesEncoding()
{
    // A home directory with accented letters, as the file system has it.
    const QByteArray path = "/home/Zo\xC3\xAB/\xD0\x96\xD1\x83\xD1\x80\xD0\xBD\xD0\xB0\xD0\xBB/ClientNames.dat";
    QString shown;
    QTimer operatorAtTheScreen;
    connect(&operatorAtTheScreen, &QTimer::timeout, this, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown = box->text();
            box->done(QMessageBox::Ok);
        }
    });
    operatorAtTheScreen.start(20);
    application.HandleException(EFCreateError("Cannot create file " + path));
    QTRY_COMPARE_WITH_TIMEOUT(
        shown, QString::fromUtf16(u"Cannot create file /home/Zo\u00EB/\u0416\u0443\u0440\u043D\u0430\u043B/ClientNames.dat."),
        10000);
}

void TestControls::errorReportIsADialogOfTheMainWindow_data()
{
    QTest::addColumn<bool>("shown");
    QTest::newRow("shown") << true;
    // An error in the creation handler: the box does not wait for a
    // window that is not coming, and stands where the window will be.
    QTest::newRow("not shown yet") << false;
}

void TestControls::errorReportIsADialogOfTheMainWindow()
{
    QFETCH(bool, shown);
    QWidget window;
    window.setGeometry(200, 150, 348, 342);
    if (shown)
        window.show();
    application.MainForm = &window;
    QWidget* owner = nullptr;
    QRect seenGeometry;
    QTimer operatorAtTheScreen;
    connect(&operatorAtTheScreen, &QTimer::timeout, this, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); box && box->isVisible()) {
            owner = box->parentWidget();
            seenGeometry = box->geometry();
            box->done(QMessageBox::Ok);
        }
    });
    operatorAtTheScreen.start(20);
    application.HandleException(std::runtime_error("Cannot open file /tmp/ClientNames.dat"));
    QTRY_VERIFY_WITH_TIMEOUT(!seenGeometry.isNull(), 10000);
    application.MainForm = nullptr;
    QCOMPARE(owner, &window);
    const QPoint offCentre = seenGeometry.center() - window.geometry().center();
    QVERIFY2(offCentre.manhattanLength() <= 2, qPrintable(QString("%1,%2").arg(offCentre.x()).arg(offCentre.y())));
}

void TestControls::listBoxSortsAndFinds()
{
    TListBox list(nullptr);
    list.Sorted = true;
    for (const char* text : {"10.0.0.9", "10.0.0.10", "b", "A", "a"})
        list.AddItem(text);
    QList<QByteArray> order;
    for (int i = 0; i < list.ItemCount(); ++i)
        order << list.ItemText(i);
    QCOMPARE(order, (QList<QByteArray>{"10.0.0.10", "10.0.0.9", "A", "a", "b"}));

    QCOMPARE(list.FindExact("B"), 4);
    QCOMPARE(list.FindExact("a"), 2);  // the first of the equal ones
    QCOMPARE(list.FindExact("10.0.0"), -1);
    list.InsertItem(0, "z");  // unsorted even in a sorted list
    QCOMPARE(list.ItemText(0), QByteArray("z"));
    QCOMPARE(list.FindExact("a"), 3);
    list.DeleteItem(3);
    QCOMPARE(list.FindExact("a"), 3);  // the other "a" moved up
    list.DeleteItem(99);  // outside: nothing
    QCOMPARE(list.ItemCount(), 5);
    list.ClearItems();
    QCOMPARE(list.ItemCount(), 0);
    QCOMPARE(list.FindExact("a"), -1);

    // Letters are folded before bytes compare, bytes compare unsigned, and
    // a prefix comes first.
    for (const char* text : {"Zeta", "[", "ab", "\xE9t\xE9", "A", "~"})
        list.AddItem(text);
    order.clear();
    for (int i = 0; i < list.ItemCount(); ++i)
        order << list.ItemText(i);
    QCOMPARE(order, (QList<QByteArray>{"[", "A", "ab", "Zeta", "~", "\xE9t\xE9"}));
}

void TestControls::listBoxFindsFirstThroughChanges()
{
    // Duplicates and case variants inserted, added in sorted place and
    // deleted anywhere, now and then all cleared: after every change
    // FindExact names the first match a plain scan finds.
    static const char* const kTexts[] = {"127.0.0.2", "127.0.0.3", "a", "A", "b", "B", "ab", "aB", "Ab"};
    TListBox list(nullptr);
    list.Sorted = true;
    QRandomGenerator random(7322);
    const auto pick = [&](int bound) { return static_cast<int>(random.bounded(bound)); };
    for (int step = 0; step < 3000; ++step) {
        const QByteArray text = kTexts[pick(std::size(kTexts))];
        if (step % 500 == 499)
            list.ClearItems();
        else if (const int change = pick(3); change == 0)
            list.AddItem(text);
        else if (change == 1)
            list.InsertItem(pick(list.ItemCount() + 1), text);
        else if (list.ItemCount() > 0)
            list.DeleteItem(pick(list.ItemCount()));
        for (const char* wanted : kTexts) {
            int first = -1;
            for (int i = 0; i < list.ItemCount() && first < 0; ++i)
                if (list.ItemText(i).compare(wanted, Qt::CaseInsensitive) == 0)
                    first = i;
            QCOMPARE(list.FindExact(wanted), first);
        }
    }
}

void TestControls::listBoxIndexErrors()
{
    TListBox list(nullptr);
    list.AddItem("x");
    for (int index : {-1, 1}) {
        try {
            list.ItemText(index);
            QFAIL("no error");
        } catch (const EListError& e) {
            QCOMPARE(QByteArray(e.what()), "List index out of bounds (" + QByteArray::number(index) + ")");
        }
        QVERIFY_THROWS_EXCEPTION(EListError, list.IsSelected(index));
    }
    list.SetSelected(0, true);
    QVERIFY(list.IsSelected(0));
}

// A burst of changes is painted together, and the last of them is
// painted soon after the burst, never held.
void TestControls::listBoxPaintsBurstsTogether()
{
    QWidget window; // as in the program: a list inside a window
    TListBox list(&window);
    list.setGeometry(0, 0, 150, 150);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    int paints = 0;
    struct PaintCounter : QObject {
        int& count;
        explicit PaintCounter(int& c) : count(c) {}
        bool eventFilter(QObject*, QEvent* event) override
        {
            count += event->type() == QEvent::Paint;
            return false;
        }
    } counter(paints);
    list.viewport()->installEventFilter(&counter);

    list.AddItem("first");
    QVERIFY(list.updatesEnabled()); // shown at once
    for (int i = 0; i < 1000; ++i) {
        list.InsertItem(0, "127.0.0." + QByteArray::number(i % 250));
        QCoreApplication::processEvents();
    }
    // Two at once: the second comes within the interval the first is in.
    list.InsertItem(0, "next to last");
    list.InsertItem(0, "last");
    QVERIFY(!list.updatesEnabled());
    const int paintsInBurst = paints;
    QVERIFY2(paintsInBurst < 100, QByteArray::number(paintsInBurst));
    QTRY_VERIFY(list.updatesEnabled());
    QTRY_VERIFY(paints > paintsInBurst); // the last changes are painted
    QCOMPARE(list.ItemCount(), 1003);
    QCOMPARE(list.item(0)->text(), QString("last"));
}

void TestControls::listBoxKeepsExactBytes()
{
    TListBox list(nullptr);
    QByteArray all;
    for (int c = 1; c < 256; ++c)
        all += static_cast<char>(c);
    const QByteArray big(10000, 'x');
    list.AddItem(all);
    list.AddItem(big);
    list.AddItem(" spaced ");
    QCOMPARE(list.ItemText(list.FindExact(all)), all);
    QCOMPARE(list.ItemText(list.FindExact(big)), big);
    QCOMPARE(list.ItemText(list.FindExact(" spaced ")), QByteArray(" spaced "));
}

void TestControls::memoCountsDisplayedRows_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("width");
    QTest::newRow("one empty line") << QByteArray("\r\n") << 344;
    QTest::newRow("two lines each ended") << QByteArray("ab\r\ncd\r\n") << 344;
    QTest::newRow("last line without end") << QByteArray("ab\r\ncd") << 344;
    QTest::newRow("empty") << QByteArray() << 344;
    QTest::newRow("long line wide") << Repeat("word", 30) << 344;
    QTest::newRow("long line narrow") << Repeat("word", 30) << 120;
    QTest::newRow("unbroken run") << QByteArray(200, 'W') << 150;
    QTest::newRow("delivery lines narrow")
        << QByteArray("< a message is sent away a client: 127.0.0.2\r\n"
                      "< a message is sent away a client: 127.0.0.3\r\n\r\n")
        << 160;
}

void TestControls::memoCountsDisplayedRows()
{
    QFETCH(QByteArray, text);
    QFETCH(int, width);
    TMemo memo(nullptr);
    memo.resize(width, 88);
    memo.show();
    memo.SetText(text);
    QCOMPARE(memo.LineCount(), WidgetRows(memo));
    QCOMPARE(memo.Text(), text);
}

// Row counts that skip the layout for texts that surely fit must agree
// with the widget at every length around the row's edge.
void TestControls::memoCountsRowsAtTheEdge()
{
    TMemo memo(nullptr);
    memo.resize(160, 88);
    memo.show();
    for (const QByteArray unit : {"W", "i", "m.", "ab ", "127.0.0.2 - connected "}) {
        QByteArray text;
        while (memo.LineCount() < 3) {
            text += unit;
            memo.SetText(text);
            QCOMPARE(memo.LineCount(), WidgetRows(memo));
        }
    }
}

void TestControls::memoWidgetFollowsModel()
{
    // Inserts at the top and cuts at the bottom between two syncs, in
    // every mix, leave the widget showing what the model holds.
    TMemo memo(nullptr);
    memo.resize(160, 88);
    memo.show();
    memo.SetText("\r\n");
    for (int round = 0; round < 30; ++round) {
        for (int i = 0; i <= round % 4; ++i)
            memo.InsertLine(0, "line " + QByteArray::number(round) + (round % 3 ? "" : " " + Repeat("x", 8)));
        while (memo.LineCount() > 5 + round % 3)
            memo.DeleteLine(memo.LineCount() - 1);
        if (round % 2)
            memo.SyncWidget();
    }
    memo.SyncWidget();
    QCOMPARE(memo.toPlainText(), QString::fromLatin1(memo.Text()).replace("\r\n", "\n"));
    QCOMPARE(memo.LineCount(), WidgetRows(memo));

    memo.resize(90, 88);  // a narrower window wraps more rows
    QCOMPARE(memo.LineCount(), WidgetRows(memo));
    memo.InsertLine(2, "middle");
    memo.DeleteLine(0);
    QCOMPARE(memo.LineCount(), WidgetRows(memo));
    QCOMPARE(memo.toPlainText(), QString::fromLatin1(memo.Text()).replace("\r\n", "\n"));
}

void TestControls::memoRewritesOnlyChangedRows_data()
{
    QTest::addColumn<QByteArray>("shown");
    QTest::addColumn<QByteArray>("wanted");
    QTest::addColumn<int>("charsTouched"); // removed plus added in the widget
    QTest::newRow("same text again") << QByteArray("a\r\nb\r\nc\r\n") << QByteArray("a\r\nb\r\nc\r\n") << 0;
    QTest::newRow("one middle row") << QByteArray("a\r\nbb\r\nc\r\n") << QByteArray("a\r\nxy\r\nc\r\n") << 4;
    QTest::newRow("row added at the top") << QByteArray("a\r\nb\r\n") << QByteArray("n\r\na\r\nb\r\n") << 4;
    QTest::newRow("last row gone") << QByteArray("a\r\nb\r\nc\r\n") << QByteArray("a\r\nb\r\n") << 2;
    QTest::newRow("rows appended") << QByteArray("a\r\nb\r\n") << QByteArray("a\r\nb\r\nc\r\nd\r\n") << 4;
    QTest::newRow("line break at the end gone") << QByteArray("a\r\nb\r\n") << QByteArray("a\r\nb") << 3;
    QTest::newRow("all rows gone") << QByteArray("a\r\nb\r\n") << QByteArray() << 4;
    QTest::newRow("all new") << QByteArray("a\r\nb\r\n") << QByteArray("c\r\nd\r\n") << 6;
    QTest::newRow("into an empty widget") << QByteArray() << QByteArray("a\r\nb\r\n") << 4;
}

// When the model has moved past what the widget got (a cut through lines
// it never showed), the widget rewrites only the rows that differ: the
// relay's log, which repeats the same few lines, then costs no layout.
void TestControls::memoRewritesOnlyChangedRows()
{
    QFETCH(QByteArray, shown);
    QFETCH(QByteArray, wanted);
    QFETCH(int, charsTouched);
    TMemo memo(nullptr);
    memo.resize(160, 88);
    memo.show();
    memo.SetText(shown);
    memo.SyncWidget();
    int touched = 0;
    connect(memo.document(), &QTextDocument::contentsChange, &memo,
            [&](int, int removed, int added) { touched += removed + added; });
    memo.SetText(wanted);
    memo.SyncWidget();
    QCOMPARE(memo.toPlainText(), QString::fromLatin1(wanted).replace("\r\n", "\n"));
    QCOMPARE(memo.LineCount(), WidgetRows(memo));
    QCOMPARE(touched, charsTouched);
}

// Contrast as the accessibility guidelines give it, and dimmed text that
// keeps to it on a light and a dark palette.
void TestControls::contrastAndDimmedText_data()
{
    QTest::addColumn<QColor>("text");
    QTest::addColumn<QColor>("base");
    QTest::addColumn<double>("contrast"); // of text on base
    QTest::newRow("black on white") << QColor(Qt::black) << QColor(Qt::white) << 21.0;
    QTest::newRow("white on black") << QColor(Qt::white) << QColor(Qt::black) << 21.0;
    QTest::newRow("grey on white") << QColor(0x76, 0x76, 0x76) << QColor(Qt::white) << 4.54;
    QTest::newRow("light on dark") << QColor(0xee, 0xee, 0xee) << QColor(0x24, 0x24, 0x24) << 13.4;
}

void TestControls::contrastAndDimmedText()
{
    QFETCH(QColor, text);
    QFETCH(QColor, base);
    QFETCH(double, contrast);
    QVERIFY2(qAbs(ContrastRatio(text, base) - contrast) < 0.05, qPrintable(QString::number(ContrastRatio(text, base))));
    QPalette palette;
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Base, base);
    const double dimmed = ContrastRatio(DimmedText(palette), base);
    // Dimmer than the text where it has contrast to spare, readable always.
    if (contrast > kReadableContrast + 1)
        QVERIFY2(dimmed >= kReadableContrast && dimmed < contrast - 1, qPrintable(QString::number(dimmed)));
    else
        QCOMPARE(DimmedText(palette), text);
}

QTEST_MAIN(TestControls)
#include "test_controls.moc"
