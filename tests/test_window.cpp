// The main window: its layout, resizing, closing and stored placement.

#include "Station.h"
#include "WindowFixture.h"

#include <QCloseEvent>
#include <QSettings>

// Qt Test driver for the main window: each private slot is one test, and all of them share the one
// fixture, whose form is the window under test and whose errors list gathers the messages the
// window reports.
class TestWindow : public QObject {
    Q_OBJECT
    WindowFixture fixture;

    // Finds a child of the open form by object name, searching the whole tree; it returns null
    // when no such widget exists, which layout turns into a failure with QVERIFY.
    QWidget* Control(const char* name) { return fixture.form->findChild<QWidget*>(name); }

private slots:
    // Qt Test calls init before every test function and before each data row, so Reset runs ahead
    // of every single case.
    void init() { fixture.Reset(); }
    void layout_data();
    void layout();
    void windowSettings();
    void onlyPanelsFollowResize();
    void failedCloseQueryKeepsWindowOpen();
    void sessionSaveKeepsTheRelayRunning();
    void sessionEndRunsTheCloseQuery();
    void placementRoundTrip();
    void placementAtOtherDensityKeepsOnlyShowState();
    void damagedPlacementIsIgnored_data();
    void damagedPlacementIsIgnored();
};

void TestWindow::layout_data()
{
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("bounds");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("focus");
    // The row tag is also the control's object name: layout passes QTest::currentDataTag() to
    // Control to find the widget.
    auto row = [](const char* name, const char* parent, QRect bounds, const char* caption,
                  Qt::FocusPolicy focus) {
        QTest::newRow(name) << parent << bounds << caption << int(focus);
    };
    // Panel3 (height 308) and Panel6 (top 308, height 34) stack to 342, the form height that
    // windowSettings expects.
    row("Panel3", "fmServer", {0, 0, 348, 308}, "", Qt::NoFocus);
    // MessagePanel starts at 217, just below Panel4 (1 + 216), and ends at 307, leaving Panel3's
    // one-pixel border.
    row("MessagePanel", "Panel3", {1, 217, 346, 90}, "", Qt::NoFocus);
    row("MessageMemo", "MessagePanel", {1, 1, 344, 88}, "", Qt::ClickFocus);
    row("Panel4", "Panel3", {1, 1, 346, 216}, "", Qt::NoFocus);
    row("Panel2", "Panel4", {1, 1, 342, 214}, "", Qt::NoFocus);
    row("SrcLabel", "Panel2", {8, 8, 145, 16}, "Active connect:", Qt::NoFocus);
    // Only StrongFocus controls take part in the tab chain that windowSettings walks;
    // MessageMemo's ClickFocus keeps it out.
    row("RemoteHostMemo", "Panel2", {5, 24, 144, 185}, "", Qt::StrongFocus);
    row("IncludeBtn", "Panel2", {160, 32, 24, 24}, ">", Qt::NoFocus);
    row("IncAllBtn", "Panel2", {160, 64, 24, 24}, ">>", Qt::NoFocus);
    row("ExcludeBtn", "Panel2", {160, 96, 24, 24}, "<", Qt::NoFocus);
    row("DstLabel", "Panel2", {192, 8, 145, 16}, "Working Stations:", Qt::NoFocus);
    row("DstList", "Panel2", {192, 24, 144, 185}, "", Qt::StrongFocus);
    row("Panel6", "fmServer", {0, 308, 348, 34}, "", Qt::NoFocus);
    row("Panel1", "Panel6", {1, 5, 346, 28}, "", Qt::NoFocus);
    row("StartBtn", "Panel1", {10, 4, 33, 22}, "Start", Qt::StrongFocus);
    row("StopBtn", "Panel1", {42, 4, 33, 22}, "Stop", Qt::StrongFocus);
}

void TestWindow::layout()
{
    QFETCH(QString, parent);
    QFETCH(QRect, bounds);
    QFETCH(QString, caption);
    QFETCH(int, focus);
    fixture.OpenWindow();
    QWidget* control = Control(QTest::currentDataTag());
    QVERIFY(control);
    QCOMPARE(control->parentWidget()->objectName(), parent);
    QCOMPARE(control->geometry(), bounds);
    QCOMPARE(int(control->focusPolicy()), focus);
    // Only labels and buttons have a caption; any other widget compares as the empty string, which
    // is why those rows give "".
    QString text;
    if (auto* label = qobject_cast<QLabel*>(control))
        text = label->text();
    else if (auto* button = qobject_cast<QAbstractButton*>(control))
        text = button->text();
    QCOMPARE(text, caption);
    QVERIFY2(control->fontMetrics().height() <= 14, "text must fit the designed 13-pixel rows");
}

void TestWindow::windowSettings()
{
    TfmServer& form = fixture.OpenWindow();
    QCOMPARE(form.frameGeometry().topLeft(), QPoint(565, 188));
    QCOMPARE(form.size(), QSize(348, 342));
    QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(form.windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(form.Caption().startsWith("TALVEX_Log_Server"));
    QCOMPARE(form.StartBtn->Enabled(), false);
    QCOMPARE(form.StopBtn->Enabled(), true);
    QCOMPARE(form.MessageMemo->isReadOnly(), true);

    QList<QWidget*> chain;
    // Walks the focus chain from RemoteHostMemo and keeps only widgets whose policy includes
    // TabFocus, stopping at four. StrongFocus includes TabFocus, ClickFocus does not.
    for (QWidget* w = form.RemoteHostMemo; chain.size() < 4; w = w->nextInFocusChain())
        if (w->focusPolicy() & Qt::TabFocus)
            chain << w;
    QCOMPARE(chain, (QList<QWidget*>{form.RemoteHostMemo, form.DstList, form.StartBtn, form.StopBtn}));
}

void TestWindow::onlyPanelsFollowResize()
{
    TfmServer& form = fixture.OpenWindow();
    // The window grows by 100 in each direction. Panel3 becomes 448x408 and Panel6 moves down from
    // 308 to 408. MessagePanel takes all of the extra height (90 to 190) while Panel4 keeps 216.
    // Panel2 and its controls keep their designed bounds.
    form.resize(448, 442);
    QCOMPARE(form.Panel3->geometry(), QRect(0, 0, 448, 408));
    QCOMPARE(form.Panel4->geometry(), QRect(1, 1, 446, 216));
    QCOMPARE(form.MessagePanel->geometry(), QRect(1, 217, 446, 190));
    QCOMPARE(form.MessageMemo->geometry(), QRect(1, 1, 444, 188));
    QCOMPARE(form.Panel6->geometry(), QRect(0, 408, 448, 34));
    QCOMPARE(form.Panel1->geometry(), QRect(1, 5, 446, 28));
    QCOMPARE(form.Panel2->geometry(), QRect(1, 1, 342, 214));
    QCOMPARE(form.DstList->geometry(), QRect(192, 24, 144, 185));
    QCOMPARE(form.StopBtn->geometry(), QRect(42, 4, 33, 22));
}

void TestWindow::failedCloseQueryKeepsWindowOpen()
{
    // A directory where the list file belongs: the save cannot create it.
    QVERIFY(QDir().mkpath(QString::fromLocal8Bit(WindowFixture::ClientNamesPath())));
    TfmServer& form = fixture.OpenWindow();
    form.DstList->AddItem("127.0.0.2");
    // close() returns false when the close query refuses, and the window stays shown.
    QVERIFY(!form.close());
    QVERIFY(form.isVisible());
    QCOMPARE(fixture.errors.size(), 1);
    QVERIFY(fixture.errors[0].contains(WindowFixture::ClientNamesPath()));
    // The server is stopped before the save is tried, so the log holds "Server stopped" even
    // though the close fails.
    QCOMPARE(WindowFixture::Log(form).first(), QByteArray("Server stopped"));
    QVERIFY(!form.ServerSocket1->Active());
    // The buttons tell the truth: the server is stopped.
    QCOMPARE(form.StartBtn->Enabled(), true);
    QCOMPARE(form.StopBtn->Enabled(), false);
    // No placement is written when the close is refused.
    QVERIFY(!QFile::exists(fixture.PlacementPath()));
    QCOMPARE(WindowFixture::Items(*form.DstList), QList<QByteArray>{"127.0.0.2"});

    // The next close tries again, without a second "Server stopped".
    QDir(QString::fromLocal8Bit(WindowFixture::ClientNamesPath())).removeRecursively();
    // The second close stops nothing again; the list is written with CRLF line ends, and only now
    // is the placement stored.
    QVERIFY(form.close());
    QFile saved(QString::fromLocal8Bit(WindowFixture::ClientNamesPath()));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), QByteArray("127.0.0.2\r\n"));
    QVERIFY(QFile::exists(fixture.PlacementPath()));
}

void TestWindow::sessionSaveKeepsTheRelayRunning()
{
    const QString listPath = QString::fromLocal8Bit(WindowFixture::ClientNamesPath());
    TfmServer& form = fixture.OpenWindow();
    form.DstList->AddItem("127.0.0.2");
    Station station("127.0.0.2");
    Station sender("127.0.0.3");
    // QTRY_COMPARE polls until both stations show as connected in RemoteHostMemo.
    QTRY_COMPARE(form.RemoteHostMemo->ItemCount(), 2);

    // CommitSessionData saves the list and the placement without logging "Server stopped", and a
    // later send still arrives.
    QVERIFY(form.CommitSessionData());
    QVERIFY(fixture.errors.isEmpty());
    QFile saved(listPath);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), QByteArray("127.0.0.2\r\n"));
    QVERIFY(QFile::exists(fixture.PlacementPath()));
    QVERIFY(!WindowFixture::Log(form).contains("Server stopped"));
    QVERIFY(sender.Send("after the save"));
    QCOMPARE(station.Receive(14), QByteArray("after the save"));

    // A list that cannot be saved is reported and holds the session's end;
    // the relay still goes on.
    QFile::remove(listPath);
    // A directory put in the list file's place makes the next save fail.
    QVERIFY(QDir().mkpath(listPath));
    QVERIFY(!form.CommitSessionData());
    QCOMPARE(fixture.errors, QList<QByteArray>{"Cannot create file " + WindowFixture::ClientNamesPath()});
    QVERIFY(form.ServerSocket1->Active() && form.StopBtn->Enabled());
    QVERIFY(sender.Send("after the failure"));
    QCOMPARE(station.Receive(17), QByteArray("after the failure"));
    QVERIFY(form.isVisible());
}

// What the session manager's last word turns into: the application is told
// to quit, which closes the window through the close query.
void TestWindow::sessionEndRunsTheCloseQuery()
{
    TfmServer& form = fixture.OpenWindow();
    form.DstList->AddItem("127.0.0.2");
    // A Quit event is sent straight to the application object, which closes the window through the
    // same path as close().
    QEvent quit(QEvent::Quit);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
    QVERIFY(!form.isVisible());
    QVERIFY(!form.ServerSocket1->Active());
    QCOMPARE(WindowFixture::Log(form).first(), QByteArray("Server stopped"));
    QFile saved(QString::fromLocal8Bit(WindowFixture::ClientNamesPath()));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), QByteArray("127.0.0.2\r\n"));
    QVERIFY(QFile::exists(fixture.PlacementPath()));
}

void TestWindow::placementRoundTrip()
{
    TfmServer& first = fixture.OpenWindow();
    first.setGeometry(100, 120, 400, 380);
    const QRect outer = first.frameGeometry();
    // NormPos stores right and bottom as exclusive edges. QRect's right() is left + width - 1, so
    // a frame at x 100 with width 400 has right() 499 and is stored as 500.
    const QString normPos = QString("%1,%2,%3,%4")
                                .arg(outer.left())
                                .arg(outer.top())
                                .arg(outer.right() + 1)
                                .arg(outer.bottom() + 1);
    QVERIFY(first.close());
    QSettings stored(fixture.PlacementPath(), QSettings::IniFormat);
    stored.beginGroup("TfmServer");
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    // The suffix names the primary screen's size, for example "(1920x1080)"; the same keys are
    // also stored under this screen-specific name.
    const QString sized = QString("(%1x%2)").arg(screen.width()).arg(screen.height());
    QCOMPARE(stored.value("NormPos").toString(), normPos);
    QCOMPARE(stored.value("NormPos" + sized).toString(), normPos);
    QCOMPARE(stored.value("ShowCmd").toString(), QString("1"));
    QCOMPARE(stored.value("FormVersion").toString(), QString("0"));
    // 128 is the designed 90 plus the 38 pixels by which the height grew from 342 to 380, since
    // MessagePanel takes all extra height.
    QCOMPARE(stored.value("MessagePanel_Height").toString(), QString("128"));
    // Only the presence of these keys is checked, not their values.
    for (const char* name : {"Flags", "PixelsPerInch", "MinMaxPos", "Visible"})
        QVERIFY2(stored.contains(name), name);
    QVERIFY(stored.contains("MinMaxPos" + sized));

    fixture.CloseWindow();
    TfmServer& second = fixture.OpenWindow();
    QCOMPARE(second.frameGeometry(), outer);
    QCOMPARE(second.size(), QSize(400, 380));
    QCOMPARE(second.MessagePanel->height(), 128);
}

void TestWindow::placementAtOtherDensityKeepsOnlyShowState()
{
    {
        QSettings stored(fixture.PlacementPath(), QSettings::IniFormat);
        stored.beginGroup("TfmServer");
        stored.setValue("PixelsPerInch", "144");
        stored.setValue("NormPos", "10,10,210,210");
        // With a density of 144 against the screen's, the stored rectangle is dropped, but ShowCmd
        // 2 still opens the window minimised.
        stored.setValue("ShowCmd", "2");
    }
    TfmServer& form = fixture.OpenWindow();
    QCOMPARE(form.frameGeometry().topLeft(), QPoint(565, 188));
    QCOMPARE(form.size(), QSize(348, 342));
    QVERIFY(form.windowState() & Qt::WindowMinimized);
}

// Values a hand edit or a damaged disk leaves in the store, one at a time
// beside a usable pixel density: each is ignored, and the window opens as
// designed. A bad density is stored with a usable rectangle it must keep out.
void TestWindow::damagedPlacementIsIgnored_data()
{
    QTest::addColumn<QString>("name"); // "(screen)" stands for the screen's size
    QTest::addColumn<QString>("value");
    const auto row = [](const char* name, const char* why, const QString& value) {
        QTest::addRow("%s %s", name, why) << QString(name) << value;
    };
    // Adding 2^32 leaves the low 32 bits unchanged: 2 + 2^32 truncated to a 32-bit int reads as 2.
    const qint64 wrapsToInt = qint64(1) << 32;
    // The screen's rounded logical density, the only PixelsPerInch value under which a stored
    // rectangle is used.
    const qint64 ppi = qRound(QGuiApplication::primaryScreen()->logicalDotsPerInch());

    row("NormPos", "not numbers", "left,top,right,bottom");
    row("NormPos", "a fraction", "10.5,10,610,510");
    row("NormPos", "empty", "");
    row("NormPos", "too few", "1,2");
    row("NormPos", "too many", "10,10,610,510,0");
    row("NormPos", "inverted", "500,500,100,100");
    row("NormPos", "no width", "100,100,100,400");
    // A 352x346 rectangle, a usable size, placed where no screen is.
    row("NormPos", "off every screen", "-30000,-30000,-29648,-29654");
    row("NormPos", "huge", "0,0,2000000000,2000000000");
    row("NormPos", "beyond int", "0,0,2147483648,100");
    // The width, 2147483647 minus -2147483648, is 2^32 - 1, which does not fit an int.
    row("NormPos", "width overflowing int", "-2147483648,0,2147483647,100");
    // A 348x342 rectangle whose left edge is the smallest int.
    row("NormPos", "at the end of int", "-2147483648,0,-2147483300,342");
    row("NormPos(screen)", "width overflowing int", "-2147483648,0,2147483647,100");
    row("NormPos(screen)", "at the end of int", "2147483300,0,2147483647,342");
    row("PixelsPerInch", "not a number", "x");
    row("PixelsPerInch", "empty", "");
    row("PixelsPerInch", "a list", QString("%1,%1").arg(ppi));
    row("PixelsPerInch", "wrapping to the screen's", QString::number(ppi + wrapsToInt));
    row("ShowCmd", "not a number", "x");
    row("ShowCmd", "wrapping to minimised", QString::number(2 + wrapsToInt));
    row("ShowCmd", "a list", "2,2");
    row("MessagePanel_Height", "not a number", "tall");
    row("MessagePanel_Height", "empty", "");
    row("MessagePanel_Height", "negative", "-5");
    row("MessagePanel_Height", "a list", "128,1");
    row("MessagePanel_Height", "huge", "2000000000");
    row("MessagePanel_Height", "beyond int", "99999999999");
    row("MessagePanel_Height", "wrapping to a height", QString::number(128 + wrapsToInt));
}

void TestWindow::damagedPlacementIsIgnored()
{
    QFETCH(QString, name);
    QFETCH(QString, value);
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    const QString ppi = QString::number(qRound(QGuiApplication::primaryScreen()->logicalDotsPerInch()));
    // Written as by hand: a value with commas and no quotes reads as a list.
    QString store = "[TfmServer]\n";
    // A bad density row is paired with a usable NormPos, so that only the density can keep the
    // rectangle out. Every other row is paired with the screen's density, so that density is never
    // the reason.
    store += name == "PixelsPerInch" ? "NormPos=10,10,610,510\n" : "PixelsPerInch=" + ppi + "\n";
    // "(screen)" becomes the real screen size, and the parentheses are written as %28 and %29, the
    // form in which QSettings stores them in INI keys.
    store += QString(name)
                 .replace("(screen)", QString("(%1x%2)").arg(screen.width()).arg(screen.height()))
                 .replace("(", "%28")
                 .replace(")", "%29")
        + "=" + value + "\n";
    QFile file(fixture.PlacementPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(store.toUtf8()) > 0);
    file.close();

    TfmServer& form = fixture.OpenWindow();
    QVERIFY(form.isVisible());
    // Every row must leave the designed placement: top-left 565,188, size 348x342, MessagePanel 90
    // high, and neither minimised nor maximised.
    QCOMPARE(form.frameGeometry().topLeft(), QPoint(565, 188));
    QCOMPARE(form.size(), QSize(348, 342));
    QCOMPARE(form.MessagePanel->height(), 90);
    QVERIFY(!(form.windowState() & (Qt::WindowMinimized | Qt::WindowMaximized)));
}

// QTEST_MAIN creates the application object and runs every private slot. The moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestWindow)
#include "test_window.moc"
