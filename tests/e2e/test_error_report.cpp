// The default error report as an operator meets it: under a window manager
// on X11 (openbox, and KWin where the desktops' tests are asked for), a dialog of the main window (transient for it, so it stays on top
// of it, and left out of taskbars), centred on it at a scale of 1 and of 2, even when it
// comes from the creation handler, before the window was on the screen; on
// Wayland, a child of the main window's toplevel, shown by the compositor.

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
#include <unistd.h>

class ErrorReportTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        openbox = std::make_unique<XSession>(XSession::WindowManager::Openbox);
        QVERIFY2(openbox->Ok(), "Xvfb with openbox did not start");
        if (DesktopTestsAsked()) {
            kwin = std::make_unique<XSession>(XSession::WindowManager::KWin);
            QVERIFY2(kwin->Ok(), "Xvfb with kwin_x11 did not start");
        }
    }
    // A test with data runs under each window manager, one without under openbox.
    void init()
    {
        const bool onKWin = QByteArray(QTest::currentDataTag()).startsWith("kwin");
        if (onKWin && !kwin)
            QSKIP(kDesktopTestsSkipped);
        x = onKWin ? kwin.get() : openbox.get();
    }

    // KWin places a dialog where it asks to be, which is right only when
    // the program asks knowing where KWin has put its window. At a scale of
    // 2, set each of the ways a desktop sets it, the X server counts twice
    // the pixels Qt does: the box is placed in Qt's and its window is found
    // in the server's.
    void boxFromTheCreationHandlerIsADialogCentredOnTheWindow_data()
    {
        QTest::addColumn<QString>("scaleVariable");  // the variable, or the X resource, that sets the scale
        QTest::addColumn<QString>("scale");
        for (const char* manager : {"openbox", "kwin"}) {
            QTest::addRow("%s", manager) << QString() << QString();
            QTest::addRow("%s at 2 by Xft.dpi", manager) << "Xft.dpi" << "192";
            QTest::addRow("%s at 2 by QT_SCALE_FACTOR", manager) << "QT_SCALE_FACTOR" << "2";
            QTest::addRow("%s at 2 by QT_SCREEN_SCALE_FACTORS", manager) << "QT_SCREEN_SCALE_FACTORS" << "2";
        }
    }
    void boxFromTheCreationHandlerIsADialogCentredOnTheWindow()
    {
        QFETCH(QString, scaleVariable);
        QFETCH(QString, scale);
        ProgramUnderTest program;
        QProcessEnvironment environment = program.Environment("xcb", x->display);
        int devicePixels = 1;  // per logical pixel
        if (!scale.isEmpty()) {
            devicePixels = 2;
            // A window that fits the screen, which is 640x512 in Qt's pixels then.
            QSettings store(program.PlacementPath(), QSettings::IniFormat);
            store.setValue("TfmServer/PixelsPerInch", "96");
            store.setValue("TfmServer/NormPos", "40,40,360,380");
        }
        // A desktop's resource (KDE's, Xfce's) is on the display for every program.
        const bool resource = scaleVariable.startsWith("Xft.");
        if (resource)
            QVERIFY(x->SetResources(scaleVariable + ":\t" + scale + "\n"));
        const auto clearResources = qScopeGuard([&] {
            if (resource)
                x->SetResources({});
        });
        if (!scale.isEmpty() && !resource)
            environment.insert(scaleVariable, scale);
        QProcess holder;
        QVERIFY(ProgramUnderTest::HoldPort(holder));
        QVERIFY(program.StartCommand({program.ExePath()}, environment));
        const auto [box, window] = x->BoxAndWindow(program.Pid());
        QVERIFY(!box.isEmpty());
        QCOMPARE(x->TransientFor(box), window);
        QVERIFY(x->Property(box, "_NET_WM_WINDOW_TYPE").contains("_NET_WM_WINDOW_TYPE_DIALOG"));
        // For taskbars that list dialogs too (icewm's default).
        QVERIFY(x->Property(box, "_NET_WM_STATE").contains("_NET_WM_STATE_SKIP_TASKBAR"));
        QVERIFY(!x->Property(window, "_NET_WM_STATE").contains("_NET_WM_STATE_SKIP_TASKBAR"));
        // The scale took: the window's inside is twice its width in Qt's pixels.
        QVERIFY2(x->Client(window).width() >= devicePixels * 300,
                 qPrintable(QString("window %1 wide").arg(x->Client(window).width())));
        // Both framed by the window manager alike: their client areas'
        // centres, once the window manager has done placing the window
        // (KWin may move it once more after both are shown).
        QPoint offCentre;
        const bool centred = WaitFor([&] {
            offCentre = x->Client(box).center() - x->Client(window).center();
            return qAbs(offCentre.x()) <= 2 * devicePixels && qAbs(offCentre.y()) <= 2 * devicePixels;
        }, 10000);
        const auto text = [](const QRect& r) {
            return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
        };
        QVERIFY2(centred, qPrintable(QString("box %1,%2 off the window's centre (box %3, window %4)")
                                         .arg(offCentre.x())
                                         .arg(offCentre.y())
                                         .arg(text(x->Client(box)), text(x->Client(window)))));

        x->Keys(box, {"Return"});
        QVERIFY(WaitFor([&] { return x->Windows(program.Pid(), 1, 0).size() == 1; }, 10000));
        holder.kill();
        holder.waitForFinished();
        QVERIFY(x->RequestClose(window));
        QCOMPARE(program.WaitExit(), 0);
    }

    // The spool cannot make its file and a station is dropped while the
    // program has no descriptor to spare (its soft limit lowered to what it
    // holds): the box drawn for it then still gets the descriptors the X
    // connection needs, and once the limit is back the program relays and
    // ends in order.
    void boxDrawnWhileOutOfDescriptorsLeavesTheRelayRunning()
    {
#ifdef __SANITIZE_ADDRESS__
        // The sanitizers' own checks need descriptors: the vptr check tests
        // whether memory is readable through a pipe, and with none to be had
        // it reports every virtual call as one on a bad object.
        QSKIP("the sanitizers cannot run out of descriptors");
#endif
        ProgramUnderTest program;
        program.WriteClientNames(kThreeStations);
        QVERIFY(program.Start("xcb", x->display));
        QVERIFY(program.WaitListening());
        QCOMPARE(x->Windows(program.Pid(), 1).size(), 1);
        auto reader = program.Accepted("127.0.0.2");
        auto stalled = program.Accepted("127.0.0.4");
        auto sender = program.Accepted("127.0.0.10");
        QVERIFY(reader && stalled && sender);
        stalled->reading = false;
        const auto relayBlock = [&](int i) {
            const QByteArray block = RandomBytes(1 << 20, quint32(i));
            reader->received.clear();
            return Peer::Relay(*sender, {reader.get()}, block) && reader->received == block;
        };
        for (int i = 0; i < 4; ++i)
            QVERIFY(relayBlock(i));
        const QString pid = QString::number(program.Pid());
        const auto setSoftLimit = [&](const QString& soft) {
            return QProcess::execute("prlimit", {"--pid", pid, "--nofile=" + soft + ":"}) == 0;
        };
        QVERIFY(setSoftLimit(QString::number(program.OpenDescriptors())));
        const auto reported = [&] { return program.Output().contains("(10055), on API 'send'"); };
        for (int i = 4; i < 96 && !reported(); ++i)
            QVERIFY(relayBlock(i));
        QVERIFY(WaitFor(reported, 20000));
        // The box is made and drawn meanwhile (or the program hangs there).
        x->Windows(program.Pid(), 2, 10000);
        QVERIFY(setSoftLimit("unlimited") || setSoftLimit(QString::number(program.OpenDescriptors() + 4096)));
        program.ExpectStillRelaying(*sender, "127.0.0.3");
        program.Signal(SIGTERM);
        QCOMPARE(program.WaitExit(), 0);
    }

    // The title bar's close button pressed while the box is open: the
    // window stays under the box until OK, then closes in full by itself.
    void closeRequestedUnderTheBoxIsCarriedOutAtOk()
    {
        ProgramUnderTest program;
        program.WriteClientNames("127.0.0.2\n");
        QProcess holder;
        QVERIFY(ProgramUnderTest::HoldPort(holder));
        QVERIFY(program.Start("xcb", x->display));
        const auto [box, window] = x->BoxAndWindow(program.Pid());
        QVERIFY(!box.isEmpty());
        QVERIFY(x->RequestClose(window));
        // Taken after the close request: the box is still there to answer.
        x->Keys(box, {"Return"});
        QCOMPARE(program.WaitExit(), 0);
        QCOMPARE(program.ClientNames(), QByteArray("127.0.0.2\r\n"));
        holder.kill();
        holder.waitForFinished();
    }

    // The same on Wayland, sway asking: the window stays under the box, and
    // goes once the box is closed.
    void closeRequestedUnderTheBoxIsCarriedOutOnWayland()
    {
        WaylandSession sway(WaylandSession::Compositor::Sway);
        QVERIFY2(sway.Ok(), sway.Log().constData());
        ProgramUnderTest program;
        program.WriteClientNames("127.0.0.2\n");
        QProcess holder;
        QVERIFY(ProgramUnderTest::HoldPort(holder));
        QVERIFY(program.StartCommand({program.ExePath()}, sway.ProgramEnvironment(program.ConfigDir())));
        const QString pid = QString::number(program.Pid());
        // The window is tiled, the box floats over it.
        QVERIFY(WaitFor(
            [&] { return sway.Sway({QString("[pid=%1 floating] focus").arg(pid)}).contains("true"); }, 20000));
        QVERIFY(!sway.Sway({QString("[pid=%1 tiling] kill").arg(pid)}).isEmpty());
        // Taken after the window's close: the box is still there to close.
        QVERIFY(sway.Sway({QString("[pid=%1 floating] kill").arg(pid)}).contains("true"));
        QCOMPARE(program.WaitExit(), 0);
        QCOMPARE(program.ClientNames(), QByteArray("127.0.0.2\r\n"));
        // In the program's trace, the window's toplevel goes only after the
        // box's close has come: a window closed under the box would be
        // gone before the program reads it.
        const QByteArray trace = program.Output();
        const QList<Toplevel> toplevels = Toplevels(trace);
        QCOMPARE(toplevels.size(), 2);
        const qsizetype boxClosed = trace.indexOf(("xdg_toplevel@" + toplevels[1].id + ".close()").toLatin1());
        const qsizetype windowGone = trace.indexOf(("-> xdg_toplevel@" + toplevels[0].id + ".destroy()").toLatin1());
        QVERIFY(boxClosed >= 0 && windowGone >= 0);
        QVERIFY2(boxClosed < windowGone, "the window closed under the box");
        holder.kill();
        holder.waitForFinished();
    }

    // sway runs an X11 program on its XWayland, the program's own choice
    // where an X display is named: the box floats over the tiled window, a
    // dialog of it. sway centres every floating X11 window on the screen
    // whatever place it asks for, before it is mapped or after; the window
    // tiled alone fills the screen, so the box is centred on it too.
    void boxFloatsCentredOverTheWindowOnSwayXwayland()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to run the program as nobody (setpriv), the only client sway's XWayland takes");
        WaylandSession sway(WaylandSession::Compositor::Sway);
        QVERIFY2(sway.Ok(), sway.Log().constData());
        const QString display = sway.XwaylandDisplay();
        QVERIFY2(!display.isEmpty(), sway.Log().constData());
        ProgramUnderTest program;
        for (const QString& dir : {program.Dir(), program.ConfigDir(), QFileInfo(program.SpoolDir()).path()})
            QVERIFY(::chown(dir.toLocal8Bit().constData(), 65534, 65534) == 0);
        QVERIFY(::chown(program.ExePath().toLocal8Bit().constData(), 65534, 65534) == 0);
        QProcess holder;
        QVERIFY(ProgramUnderTest::HoldPort(holder));
        // Both displays named, as sway names them to its clients.
        QVERIFY(program.StartCommand({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program.ExePath()},
                                     program.Environment({}, display)));
        QRect window, box;
        QVERIFY2(WaitFor([&] {
            const QJsonObject tree = QJsonDocument::fromJson(sway.Sway({"-t", "get_tree"})).object();
            window = SwayRect(tree, program.Pid(), "xwayland", false);
            box = SwayRect(tree, program.Pid(), "xwayland", true);
            return !window.isNull() && !box.isNull();
        }, 20000), "no X11 window tiled with a box floating over it");
        qInfo("sway XWayland: window %d,%d %dx%d, box %d,%d %dx%d", window.x(), window.y(), window.width(),
              window.height(), box.x(), box.y(), box.width(), box.height());
        // Centred on the screen, the box is half the title bar sway draws
        // above the tile (outside the window's rectangle) above its centre.
        const QPoint offCentre = box.center() - window.center();
        QVERIFY2(qAbs(offCentre.x()) <= 2 && qAbs(offCentre.y()) <= 16,
                 qPrintable(QString("box %1,%2 off the window's centre").arg(offCentre.x()).arg(offCentre.y())));
        program.Signal(SIGTERM);
        QCOMPARE(program.WaitExit(), 0);
        holder.kill();
        holder.waitForFinished();
    }

    // weston's headless backend has no input to press OK with: what is
    // checked is the program's side of the protocol (libwayland's trace),
    // that the compositor showed the box, and that with it open the program
    // still ends in order when the session asks it to.
    void boxIsAChildOfTheWindowOnWayland()
    {
        WaylandSession wayland;
        QVERIFY2(wayland.Ok(), wayland.Log().constData());
        ProgramUnderTest program;
        program.WriteClientNames("127.0.0.2\n");
        QProcess holder;
        QVERIFY(ProgramUnderTest::HoldPort(holder));
        qputenv("WAYLAND_DEBUG", "client");
        QVERIFY(program.Start("wayland"));
        qunsetenv("WAYLAND_DEBUG");

        QList<Toplevel> toplevels;
        QVERIFY2(WaitFor([&] {
            toplevels = Toplevels(program.Output());
            return toplevels.size() == 2 && toplevels[1].shown;
        }, 20000), "no second toplevel shown");
        const Toplevel& window = toplevels[0];
        const Toplevel& box = toplevels[1];
        QVERIFY(window.shown);
        QCOMPARE(box.parent, window.id);
        QCOMPARE(window.parent, QString());
        // The menu entry's name, talvex-log-server.desktop, for both.
        QCOMPARE(window.appId, QString("talvex-log-server"));
        QCOMPARE(box.appId, QString("talvex-log-server"));
        QVERIFY(program.Output().contains("TALVEX_Log_Server: Windows socket error: "));

        program.Signal(SIGTERM);
        QCOMPARE(program.WaitExit(), 0);
        QCOMPARE(program.ClientNames(), QByteArray("127.0.0.2\r\n"));
        holder.kill();
        holder.waitForFinished();
    }

    // On Wayland the compositor places the box: KWin centres a dialog on
    // the window it is a child of.
    void boxIsCentredOnTheWindowByKWinOnWayland()
    {
        if (const QByteArray why = WaylandSession::DesktopSkipReason(WaylandSession::Compositor::KWin); !why.isEmpty())
            QSKIP(why.constData());
        WaylandSession kwin(WaylandSession::Compositor::KWin);
        QVERIFY2(kwin.Ok(), kwin.Log().right(3000).constData());
        ProgramUnderTest program;
        {
            // A window larger than the box, so that KWin need not move the box onto the screen.
            QSettings store(program.PlacementPath(), QSettings::IniFormat);
            store.setValue("TfmServer/PixelsPerInch", "96");
            store.setValue("TfmServer/NormPos", "100,100,800,650");
        }
        QProcess holder;
        QVERIFY(ProgramUnderTest::HoldPort(holder));
        QVERIFY(program.StartCommand({program.ExePath()}, kwin.ProgramEnvironment(program.ConfigDir())));
        QList<WaylandSession::KWinWindow> windows;
        // The box a dialog of the window, once KWin has both.
        QVERIFY(WaitFor([&] {
            windows = kwin.KWinWindows(program.Pid());
            return windows.size() == 2 && windows[0].transient != windows[1].transient;
        }, 20000));
        const bool firstIsBox = windows[0].transient;
        const QRect box = windows[firstIsBox ? 0 : 1].frame;
        const QRect window = windows[firstIsBox ? 1 : 0].frame;
        qInfo("KWin Wayland: window %d,%d %dx%d, box %d,%d %dx%d", window.x(), window.y(), window.width(),
              window.height(), box.x(), box.y(), box.width(), box.height());
        QVERIFY2(window.center() != QRect(0, 0, 1280, 1024).center(), "the window opened centred on the screen");
        const QPoint offCentre = box.center() - window.center();
        QVERIFY2(qAbs(offCentre.x()) <= 2 && qAbs(offCentre.y()) <= 2,
                 qPrintable(QString("box %1,%2 off the window's centre").arg(offCentre.x()).arg(offCentre.y())));
        program.Signal(SIGTERM);
        QCOMPARE(program.WaitExit(), 0);
        holder.kill();
        holder.waitForFinished();
    }

    // Run from the build, KWin on Wayland takes the window's icon from the
    // menu entry the build leaves beside the executable, which the program
    // names by its path; with no entry there (as installed) it names the
    // installed one.
    void windowRunFromTheBuildHasItsIconOnKWinWayland()
    {
        if (const QByteArray why = WaylandSession::DesktopSkipReason(WaylandSession::Compositor::KWin); !why.isEmpty())
            QSKIP(why.constData());
        WaylandSession kwin(WaylandSession::Compositor::KWin);
        QVERIFY2(kwin.Ok(), kwin.Log().right(3000).constData());
        ProgramUnderTest program;
        const QString entry = "/talvex-log-server.desktop";
        QVERIFY(QFile::copy(qEnvironmentVariable("TALVEX_TEST_BINARY_DIR") + entry, program.Dir() + entry));
        QVERIFY(program.StartCommand({program.ExePath()}, kwin.ProgramEnvironment(program.ConfigDir())));
        QByteArray found;
        QVERIFY(WaitFor([&] {
            found = kwin.KWinScript(QString("var cs = workspace.clientList();\n"
                                            "for (var i = 0; i < cs.length; ++i) if (cs[i].pid == %1)"
                                            " out.push(cs[i].desktopFileName + \" \" + cs[i].icon);")
                                        .arg(program.Pid()));
            return !found.isEmpty();
        }, 20000));
        QVERIFY2(found.startsWith((program.Dir() + "/talvex-log-server ").toUtf8()), found.constData());
        QVERIFY2(!found.contains("QIcon(null)"), found.constData());
        program.Signal(SIGTERM);
        QCOMPARE(program.WaitExit(), 0);
    }

private:
    // An xdg toplevel the program made, as its protocol trace tells.
    struct Toplevel {
        QString id;       // xdg_toplevel@<id>
        QString surface;  // its wl_surface's id
        QString parent;   // the toplevel set_parent named, if any
        QString appId;
        bool shown = false;  // the compositor put its surface on an output
    };
    static QList<Toplevel> Toplevels(const QByteArray& trace)
    {
        static const QRegularExpression xdgSurface("-> xdg_wm_base@\\d+\\.get_xdg_surface\\(new id xdg_surface@(\\d+), wl_surface@(\\d+)\\)");
        static const QRegularExpression toplevel("-> xdg_surface@(\\d+)\\.get_toplevel\\(new id xdg_toplevel@(\\d+)\\)");
        static const QRegularExpression parent("-> xdg_toplevel@(\\d+)\\.set_parent\\(xdg_toplevel@(\\d+)\\)");
        static const QRegularExpression appId("-> xdg_toplevel@(\\d+)\\.set_app_id\\(\"([^\"]*)\"\\)");
        static const QRegularExpression enter("\\] wl_surface@(\\d+)\\.enter\\(wl_output@");
        QHash<QString, QString> surfaceOf;
        QList<Toplevel> toplevels;
        // Ids are used again once freed: the newest toplevel of an id is meant.
        const auto newest = [&](auto matches) -> Toplevel* {
            for (qsizetype i = toplevels.size() - 1; i >= 0; --i)
                if (matches(toplevels[i]))
                    return &toplevels[i];
            return nullptr;
        };
        for (const QByteArray& raw : trace.split('\n')) {
            const QString line = QString::fromLatin1(raw);
            QRegularExpressionMatch m;
            if ((m = xdgSurface.match(line)).hasMatch()) {
                surfaceOf[m.captured(1)] = m.captured(2);
            } else if ((m = toplevel.match(line)).hasMatch()) {
                toplevels.append({m.captured(2), surfaceOf.value(m.captured(1)), {}, {}, false});
            } else if ((m = parent.match(line)).hasMatch()) {
                if (Toplevel* t = newest([&](const Toplevel& t) { return t.id == m.captured(1); }))
                    t->parent = m.captured(2);
            } else if ((m = appId.match(line)).hasMatch()) {
                if (Toplevel* t = newest([&](const Toplevel& t) { return t.id == m.captured(1); }))
                    t->appId = m.captured(2);
            } else if ((m = enter.match(line)).hasMatch()) {
                if (Toplevel* t = newest([&](const Toplevel& t) { return t.surface == m.captured(1); }))
                    t->shown = true;
            }
        }
        return toplevels;
    }

    // The rectangle sway gives the tiled or the floating window of process
    // `pid` made through `shell` ("xwayland", "xdg_shell"); null for none.
    static QRect SwayRect(const QJsonObject& node, qint64 pid, const QString& shell, bool floating,
                          bool inFloating = false)
    {
        if (node.value("pid").toInteger() == pid && node.value("shell").toString() == shell && inFloating == floating) {
            const QJsonObject r = node.value("rect").toObject();
            return QRect(r.value("x").toInt(), r.value("y").toInt(), r.value("width").toInt(), r.value("height").toInt());
        }
        for (const char* children : {"nodes", "floating_nodes"})
            for (const QJsonValue child : node.value(children).toArray())
                if (const QRect r = SwayRect(child.toObject(), pid, shell, floating,
                                             inFloating || QByteArray(children) == "floating_nodes");
                    !r.isNull())
                    return r;
        return {};
    }

    std::unique_ptr<XSession> openbox;
    std::unique_ptr<XSession> kwin;
    XSession* x = nullptr;
};

QTEST_GUILESS_MAIN(ErrorReportTest)
#include "test_error_report.moc"
