// The stored placement of the built program in a real X window framed by a
// real window manager (openbox, fluxbox, which maximises a window in
// steps, the tiling i3, and KWin where the desktops' tests are asked for):
// what is stored at a close is the normal outer
// frame, and the next run opens with that frame where it was.

#include "ProgramUnderTest.h"
#include "XSession.h"

#include <QSettings>
#include <QtTest>

#include <memory>

namespace {

// The designed window: its frame at 565,188 around a 348 x 342 client area.
const QPoint kDesignedFramePosition(565, 188);
const QSize kDesignedClientSize(348, 342);

struct Stored {
    QString normPos;
    QString panelHeight;
    QString showCmd;
    QString frameExtra;  // the frame's width and height around the client area
    bool operator==(const Stored&) const = default;
};

QString NormPosText(const QRect& r)
{
    return QString("%1,%2,%3,%4").arg(r.left()).arg(r.top()).arg(r.right() + 1).arg(r.bottom() + 1);
}

} // namespace

namespace QTest {
template <>
char* toString(const Stored& s)
{
    return qstrdup(QString("NormPos %1, MessagePanel_Height %2, ShowCmd %3, FrameExtra %4")
                       .arg(s.normPos, s.panelHeight, s.showCmd, s.frameExtra)
                       .toUtf8());
}
} // namespace QTest

class PlacementTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        openbox = std::make_unique<XSession>(XSession::WindowManager::Openbox);
        QVERIFY2(openbox->Ok(), "Xvfb with openbox did not start");
        fluxbox = std::make_unique<XSession>(XSession::WindowManager::Fluxbox);
        QVERIFY2(fluxbox->Ok(), "Xvfb with fluxbox did not start");
        i3 = std::make_unique<XSession>(XSession::WindowManager::I3);
        QVERIFY2(i3->Ok(), "Xvfb with i3 did not start");
        if (DesktopTestsAsked()) {
            kwin = std::make_unique<XSession>(XSession::WindowManager::KWin);
            QVERIFY2(kwin->Ok(), "Xvfb with kwin_x11 did not start");
        }
    }
    // A test with data runs under each window manager, one without under openbox.
    void init()
    {
        const QByteArray tag = QTest::currentDataTag();
        if (tag.startsWith("kwin") && !kwin)
            QSKIP(kDesktopTestsSkipped);
        x = tag.startsWith("fluxbox") ? fluxbox.get()
            : tag.startsWith("i3")    ? i3.get()
            : tag.startsWith("kwin")  ? kwin.get()
                                      : openbox.get();
        program = std::make_unique<ProgramUnderTest>();
    }
    void cleanup() { program.reset(); }

    void untouchedRunsKeepTheirPlacement_data() { WindowManagers(); }
    void untouchedRunsKeepTheirPlacement()
    {
        QRect firstFrame;
        Stored firstStored;
        for (int run = 1; run <= 3; ++run) {
            const QByteArray window = StartAndFindWindow();
            QVERIFY(!window.isEmpty());
            const QRect frame = SettledFrame(window);
            if (run == 1) {
                QCOMPARE(frame.topLeft(), kDesignedFramePosition);
                QCOMPARE(x->Client(window).size(), kDesignedClientSize);
                QVERIFY2(frame != x->Client(window), "openbox framed the window");
            } else {
                QCOMPARE(frame, firstFrame);
            }
            const QSize frameExtra = frame.size() - x->Client(window).size();
            const Stored stored = CloseAndReadStore(window);
            QCOMPARE(stored.normPos, NormPosText(frame));
            // For a session where the compositor draws the frame and does not say so.
            QCOMPARE(stored.frameExtra, QString("%1,%2").arg(frameExtra.width()).arg(frameExtra.height()));
            if (run == 1) {
                firstFrame = frame;
                firstStored = stored;
            }
            QCOMPARE(stored, firstStored);
        }
    }

    void movedAndResizedComesBack_data() { WindowManagers(); }
    void movedAndResizedComesBack()
    {
        QByteArray window = StartAndFindWindow();
        QVERIFY(!window.isEmpty());
        SettledFrame(window);
        x->MoveAndResize(window, {200, 150}, {500, 420});
        QVERIFY(WaitFor([&] { return x->Client(window).size() == QSize(500, 420); }, 10000));
        const QRect moved = SettledFrame(window);
        QVERIFY(moved.topLeft() != kDesignedFramePosition);
        const Stored stored = CloseAndReadStore(window);
        QCOMPARE(stored.normPos, NormPosText(moved));

        window = StartAndFindWindow();
        QVERIFY(!window.isEmpty());
        QVERIFY(WaitFor([&] { return x->Frame(window) == moved; }, 10000));
        QCOMPARE(x->Client(window).size(), QSize(500, 420));
        QCOMPARE(CloseAndReadStore(window), stored);
    }

    // Stored at another pixel density: position and size are not applied.
    void otherDensityOpensAsDesigned()
    {
        WriteStore("1", "10,10,610,510", "144");
        const QByteArray window = StartAndFindWindow();
        QVERIFY(!window.isEmpty());
        QCOMPARE(SettledFrame(window).topLeft(), kDesignedFramePosition);
        QCOMPARE(x->Client(window).size(), kDesignedClientSize);
        QVERIFY(x->RequestClose(window));
        QCOMPARE(program->WaitExit(), 0);
    }

    // The stored size waits for the window to be restored; it must not
    // undo the maximised state.
    void maximisedStaysMaximised_data() { WindowManagers(); }
    void maximisedStaysMaximised()
    {
        WriteStore("3", "100,100,600,500");
        const QByteArray window = StartAndFindWindow();
        QVERIFY(!window.isEmpty());
        QVERIFY(WaitFor([&] { return x->Maximised(window); }, 10000));
        QVERIFY(x->RequestClose(window));
        QCOMPARE(program->WaitExit(), 0);
    }

    // Maximised by the window manager and closed: the normal frame is what
    // is stored, the next run opens maximised again, and restoring it gives
    // the normal frame back.
    void maximisedKeepsTheNormalFrame_data() { WindowManagers(); }
    void maximisedKeepsTheNormalFrame()
    {
        QByteArray window = StartAndFindWindow();
        QVERIFY(!window.isEmpty());
        SettledFrame(window);
        x->MoveAndResize(window, {200, 150}, {400, 380});
        QVERIFY(WaitFor([&] { return x->Client(window).size() == QSize(400, 380); }, 10000));
        const QRect normal = SettledFrame(window);
        QVERIFY(x->RequestMaximised(window, true));
        QVERIFY(WaitFor([&] { return x->Maximised(window); }, 10000));
        const QRect maximised = SettledFrame(window);
        QVERIFY(maximised.height() > normal.height());
        const Stored stored = CloseAndReadStore(window);
        QCOMPARE(stored.normPos, NormPosText(normal));
        QCOMPARE(stored.showCmd, QString("3"));

        window = StartAndFindWindow();
        QVERIFY(!window.isEmpty());
        QVERIFY(WaitFor([&] { return x->Maximised(window); }, 10000));
        QVERIFY(WaitFor([&] { return x->Frame(window) == maximised; }, 10000));
        QVERIFY(x->RequestMaximised(window, false));
        QVERIFY2(WaitFor([&] { return x->Frame(window) == normal; }, 10000),
                 qPrintable(QString("restored to %1, normal %2").arg(NormPosText(x->Frame(window)), NormPosText(normal))));
        QCOMPARE(x->Client(window).size(), QSize(400, 380));
        QCOMPARE(CloseAndReadStore(window).normPos, NormPosText(normal));
    }

    // A stored frame larger than the screen, or off it, opens inside the
    // area the window manager leaves free (fluxbox keeps a toolbar), so
    // Start and Stop at the bottom can be reached.
    void storedFrameIsFittedToTheWorkArea_data()
    {
        QTest::addColumn<QString>("normPos");
        for (const char* wm : {"openbox", "fluxbox", "kwin"}) {
            QTest::addRow("%s larger than the screen", wm) << "-300,-200,1600,1300";
            QTest::addRow("%s below the screen", wm) << "200,2000,600,2400";
            QTest::addRow("%s partly below the screen", wm) << "200,800,600,1200";
        }
    }
    void storedFrameIsFittedToTheWorkArea()
    {
        QFETCH(QString, normPos);
        WriteStore("1", normPos);
        const QByteArray window = StartAndFindWindow();
        QVERIFY(!window.isEmpty());
        const QRect frame = SettledFrame(window);
        const QRect workArea = x->WorkArea();
        QVERIFY2(workArea.contains(frame), qPrintable(NormPosText(frame) + " in " + NormPosText(workArea)));
        const QStringList edges = normPos.split(',');
        const QSize stored(edges[2].toInt() - edges[0].toInt(), edges[3].toInt() - edges[1].toInt());
        QCOMPARE(frame.size(), stored.boundedTo(workArea.size()));
        QCOMPARE(CloseAndReadStore(window).normPos, NormPosText(frame));
    }

    // The designed place is for the designed density: at a larger scale
    // the first run's frame is fitted whole onto the screen, around the
    // designed client area at that scale, and the next run opens where the
    // first one closed.
    void firstRunAtAScaleIsOnTheScreen_data()
    {
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<QString>("scale");
        for (const char* wm : {"openbox", "fluxbox", "kwin"}) {
            QTest::addRow("%s at 2 on 1280x1024", wm) << QSize(1280, 1024) << "2";
            QTest::addRow("%s at 1.5 on 1366x768", wm) << QSize(1366, 768) << "1.5";
        }
    }
    void firstRunAtAScaleIsOnTheScreen()
    {
        QFETCH(QSize, screen);
        QFETCH(QString, scale);
        const std::unique_ptr<XSession> session = SessionOfTag(screen);
        QVERIFY(session->Ok());
        x = session.get();
        QRect first;
        for (int run = 1; run <= 2; ++run) {
            const QByteArray window = StartAndFindWindow(scale);
            QVERIFY(!window.isEmpty());
            const QRect frame = SettledFrame(window);
            const QRect workArea = x->WorkArea();
            qInfo("run %d: frame %s in %s", run, qPrintable(NormPosText(frame)), qPrintable(NormPosText(workArea)));
            QVERIFY2(workArea.contains(frame), qPrintable(NormPosText(frame) + " in " + NormPosText(workArea)));
            // A window manager counts sizes from the base size in steps:
            // fluxbox, given a negative one, gives the window 65534 px now and then.
            const QByteArray hints = x->Property(window, "WM_NORMAL_HINTS");
            QVERIFY2(!hints.contains("base size: -"), hints.constData());
            // At 1.5 a logical pixel is rounded to one or two of the screen's,
            // here and in the frame the next run opens.
            const QSize designed = (QSizeF(kDesignedClientSize) * scale.toDouble()).toSize();
            const QSize client = x->Client(window).size();
            QVERIFY2(qAbs(client.width() - designed.width()) <= 1 && qAbs(client.height() - designed.height()) <= 1,
                     qPrintable(QString("client %1x%2").arg(client.width()).arg(client.height())));
            if (run == 1)
                first = frame;
            const QMargins moved(frame.left() - first.left(), frame.top() - first.top(),
                                 frame.right() - first.right(), frame.bottom() - first.bottom());
            QVERIFY2(qAbs(moved.left()) <= 1 && qAbs(moved.top()) <= 1 && qAbs(moved.right()) <= 1 &&
                         qAbs(moved.bottom()) <= 1,
                     qPrintable(NormPosText(frame) + " after " + NormPosText(first)));
            QVERIFY(x->RequestClose(window));
            QCOMPARE(program->WaitExit(), 0);
        }
    }

    // A large frame stored far right on a wide screen, whose monitor has
    // gone by the next run: that run opens it whole on the screen it has,
    // at its size, and stores it there.
    void frameOfAMonitorGoneIsFittedToTheScreen_data()
    {
        QTest::addColumn<int>("unused");
        QTest::newRow("openbox") << 0;
        QTest::newRow("fluxbox") << 0;
    }
    void frameOfAMonitorGoneIsFittedToTheScreen()
    {
        XSession* const narrow = x;
        QRect large;
        {
            const std::unique_ptr<XSession> wide = SessionOfTag(QSize(2560, 1440));
            QVERIFY(wide->Ok());
            x = wide.get();
            const QByteArray window = StartAndFindWindow();
            QVERIFY(!window.isEmpty());
            SettledFrame(window);
            x->MoveAndResize(window, {1400, 100}, {1000, 800});
            QVERIFY(WaitFor([&] { return x->Client(window).size() == QSize(1000, 800); }, 10000));
            large = SettledFrame(window);
            QVERIFY2(large.left() >= 1280, qPrintable(NormPosText(large)));
            const Stored stored = CloseAndReadStore(window);
            x = narrow;
            QCOMPARE(stored.normPos, NormPosText(large));
        }
        const QByteArray window = StartAndFindWindow();
        QVERIFY(!window.isEmpty());
        const QRect frame = SettledFrame(window);
        const QRect workArea = x->WorkArea();
        qInfo("stored %s, opened %s in %s", qPrintable(NormPosText(large)), qPrintable(NormPosText(frame)),
              qPrintable(NormPosText(workArea)));
        QVERIFY2(workArea.contains(frame), qPrintable(NormPosText(frame) + " in " + NormPosText(workArea)));
        QCOMPARE(frame.size(), large.size());
        QCOMPARE(CloseAndReadStore(window).normPos, NormPosText(frame));
    }

    // A stored ShowCmd of 2 starts the window minimised; brought back, it
    // has its stored frame.
    void minimisedStartsIconic_data() { WindowManagers(); }
    void minimisedStartsIconic()
    {
        WriteStore("2", "200,150,602,554");
        QVERIFY(program->Start("xcb", x->display) && program->WaitListening());
        const QByteArray window = x->MainWindow(program->Pid());
        QVERIFY(!window.isEmpty());
        QVERIFY(WaitFor([&] { return x->WmState(window) == "Iconic"; }, 10000));
        QVERIFY(x->RequestActive(window));
        QVERIFY(WaitFor([&] { return x->WmState(window) == "Normal"; }, 10000));
        WaitFor([&] { return x->Frame(window) == QRect(200, 150, 402, 404); }, 10000);
        QCOMPARE(x->Frame(window), QRect(200, 150, 402, 404));
        const Stored stored = CloseAndReadStore(window);
        QCOMPARE(stored.normPos, QString("200,150,602,554"));
        QCOMPARE(stored.showCmd, QString("1"));
    }

    // i3 maps a window tiled and floats it later at the size it was mapped
    // with: each run opens tiled, is floated, moved and resized, and the next
    // floats at the frame the last one stored, not a frame larger.
    void floatedFromTiledKeepsItsFrame_data() { TilingWindowManager(); }
    void floatedFromTiledKeepsItsFrame()
    {
        Stored stored;
        for (int run = 1; run <= 3; ++run) {
            const QByteArray window = StartAndFindWindow();
            QVERIFY(!window.isEmpty());
            QVERIFY(!x->Run("i3-msg", {QString("[id=%1] floating enable").arg(QString(window))}).isEmpty());
            const QRect floated = SettledFrame(window);
            if (run > 1)
                QCOMPARE(NormPosText(floated).section(',', 0, 3), stored.normPos);
            if (run < 3) {
                // Each run leaves its own frame: a grown one would not come back.
                x->MoveAndResize(window, {100 + 20 * run, 80}, {500 + 20 * run, 400});
                QVERIFY(WaitFor(
                    [&] { return x->Client(window).size() == QSize(500 + 20 * run, 400); }, 10000));
            }
            const QRect frame = SettledFrame(window);
            stored = CloseAndReadStore(window);
            qInfo("run %d: floated %s, closed %s, stored %s", run, qPrintable(NormPosText(floated)),
                  qPrintable(NormPosText(frame)), qPrintable(stored.normPos));
            QCOMPARE(stored.normPos, NormPosText(frame));
        }
    }

    // A second instance on the same store cannot listen and says so in a
    // box at its start; i3 tiles it beside the first, both with a stored
    // frame smaller than their tiles. Each is drawn to the whole of its
    // tile, the box is centred on the window where i3 shows it, and neither
    // stores its tile, nor its tile's size at the stored place.
    void tiledWithTheBoxAtStartFillsItsTile_data() { TilingWindowManager(); }
    void tiledWithTheBoxAtStartFillsItsTile()
    {
        const QString normPos = "100,100,600,500";
        WriteStore("1", normPos);
        const QByteArray first = StartAndFindWindow();
        QVERIFY(!first.isEmpty());
        QProcess second;
        second.setProcessEnvironment(program->Environment("xcb", x->display));
        second.start(program->ExePath());
        const auto [box, window] = x->BoxAndWindow(second.processId());
        QVERIFY(!box.isEmpty());
        for (const QByteArray& tiled : {first, window})
            QVERIFY2(WaitFor([&] { return DrawnAt(tiled, BottomRight(tiled)); }, 10000),
                     "a window not drawn to the corner of its tile");
        // i3 puts the box's frame where its client area asked to be: it is
        // centred once it is on the screen.
        QPoint offCentre;
        QVERIFY2(WaitFor([&] {
            offCentre = x->Client(box).center() - x->Client(window).center();
            return qAbs(offCentre.x()) <= 2 && qAbs(offCentre.y()) <= 2;
        }, 10000), qPrintable(QString("box %1,%2 off the window's centre").arg(offCentre.x()).arg(offCentre.y())));

        const QRect secondTile = x->Frame(window);
        const QPoint underTheBox = x->Client(box).center() - x->Client(window).topLeft();
        x->Keys(box, {"Return"});
        QVERIFY(WaitFor([&] { return x->Windows(second.processId(), 1, 0).size() == 1; }, 10000));
        QVERIFY(WaitFor([&] { return DrawnAt(window, underTheBox); }, 10000));
        QVERIFY(DrawnAt(window, BottomRight(window)));
        QVERIFY(x->RequestClose(window));
        QVERIFY(second.waitForFinished(30000));
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(ReadStore().normPos, normPos);
        // The first is given the second's tile too once the second has gone.
        QVERIFY(WaitFor([&] { return x->Frame(first).contains(secondTile); }, 10000));
        QVERIFY(WaitFor([&] { return DrawnAt(first, BottomRight(first)); }, 10000));
        QCOMPARE(CloseAndReadStore(first).normPos, normPos);
    }

private:
    static void TilingWindowManager()
    {
        QTest::addColumn<int>("unused");
        QTest::newRow("i3") << 0;
    }
    // A session of its own, with a screen of `screen` pixels, under the
    // window manager the test's data tag names.
    static std::unique_ptr<XSession> SessionOfTag(QSize screen)
    {
        const QByteArray tag = QTest::currentDataTag();
        return std::make_unique<XSession>(tag.startsWith("fluxbox") ? XSession::WindowManager::Fluxbox
                                          : tag.startsWith("kwin")  ? XSession::WindowManager::KWin
                                                                    : XSession::WindowManager::Openbox,
                                          screen);
    }
    static void WindowManagers()
    {
        QTest::addColumn<int>("unused");
        QTest::newRow("openbox") << 0;
        QTest::newRow("fluxbox") << 0;
        QTest::newRow("kwin") << 0;
    }

    // The values an earlier run at `ppi` would have stored.
    void WriteStore(const char* showCmd, const QString& normPos, const char* ppi = "96") const
    {
        QSettings store(program->PlacementPath(), QSettings::IniFormat);
        store.beginGroup("TfmServer");
        store.setValue("PixelsPerInch", ppi);
        store.setValue("ShowCmd", showCmd);
        for (const char* name : {"NormPos", "NormPos(1280x1024)"})
            store.setValue(name, normPos);
    }

    // Started at the scale factor `scale` (QT_SCALE_FACTOR) when one is given.
    QByteArray StartAndFindWindow(const QString& scale = {})
    {
        QProcessEnvironment environment = program->Environment("xcb", x->display);
        if (!scale.isEmpty())
            environment.insert("QT_SCALE_FACTOR", scale);
        if (!program->StartCommand({program->ExePath()}, environment) || !program->WaitListening())
            return {};
        // Found, and mapped by the window manager.
        const QByteArray window = x->MainWindow(program->Pid());
        if (window.isEmpty() || !WaitFor([&] { return x->WmState(window) == "Normal"; }, 20000))
            return {};
        return window;
    }

    // The frame once it has stayed the same for a while: the window manager
    // frames a new window, and the program may still fit its size to it.
    QRect SettledFrame(const QByteArray& window) const
    {
        QRect last = x->Frame(window);
        QDeadlineTimer deadline(10000);
        for (int steady = 0; steady < 5 && !deadline.hasExpired(); ) {
            QThread::msleep(100);
            const QRect now = x->Frame(window);
            steady = now == last ? steady + 1 : 0;
            last = now;
        }
        return last;
    }

    // Whether the program has drawn the point of the window's client area:
    // what it has not drawn reads black.
    bool DrawnAt(const QByteArray& window, const QPoint& point) const
    {
        return x->Pixel(window, point.x(), point.y()) != 0;
    }
    QPoint BottomRight(const QByteArray& window) const
    {
        const QSize size = x->Client(window).size();
        return {size.width() - 2, size.height() - 2};
    }

    Stored CloseAndReadStore(const QByteArray& window)
    {
        if (!x->RequestClose(window) || program->WaitExit() != 0)
            return {"program did not close", {}, {}, {}};
        return ReadStore();
    }
    Stored ReadStore() const
    {
        QSettings store(program->PlacementPath(), QSettings::IniFormat);
        store.beginGroup("TfmServer");
        return {store.value("NormPos").toStringList().join(','), store.value("MessagePanel_Height").toString(),
                store.value("ShowCmd").toString(), store.value("FrameExtra").toStringList().join(',')};
    }

    std::unique_ptr<XSession> openbox;
    std::unique_ptr<XSession> fluxbox;
    std::unique_ptr<XSession> i3;
    std::unique_ptr<XSession> kwin;
    XSession* x = nullptr;
    std::unique_ptr<ProgramUnderTest> program;
};

QTEST_GUILESS_MAIN(PlacementTest)
#include "test_placement.moc"
