#pragma once
// A private headless Wayland compositor in a runtime directory of its own:
// weston's headless backend, which leaves the frame to the client; sway
// with wlroots' headless backend, which draws it itself and tiles (run as
// nobody: sway refuses root); KDE's KWin on its virtual backend, which draws
// it itself, driven by its scripting interface on a session bus of the
// session's own; or GNOME's mutter, headless, which leaves the frame to the
// client; and the environment a program needs to be its client. While the session lives, the test process's own environment
// names it too (XDG_RUNTIME_DIR, WAYLAND_DISPLAY), so a program started
// from the test with QT_QPA_PLATFORM=wayland finds it; DISPLAY is left as
// it is, so an X session may run beside it.

#include "DesktopTests.h"
#include "SessionBus.h"
#include "StopProcess.h"
#include "WaitFor.h"

#include <QByteArray>
#include <QDir>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSize>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <unistd.h>

class WaylandSession {
public:
    enum class Compositor { Weston, Sway, KWin, Mutter };

    // Starts the compositor with one output of `screen` pixels and returns
    // once it answers a client: its shell's globals are announced then.
    explicit WaylandSession(Compositor kind = Compositor::Weston, QSize screen = QSize(1280, 1024))
        : savedRuntimeDir(qgetenv("XDG_RUNTIME_DIR")),
          savedDisplay(qgetenv("WAYLAND_DISPLAY")),
          hadRuntimeDir(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")),
          hadDisplay(qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
    {
        // A QTemporaryDir is 0700, as libwayland wants a runtime dir to be.
        if (!runtimeDir.isValid())
            return;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_RUNTIME_DIR", runtimeDir.path());
        // Not a client of some other compositor the tests run under.
        environment.remove("WAYLAND_DISPLAY");
        compositor.setStandardOutputFile(LogPath());
        compositor.setStandardErrorFile(LogPath(), QIODevice::Append);
        if (kind == Compositor::Weston) {
            compositor.setProcessEnvironment(environment);
            // --idle-time=0: the screen never locks during a slow run.
            // --no-config: no weston.ini of the machine's user changes the shell.
            compositor.start("weston", {"--backend=headless-backend.so", "--socket=" + kSocket, "--idle-time=0",
                                        "--no-config", QString("--width=%1").arg(screen.width()),
                                        QString("--height=%1").arg(screen.height())});
        } else if (kind == Compositor::Sway ? !StartSway(environment, screen)
                                               : !StartWithSessionBus(kind, environment, screen)) {
            return;
        }
        if (!compositor.waitForStarted(10000))
            return;
        QDeadlineTimer deadline(20000);
        for (;;) {
            // The socket listens before the shell is loaded, but a client's
            // first round trip is answered only once the compositor runs its
            // loop, with every global in place.
            const QString socket = kind == Compositor::Weston || kind == Compositor::KWin ? kSocket : SocketIn("wayland-*");
            if (!socket.isEmpty() && Run("wayland-info", {}, socket).contains("xdg_wm_base")) {
                socketName = socket;
                break;
            }
            if (deadline.hasExpired() || compositor.state() != QProcess::Running)
                return;
            QThread::msleep(50);
        }
        qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toLocal8Bit());
        qputenv("WAYLAND_DISPLAY", socketName.toLocal8Bit());
    }
    ~WaylandSession()
    {
        Restore("XDG_RUNTIME_DIR", hadRuntimeDir, savedRuntimeDir);
        Restore("WAYLAND_DISPLAY", hadDisplay, savedDisplay);
        StopProcess(compositor);  // it ends its own shell clients with it
    }
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;

    // What keeps a session of `kind` from starting here: its compositor
    // not installed; empty when nothing does.
    static QByteArray Missing(Compositor kind)
    {
        static const char* const programs[] = {"weston", "sway", "kwin_wayland", "mutter"};
        const QString program = programs[int(kind)];
        if (!QStandardPaths::findExecutable(program).isEmpty())
            return {};
        return (program + " is not installed (scripts/ensure-packages desktops installs it)").toUtf8();
    }

    // Why a heavy desktop's case of `kind` skips here; empty when it runs.
    static QByteArray DesktopSkipReason(Compositor kind)
    {
        return DesktopTestsAsked() ? Missing(kind) : QByteArray(kDesktopTestsSkipped);
    }

    bool Ok() const { return !socketName.isEmpty() && compositor.state() == QProcess::Running; }

    // `base` with what a native Wayland client of this compositor needs:
    // the runtime dir, the socket and Qt's wayland platform.
    QProcessEnvironment Environment(QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const
    {
        base.insert("XDG_RUNTIME_DIR", runtimeDir.path());
        base.insert("WAYLAND_DISPLAY", socketName.isEmpty() ? kSocket : socketName);
        base.insert("QT_QPA_PLATFORM", "wayland");
        return base;
    }

    // The program's environment here: its own config folder (`configDir`),
    // and its protocol trace on standard error, which tells a test what the
    // compositor asked and what it answered.
    QProcessEnvironment ProgramEnvironment(const QString& configDir) const
    {
        QProcessEnvironment environment = Environment();
        environment.insert("XDG_CONFIG_HOME", configDir);
        environment.insert("WAYLAND_DEBUG", "client");
        return environment;
    }

    // Output of a tool run as a client of this compositor; empty when it fails.
    QByteArray Run(const QString& tool, const QStringList& arguments, const QString& socket = {}) const
    {
        QProcess process;
        QProcessEnvironment environment = Environment();
        environment.remove("QT_QPA_PLATFORM");
        if (!socket.isEmpty())
            environment.insert("WAYLAND_DISPLAY", socket);
        environment.insert("SWAYSOCK", runtimeDir.filePath(SocketIn("sway-ipc.*")));
        process.setProcessEnvironment(environment);
        process.start(tool, arguments);
        if (!process.waitForFinished(15000) || process.exitCode() != 0)
            return {};
        return process.readAllStandardOutput();
    }

    // What the compositor printed, for a test's failure message.
    QByteArray Log() const
    {
        QFile file(LogPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString RuntimeDir() const { return runtimeDir.path(); }
    // The session bus of KWin or mutter.
    QString BusAddress() const { return sessionBus.Address(); }

    // The socket's name in the runtime dir; empty until the compositor answers.
    QString socketName;

    // The X display of sway's XWayland, which takes clients of sway's own
    // user only (nobody); empty if it does not say within 20 s.
    QString XwaylandDisplay() const
    {
        QString display;
        WaitFor([&] {
            QFile file(runtimeDir.filePath("xwayland-display"));
            display = file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).trimmed() : QString();
            return !display.isEmpty();
        }, 20000);
        return display;
    }

    // What sway answers to `command` (swaymsg's syntax); empty on failure.
    QByteArray Sway(const QStringList& command) const { return Run("swaymsg", command); }

    // A window as KWin has it: its frame, and the client's surface inside.
    struct KWinWindow {
        bool transient = false;  // a dialog of another window
        QRect frame;
        QRect client;
    };
    // The windows of process `pid` that KWin manages, in its stacking order.
    QList<KWinWindow> KWinWindows(qint64 pid)
    {
        const QByteArray printed = KWinScript(ForWindowsOf(pid, R"(
            function edges(r) { return [r.x, r.y, r.width, r.height].join(" "); }
            out.push([c.transient ? 1 : 0, edges(c.frameGeometry), edges(c.bufferGeometry)].join(" "));)"));
        QList<KWinWindow> windows;
        for (const QByteArray& entry : printed.split(';')) {
            QList<int> n;
            for (const QByteArray& number : entry.split(' '))
                n << number.toInt();
            if (n.size() == 9)
                windows.append({n[0] == 1, QRect(n[1], n[2], n[3], n[4]), QRect(n[5], n[6], n[7], n[8])});
        }
        return windows;
    }
    // KWin moves and resizes the main window of process `pid` to `frame`.
    bool KWinSetFrame(qint64 pid, const QRect& frame)
    {
        return !KWinScript(ForWindowsOf(pid, QString("if (!c.transient) c.frameGeometry = {x: %1, y: %2, width: %3, height: %4};")
                                                 .arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())))
                    .isNull();
    }
    // KWin closes the main window of process `pid`, as its close button does.
    bool KWinClose(qint64 pid) { return !KWinScript(ForWindowsOf(pid, "if (!c.transient) c.closeWindow();")).isNull(); }

    // What KWin's script `body` prints (with print(), which goes to KWin's
    // log) once it has run; null if it did not run. Each script runs once.
    QByteArray KWinScript(const QString& body)
    {
        const QString name = QString("talvex%1").arg(++scripts);
        const QString path = runtimeDir.filePath(name + ".js");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        const QString mark = name + ": ";
        file.write(QString("var out = [];\n%1\nprint(\"%2\" + out.join(\";\"));\n").arg(body, mark).toUtf8());
        file.close();
        const QByteArray loaded = Bus({"/Scripting", "org.kde.kwin.Scripting.loadScript", "string:" + path, "string:" + name});
        const QString id = QString::fromLatin1(loaded).section("int32", 1).trimmed();
        if (id.isEmpty() || Bus({"/" + id, "org.kde.kwin.Script.run"}).isNull())
            return {};
        QByteArray printed;
        const bool ran = WaitFor([&] {
            const QByteArray log = Log();
            const qsizetype at = log.indexOf(("js: " + mark).toLatin1());
            const qsizetype end = at < 0 ? -1 : log.indexOf('\n', at);
            if (end < 0)
                return false;
            printed = log.mid(at + 4 + mark.size(), end - at - 4 - mark.size());
            return true;
        }, 20000);
        Bus({"/Scripting", "org.kde.kwin.Scripting.unloadScript", "string:" + name});
        return ran ? printed : QByteArray();
    }

private:
    inline static const QString kSocket = "wayland-test";

    bool StartSway(QProcessEnvironment environment, QSize screen)
    {
        // nobody's own runtime dir; root, as the tests run, may still use it.
        const QString config = runtimeDir.filePath("sway.config");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(QString("output HEADLESS-1 resolution %1x%2\n").arg(screen.width()).arg(screen.height()).toLatin1());
        // Where its XWayland is, for X11 programs (XwaylandDisplay).
        file.write(("exec printenv DISPLAY > " + runtimeDir.filePath("xwayland-display") + "\n").toLocal8Bit());
        file.close();
        if (::chown(runtimeDir.path().toLocal8Bit().constData(), 65534, 65534) != 0)
            return false;
        environment.insert("WLR_BACKENDS", "headless");
        environment.insert("WLR_LIBINPUT_NO_DEVICES", "1");
        environment.remove("DISPLAY");
        compositor.setProcessEnvironment(environment);
        compositor.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "sway", "-c", config});
        return true;
    }

    static QString ForWindowsOf(qint64 pid, const QString& statement)
    {
        return QString("var cs = workspace.clientList();\n"
                       "for (var i = 0; i < cs.length; ++i) { var c = cs[i]; if (c.pid == %1) { %2 } }")
            .arg(pid)
            .arg(statement);
    }

    // KWin and mutter want a session bus: one of the session's own, in its
    // runtime dir. KWin runs from a copy in the runtime dir, as the
    // installed binary's file capability (cap_sys_resource) makes it fail
    // where the process may not take it (a container).
    bool StartWithSessionBus(Compositor kind, QProcessEnvironment environment, QSize screen)
    {
        sessionBus.Start(runtimeDir.path());
        if (!sessionBus.Ok())
            return false;
        environment.insert("DBUS_SESSION_BUS_ADDRESS", BusAddress());
        environment.remove("DISPLAY");
        // Their settings in a home of the session's own, not the machine user's.
        environment.insert("HOME", runtimeDir.path());
        environment.remove("XDG_CONFIG_HOME");
        compositor.setProcessEnvironment(environment);
        const QString width = QString::number(screen.width());
        const QString height = QString::number(screen.height());
        if (kind == Compositor::Mutter) {
            compositor.start("mutter", {"--headless", "--wayland", "--no-x11", "--virtual-monitor",
                                        width + "x" + height});
            return true;
        }
        // Windows open at the screen's top left: a dialog centred on its
        // window is not one centred on the screen.
        QDir(runtimeDir.path()).mkpath(".config");
        QFile settings(runtimeDir.filePath(".config/kwinrc"));
        if (!settings.open(QIODevice::WriteOnly) || settings.write("[Windows]\nPlacement=ZeroCornered\n") < 0)
            return false;
        settings.close();
        const QString kwin = runtimeDir.filePath("kwin_wayland");
        if (!QFile::copy(QStandardPaths::findExecutable("kwin_wayland"), kwin) ||
            !QFile::setPermissions(kwin, QFile::ReadOwner | QFile::ExeOwner))
            return false;
        compositor.start(kwin, {"--virtual", "--socket", kSocket, "--width", width, "--height", height});
        return true;
    }

    // The reply of a call on the session bus to KWin; null on failure.
    QByteArray Bus(const QStringList& call) const
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SESSION_BUS_ADDRESS", BusAddress());
        process.setProcessEnvironment(environment);
        process.start("dbus-send", QStringList({"--session", "--print-reply", "--dest=org.kde.KWin"}) + call);
        if (!process.waitForFinished(15000) || process.exitCode() != 0)
            return {};
        return process.readAllStandardOutput() + ' ';
    }

    // The name of the first entry of the runtime dir matching `pattern`.
    QString SocketIn(const QString& pattern) const
    {
        const QStringList found = QDir(runtimeDir.path()).entryList({pattern}, QDir::System);
        for (const QString& name : found)
            if (!name.endsWith(".lock"))
                return name;
        return {};
    }

    QString LogPath() const { return runtimeDir.path() + "/compositor.log"; }

    static void Restore(const char* name, bool had, const QByteArray& value)
    {
        if (had)
            qputenv(name, value);
        else
            qunsetenv(name);
    }

    QTemporaryDir runtimeDir;
    QProcess compositor;
    SessionBus sessionBus;
    int scripts = 0;
    QByteArray savedRuntimeDir;
    QByteArray savedDisplay;
    bool hadRuntimeDir;
    bool hadDisplay;
};
