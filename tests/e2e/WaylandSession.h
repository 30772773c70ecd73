#pragma once
// A private headless Wayland compositor in a runtime directory of its own:
// weston's headless backend, which leaves the frame to the client, or sway
// with wlroots' headless backend, which draws it itself and tiles (run as
// nobody: sway refuses root); and the environment a program needs to be
// its client. While the session lives, the test process's own environment
// names it too (XDG_RUNTIME_DIR, WAYLAND_DISPLAY), so a program started
// from the test with QT_QPA_PLATFORM=wayland finds it; DISPLAY is left as
// it is, so an X session may run beside it.

#include <QByteArray>
#include <QDir>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSize>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <unistd.h>

class WaylandSession {
public:
    enum class Compositor { Weston, Sway };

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
        } else if (!StartSway(environment, screen)) {
            return;
        }
        if (!compositor.waitForStarted(10000))
            return;
        QDeadlineTimer deadline(20000);
        for (;;) {
            // The socket listens before the shell is loaded, but a client's
            // first round trip is answered only once the compositor runs its
            // loop, with every global in place.
            const QString socket = kind == Compositor::Weston ? kSocket : SocketIn("wayland-*");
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
        if (compositor.state() == QProcess::NotRunning)
            return;
        compositor.terminate();  // it ends its own shell clients with it
        if (!compositor.waitForFinished(5000))
            compositor.kill();
        compositor.waitForFinished(5000);
    }
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;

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

    // The socket's name in the runtime dir; empty until the compositor answers.
    QString socketName;

    // What sway answers to `command` (swaymsg's syntax); empty on failure.
    QByteArray Sway(const QStringList& command) const { return Run("swaymsg", command); }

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
    QByteArray savedRuntimeDir;
    QByteArray savedDisplay;
    bool hadRuntimeDir;
    bool hadDisplay;
};
