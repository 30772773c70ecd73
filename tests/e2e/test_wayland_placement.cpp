// The placement store across session types: the program as a native
// Wayland client of a headless weston, where a client neither places its
// window nor learns where it is, and the same store read back on X11 under
// openbox; under sway, which draws the frame itself; and which of the two
// the program picks when the user chose none.

#include "MutterKeyboard.h"
#include "ProgramUnderTest.h"
#include "WaylandSession.h"
#include "XSession.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QtTest>

#include <memory>

namespace {

// Lines the program wrote besides the client's protocol trace
// (WAYLAND_DEBUG, whose lines start with a time stamp in brackets) and the
// journal's lines of the server's start and stop.
QByteArray Untraced(const QByteArray& output)
{
    QByteArray rest;
    for (const QByteArray& line : output.split('\n'))
        if (!line.trimmed().isEmpty() && !line.startsWith('[') && !line.startsWith("Server "))
            rest += line + '\n';
    return rest;
}

} // namespace

class WaylandPlacementTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        x = std::make_unique<XSession>(XSession::WindowManager::Openbox);
        QVERIFY2(x->Ok(), "Xvfb with openbox did not start");
        wayland = std::make_unique<WaylandSession>();
        QVERIFY2(wayland->Ok(), wayland->Log().constData());
    }
    void init() { program = std::make_unique<ProgramUnderTest>(); }
    void cleanup() { program.reset(); }

    // Stored by an X11 run, two runs on Wayland keep the position and the
    // frame's size, say nothing, and the store still opens right on X11.
    void x11PositionSurvivesWaylandRuns_data()
    {
        QTest::addColumn<QString>("showCmd");
        QTest::newRow("normal") << "1";
        QTest::newRow("maximised") << "3";
        QTest::newRow("minimised, which opens normal on Wayland") << "2";
    }
    void x11PositionSurvivesWaylandRuns()
    {
        QFETCH(QString, showCmd);
        const QString normPos = "200,150,602,554";
        WriteStore(showCmd, normPos);
        for (int run = 1; run <= 2; ++run) {
            RunOnWaylandUntilDrawn();
            if (QTest::currentTestFailed())
                return;
            QCOMPARE(Stored("NormPos"), normPos);
            QCOMPARE(Stored("NormPos(1280x1024)"), normPos);
            QCOMPARE(Stored("ShowCmd"), showCmd == "2" ? QString("1") : showCmd);
            QCOMPARE(Untraced(program->Output()), QByteArray());
        }
        WriteStore("1", normPos);
        QVERIFY(program->Start("xcb", x->display) && program->WaitListening());
        const QByteArray window = x->MainWindow(program->Pid());
        QVERIFY(!window.isEmpty());
        QVERIFY(WaitFor([&] { return x->Frame(window) == QRect(200, 150, 402, 404); }, 10000));
        Close(window);
    }

    // A first run on Wayland stores the designed position and the size of
    // the frame the toolkit drew around the designed client area; on X11 the
    // window opens there with a frame of that size.
    void firstRunOnWaylandOpensOnX11AtTheDesignedPosition()
    {
        RunOnWaylandUntilDrawn();
        if (QTest::currentTestFailed())
            return;
        const QStringList edges = Stored("NormPos").split(',');
        QCOMPARE(edges.size(), 4);
        QCOMPARE(edges.mid(0, 2), QStringList({"565", "188"}));
        const QRect frame(565, 188, edges[2].toInt() - 565, edges[3].toInt() - 188);
        QVERIFY2(frame.width() >= 348 && frame.height() >= 342, qPrintable(Stored("NormPos")));

        QVERIFY(program->Start("xcb", x->display) && program->WaitListening());
        const QByteArray window = x->MainWindow(program->Pid());
        QVERIFY(!window.isEmpty());
        QVERIFY(WaitFor([&] { return x->Frame(window) == frame; }, 10000));
        Close(window);
    }

    // With both an X display and a Wayland compositor and no choice made,
    // the window is an X11 one at its stored frame; with no X display it
    // runs on Wayland.
    void chosenPlatform()
    {
        WriteStore("1", "200,150,602,554");
        QVERIFY(program->Start("", x->display) && program->WaitListening());
        const QByteArray window = x->MainWindow(program->Pid());
        QVERIFY2(!window.isEmpty(), "no X11 window");
        QVERIFY(WaitFor([&] { return x->Frame(window) == QRect(200, 150, 402, 404); }, 10000));
        Close(window);

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("DISPLAY");
        environment.remove("QT_QPA_PLATFORM");
        environment.insert("WAYLAND_DEBUG", "client");
        environment.insert("XDG_CONFIG_HOME", program->ConfigDir());
        QVERIFY(program->StartCommand({program->ExePath()}, environment));
        QVERIFY(WaitDrawn());
        program->Signal(SIGTERM);
        QCOMPARE(program->WaitExit(), 0);
        QCOMPARE(Stored("NormPos"), QString("200,150,602,554"));
    }

    // sway draws the frame itself and tells the client nothing of it: each
    // run floated and resized there, and closed by sway, stores the size it
    // was given (the client area, all a client is told of) with the frame
    // an earlier run measured around it, if any, at the position stored before.
    void resizedUnderSwayIsStoredEveryRun_data()
    {
        QTest::addColumn<QPoint>("position");
        QTest::addColumn<QSize>("frame");
        QTest::newRow("fresh store") << QPoint(565, 188) << QSize(0, 0);
        QTest::newRow("frame measured on X11") << QPoint(200, 150) << QSize(4, 30);
    }
    void resizedUnderSwayIsStoredEveryRun()
    {
        QFETCH(QPoint, position);
        QFETCH(QSize, frame);
        WaylandSession sway(WaylandSession::Compositor::Sway);
        QVERIFY2(sway.Ok(), sway.Log().constData());
        if (!frame.isNull()) {
            WriteStore("1", "200,150,602,554");
            QSettings(program->PlacementPath(), QSettings::IniFormat)
                .setValue("TfmServer/FrameExtra", QString("%1,%2").arg(frame.width()).arg(frame.height()));
        }
        for (const QSize size : {QSize(596, 423), QSize(696, 473)}) {
            QVERIFY(program->StartCommand({program->ExePath()}, sway.ProgramEnvironment(program->ConfigDir())));
            QVERIFY(program->WaitListening());
            const QString pid = QString::number(program->Pid());
            QRect shown;
            QVERIFY(WaitFor([&] { return !(shown = SwayClientArea(sway, pid)).isNull(); }, 20000));
            // Tiled first; sway floats a window that has drawn its tile.
            QVERIFY(WaitDrawn(QString(".configure(%1, %2,").arg(shown.width()).arg(shown.height()).toLatin1()));
            QVERIFY(!sway.Sway({QString("[pid=%1] floating enable, resize set %2 %3")
                                    .arg(pid).arg(size.width()).arg(size.height())}).isEmpty());
            QRect resized;
            QVERIFY(WaitFor(
                [&] { return (resized = SwayClientArea(sway, pid)).size() != shown.size(); }, 20000));
            // sway has the size at once; the program once it has answered
            // the configure that gives it.
            QVERIFY2(WaitDrawn(QString(".configure(%1, %2,").arg(resized.width()).arg(resized.height()).toLatin1()),
                     program->Output().right(2000).constData());
            QVERIFY(!sway.Sway({QString("[pid=%1] kill").arg(pid)}).isEmpty());
            QCOMPARE(program->WaitExit(), 0);
            qInfo("resized to %dx%d: client %dx%d, stored %s", size.width(), size.height(), resized.width(),
                  resized.height(), qPrintable(Stored("NormPos")));
            QCOMPARE(Stored("NormPos"), StoredRect(QRect(position, resized.size() + frame)));
        }
    }

    // KWin draws the frame itself and tells the client nothing of it: a
    // frame stored by a run under KWin on X11, with the frame's size
    // measured there, opens as that frame on KWin Wayland; each run there,
    // moved and resized by KWin, stores the frame's new size at the position
    // stored before; and back on X11 the window opens at that frame.
    void kwinOpensTheFrameStoredOnX11()
    {
        if (const QByteArray why = WaylandSession::DesktopSkipReason(WaylandSession::Compositor::KWin); !why.isEmpty())
            QSKIP(why.constData());
        XSession kwinX11(XSession::WindowManager::KWin);
        QVERIFY2(kwinX11.Ok(), "Xvfb with kwin_x11 did not start");
        WaylandSession kwin(WaylandSession::Compositor::KWin);
        QVERIFY2(kwin.Ok(), kwin.Log().right(3000).constData());
        WriteStore("1", "200,150,840,670");
        QVERIFY(program->Start("xcb", kwinX11.display) && program->WaitListening());
        QByteArray window = kwinX11.MainWindow(program->Pid());
        QVERIFY(WaitFor([&] { return kwinX11.Frame(window) == QRect(200, 150, 640, 520); }, 10000));
        Close(window, &kwinX11);

        QRect frame(200, 150, 640, 520);
        for (const QRect moved : {QRect(100, 80, 600, 500), QRect(300, 200, 700, 550)}) {
            QVERIFY(program->StartCommand({program->ExePath()}, kwin.ProgramEnvironment(program->ConfigDir())));
            QVERIFY(program->WaitListening());
            QVERIFY(WaitDrawn());
            WaylandSession::KWinWindow shown;
            QVERIFY2(WaitFor([&] {
                const auto windows = kwin.KWinWindows(program->Pid());
                return windows.size() == 1 && (shown = windows[0]).frame.size() == frame.size(); }, 20000),
                     qPrintable(QString("the frame is %1x%2").arg(shown.frame.width()).arg(shown.frame.height())));
            QVERIFY(kwin.KWinSetFrame(program->Pid(), moved));
            QVERIFY(WaitFor([&] { return kwin.KWinWindows(program->Pid()).value(0).frame == moved; }, 20000));
            const QSize client = kwin.KWinWindows(program->Pid()).value(0).client.size();
            QVERIFY2(WaitDrawn(QString(".configure(%1, %2,").arg(client.width()).arg(client.height()).toLatin1()),
                     program->Output().right(2000).constData());
            QVERIFY(kwin.KWinClose(program->Pid()));
            QCOMPARE(program->WaitExit(), 0);
            qInfo("KWin Wayland: frame %dx%d, client %dx%d, stored %s", moved.width(), moved.height(), client.width(),
                  client.height(), qPrintable(Stored("NormPos")));
            frame = QRect(QPoint(200, 150), moved.size());
            QCOMPARE(Stored("NormPos"), StoredRect(frame));
        }

        QVERIFY(program->Start("xcb", kwinX11.display) && program->WaitListening());
        window = kwinX11.MainWindow(program->Pid());
        QVERIFY(WaitFor([&] { return kwinX11.Frame(window) == frame; }, 10000));
        Close(window, &kwinX11);
    }

    // mutter leaves the frame to the program, which knows it: each run there,
    // moved and resized with mutter's keys and closed with Alt+F4, stores
    // the frame's new size at the position stored before, and the next run
    // opens at that size.
    void mutterStoresTheFrameEveryRun()
    {
        if (const QByteArray why = WaylandSession::DesktopSkipReason(WaylandSession::Compositor::Mutter); !why.isEmpty())
            QSKIP(why.constData());
        WaylandSession mutter(WaylandSession::Compositor::Mutter);
        QVERIFY2(mutter.Ok(), mutter.Log().right(3000).constData());
        MutterKeyboard keyboard(mutter.BusAddress());
        QVERIFY2(keyboard.Ok(), "no remote desktop session on mutter");
        WriteStore("1", "200,150,840,670");
        QSize stored(640, 520);
        for (int run = 1; run <= 2; ++run) {
            QVERIFY(program->StartCommand({program->ExePath()}, mutter.ProgramEnvironment(program->ConfigDir())));
            QVERIFY(program->WaitListening());
            // The keys go to the window once mutter has made it the active one.
            QVERIFY(WaitDrawn(", array[4])"));
            const QList<Configure> opened = Configures(program->Output());
            QCOMPARE(opened.last().size, stored);
            QVERIFY(keyboard.Press({MutterKeyboard::Alt, MutterKeyboard::F7}));
            for (int i = 0; i < 4; ++i)
                QVERIFY(keyboard.Press({MutterKeyboard::Left}));
            QVERIFY(keyboard.Press({MutterKeyboard::Return}));
            for (const MutterKeyboard::Key edge : {MutterKeyboard::Right, MutterKeyboard::Down}) {
                QVERIFY(keyboard.Press({MutterKeyboard::Alt, MutterKeyboard::F8}));
                for (int i = 0; i < 4; ++i)
                    QVERIFY(keyboard.Press({edge}));
                QVERIFY(keyboard.Press({MutterKeyboard::Return}));
            }
            // Both resizes over: the window's last size is the one the
            // configure that ends the second one gives, drawn by the program.
            QSize resized;
            QVERIFY2(WaitFor([&] {
                const QList<Configure> given = Configures(program->Output());
                int ended = 0;
                for (qsizetype i = 1; i < given.size(); ++i)
                    ended += given[i - 1].resizing && !given[i].resizing;
                resized = given.last().size;
                return ended == 2;
            }, 20000), program->Output().right(3000).constData());
            QVERIFY(WaitDrawn(QString(".configure(%1, %2,").arg(resized.width()).arg(resized.height()).toLatin1()));
            QVERIFY(resized != stored);
            QVERIFY(keyboard.Press({MutterKeyboard::Alt, MutterKeyboard::F4}));
            QCOMPARE(program->WaitExit(), 0);
            qInfo("mutter run %d: opened %dx%d, resized to %dx%d, stored %s", run, stored.width(), stored.height(),
                  resized.width(), resized.height(), qPrintable(Stored("NormPos")));
            QCOMPARE(Stored("NormPos"), StoredRect(QRect(QPoint(200, 150), resized)));
            stored = resized;
        }
    }

private:
    // A configure of the program's toplevel, as its protocol trace tells.
    struct Configure {
        QSize size;
        bool resizing = false;  // the compositor is resizing the window
    };
    static QList<Configure> Configures(const QByteArray& trace)
    {
        static const QRegularExpression configure(R"(xdg_toplevel@\d+\.configure\((\d+), (\d+), array\[(\d+)\]\))");
        QList<Configure> found;
        for (const QRegularExpressionMatch& m : configure.globalMatch(QString::fromLatin1(trace)))
            if (m.captured(1) != "0")
                // The trace gives the states' length only: a window being
                // resized has two (activated, resizing), one otherwise.
                found.append({QSize(m.captured(1).toInt(), m.captured(2).toInt()), m.captured(3) == "8"});
        return found;
    }

    static QString StoredRect(const QRect& r)
    {
        return QString("%1,%2,%3,%4").arg(r.left()).arg(r.top()).arg(r.left() + r.width()).arg(r.top() + r.height());
    }

    // The program's client area in sway's tree: the window rectangle of
    // the node of `pid`; null while it has none.
    static QRect SwayClientArea(const WaylandSession& sway, const QString& pid)
    {
        QList<QJsonObject> nodes = {QJsonDocument::fromJson(sway.Sway({"-t", "get_tree"})).object()};
        while (!nodes.isEmpty()) {
            const QJsonObject node = nodes.takeLast();
            if (QString::number(node["pid"].toInteger()) == pid) {
                const QJsonObject r = node["window_rect"].toObject();
                return QRect(r["x"].toInt(), r["y"].toInt(), r["width"].toInt(), r["height"].toInt());
            }
            for (const char* children : {"nodes", "floating_nodes"})
                for (const QJsonValue& child : node[children].toArray())
                    nodes << child.toObject();
        }
        return {};
    }

    void WriteStore(const QString& showCmd, const QString& normPos) const
    {
        QSettings store(program->PlacementPath(), QSettings::IniFormat);
        store.beginGroup("TfmServer");
        store.setValue("PixelsPerInch", "96");
        store.setValue("ShowCmd", showCmd);
        for (const char* name : {"NormPos", "NormPos(1280x1024)"})
            store.setValue(name, normPos);
    }

    QString Stored(const QString& name) const
    {
        QSettings store(program->PlacementPath(), QSettings::IniFormat);
        store.beginGroup("TfmServer");
        return store.value(name).toStringList().join(',');
    }

    // The program on Wayland until it has answered the compositor's first
    // configure with a drawn frame, then closed by SIGTERM (a Wayland
    // client has no close request from outside), which closes it in full.
    void RunOnWaylandUntilDrawn()
    {
        QVERIFY(program->StartCommand({program->ExePath()}, wayland->ProgramEnvironment(program->ConfigDir())));
        QVERIFY(program->WaitListening());
        QVERIFY2(WaitDrawn(), program->Output().right(2000).constData());
        program->Signal(SIGTERM);
        QCOMPARE(program->WaitExit(), 0);
    }

    // The client acknowledged a configure of its toplevel (the first, or
    // the first after one starting with `configure`) and committed a
    // surface after it.
    bool WaitDrawn(const QByteArray& configure = {}) const
    {
        return WaitFor(
            [&] {
                const QByteArray output = program->Output();
                const qsizetype given = configure.isEmpty() ? 0 : output.lastIndexOf(configure);
                const qsizetype ack = given < 0 ? -1 : output.indexOf(".ack_configure(", given);
                return ack >= 0 && output.indexOf(".commit()", ack) >= 0;
            },
            20000);
    }

    // Closed as the window manager of `session` (openbox's by default) does.
    void Close(const QByteArray& window, XSession* session = nullptr)
    {
        QVERIFY((session ? session : x.get())->RequestClose(window));
        QCOMPARE(program->WaitExit(), 0);
    }

    std::unique_ptr<XSession> x;
    std::unique_ptr<WaylandSession> wayland;
    std::unique_ptr<ProgramUnderTest> program;
};

QTEST_GUILESS_MAIN(WaylandPlacementTest)
#include "test_wayland_placement.moc"
