#pragma once
// A private X server (Xvfb), with or without a window manager (openbox,
// fluxbox, the tiling i3, or KDE's KWin), and what an operator does on it: find the program's windows, click at
// window-relative points, type keys, read the clipboard, move and resize a
// window, and ask it to close the way a window manager does (a
// WM_DELETE_WINDOW client message), never by killing it.

#include "DesktopTests.h"
#include "SessionBus.h"
#include "StopProcess.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QSize>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <utility>

class XSession {
public:
    enum class WindowManager { None, Openbox, Fluxbox, I3, KWin };

    // Starts Xvfb with one screen of `screen` pixels on the first display
    // number that is free, then the window manager, and returns once both
    // are ready.
    explicit XSession(WindowManager windowManager = WindowManager::None, QSize screen = QSize(1280, 1024))
        : screenSize(screen)
    {
        const QString screenFormat = QString("%1x%2x24").arg(screen.width()).arg(screen.height());
        for (int number = 140; number < 240 && display.isEmpty(); ++number) {
            if (QFile::exists(QString("/tmp/.X%1-lock").arg(number)))
                continue;
            // -noreset: without it the server resets whenever its last client
            // leaves, and a program connecting in that moment is refused.
            // -displayfd: the number is written once connections are taken;
            // a socket file may be a dead server's.
            server.start("Xvfb", {QString(":%1").arg(number), "-screen", "0", screenFormat, "-dpi", "96",
                                  "-nolisten", "tcp", "-noreset", "-displayfd", "1"});
            if (!server.waitForStarted(10000))
                return;
            QByteArray announced;
            QDeadlineTimer deadline(10000);
            while (!announced.endsWith('\n') && server.waitForReadyRead(int(deadline.remainingTime())))
                announced += server.readAllStandardOutput();
            if (announced.trimmed() == QByteArray::number(number))
                display = QString(":%1").arg(number);
            else
                StopProcess(server);  // another server took the number first
        }
        qputenv("DISPLAY", display.toLatin1());
        if (Ok() && windowManager == WindowManager::Openbox)
            StartWindowManager("openbox", {"--sm-disable"});
        if (Ok() && windowManager == WindowManager::Fluxbox)
            StartWindowManager("fluxbox", {});
        if (Ok() && windowManager == WindowManager::I3) {
            // Its defaults alone: no bar, no machine's or user's config.
            const QString config = home.filePath("i3.config");
            WriteFile(config, "# i3 config file (v4)\n");
            StartWindowManager("i3", {"-c", config});
        }
        // KWin wants a session bus; compositing off, as Xvfb has no GL.
        if (Ok() && windowManager == WindowManager::KWin) {
            sessionBus.Start(home.path());
            windowManagerOk = sessionBus.Ok();
            if (windowManagerOk)
                StartWindowManager("kwin_x11", {}, {{"KWIN_COMPOSE", "N"}, {"DBUS_SESSION_BUS_ADDRESS", sessionBus.Address()}});
        }
    }
    ~XSession()
    {
        StopProcess(windowManager);
        StopProcess(server);
    }
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    bool Ok() const { return !display.isEmpty() && windowManagerOk; }

    // The X server dies, as when the session's server crashes.
    void KillServer()
    {
        server.kill();
        server.waitForFinished(10000);
    }

    // Output of a tool run on this display; empty when it fails.
    QByteArray Run(const QString& tool, const QStringList& arguments) const
    {
        QProcess process;
        // This display, whichever session was made last.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", display);
        process.setProcessEnvironment(environment);
        process.start(tool, arguments);
        if (!process.waitForFinished(15000) || process.exitCode() != 0)
            return {};
        return process.readAllStandardOutput();
    }

    // Visible windows of process `pid`, oldest first, once there are `count`.
    QList<QByteArray> Windows(qint64 pid, int count, int timeoutMs = 20000) const
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            const QList<QByteArray> found =
                Run("xdotool", {"search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name", "."})
                    .trimmed()
                    .split('\n');
            if ((found.size() >= count && !found.value(0).isEmpty()) || deadline.hasExpired())
                return found;
            QThread::msleep(50);
        }
    }

    // The main window of process `pid`, mapped or not (a minimised one is
    // not), once it exists; empty if it does not come.
    QByteArray MainWindow(qint64 pid, int timeoutMs = 20000) const
    {
        QByteArray found;
        QDeadlineTimer deadline(timeoutMs);
        while ((found = Run("xdotool", {"search", "--all", "--pid", QString::number(pid), "--name", "^TALVEX_Log_Server"})
                            .trimmed())
                   .isEmpty() &&
               !deadline.hasExpired())
            QThread::msleep(50);
        return found.split('\n').value(0);
    }

    // The error box of process `pid` (transient for its other window) and
    // that window, once both are shown; both empty unless there are exactly two.
    std::pair<QByteArray, QByteArray> BoxAndWindow(qint64 pid) const
    {
        const QList<QByteArray> windows = Windows(pid, 2);
        if (windows.size() != 2)
            return {};
        const bool firstIsBox = !TransientFor(windows[0]).isEmpty();
        return {windows[firstIsBox ? 0 : 1], windows[firstIsBox ? 1 : 0]};
    }

    QByteArray Title(const QByteArray& window) const
    {
        return Run("xdotool", {"getwindowname", window}).trimmed();
    }
    bool IsTransient(const QByteArray& window) const
    {
        return Run("xprop", {"-id", window, "WM_TRANSIENT_FOR"}).contains("window id");
    }
    // The window WM_TRANSIENT_FOR names, in decimal as xdotool gives ids;
    // empty for none.
    QByteArray TransientFor(const QByteArray& window) const
    {
        const QByteArray text = Run("xprop", {"-id", window, "WM_TRANSIENT_FOR"});
        const qsizetype at = text.indexOf("# 0x");
        bool ok = false;
        const qulonglong id = at < 0 ? 0 : text.mid(at + 4).trimmed().toULongLong(&ok, 16);
        return ok ? QByteArray::number(id) : QByteArray();
    }
    // The window's icon of size x size pixels among those of _NET_WM_ICON,
    // ARGB row by row; empty when it has none of that size.
    QList<quint32> Icon(const QByteArray& window, int size) const
    {
        const QByteArray text = Run("xprop", {"-id", window, "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"});
        const QList<QByteArray> fields = text.mid(text.indexOf('=') + 1).split(',');
        QList<quint32> values;
        for (const QByteArray& field : fields)
            values << field.trimmed().toUInt();
        // Each icon: width, height, then width x height pixels.
        for (qsizetype at = 0; at + 2 <= values.size();) {
            const qsizetype pixels = qsizetype(values[at]) * values[at + 1];
            if (values[at] == quint32(size) && values[at + 1] == quint32(size) && at + 2 + pixels <= values.size())
                return values.mid(at + 2, pixels);
            if (pixels == 0)
                break;
            at += 2 + pixels;
        }
        return {};
    }
    QByteArray Property(const QByteArray& window, const char* name) const
    {
        return Run("xprop", {"-id", window, name});
    }
    // The X resources every program on the display reads (the root's
    // RESOURCE_MANAGER, as xrdb sets them); none when empty.
    bool SetResources(const QString& resources) const
    {
        QProcess xprop;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", display);
        xprop.setProcessEnvironment(environment);
        if (resources.isEmpty())
            xprop.start("xprop", {"-root", "-remove", "RESOURCE_MANAGER"});
        else
            xprop.start("xprop", {"-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER", resources});
        return xprop.waitForFinished(15000) && xprop.exitStatus() == QProcess::NormalExit && xprop.exitCode() == 0;
    }

    // No --sync: xdotool 3.20160805 waits for ever for a pointer already at
    // the place; the server takes the move before the click all the same.
    void Click(const QByteArray& window, int x, int y) const
    {
        Run("xdotool", {"mousemove", "--window", window, QString::number(x), QString::number(y), "click", "1"});
    }
    void CtrlClick(const QByteArray& window, int x, int y) const
    {
        Run("xdotool", {"mousemove", "--window", window, QString::number(x), QString::number(y), "keydown",
                        "ctrl", "click", "1", "keyup", "ctrl"});
    }
    // Keys go where the focus is, as from a keyboard.
    void Keys(const QByteArray& window, const QStringList& keys) const
    {
        Run("xdotool", {"windowfocus", "--sync", window});
        Run("xdotool", QStringList{"key", "--clearmodifiers"} + keys);
    }
    // The window's outer rectangle: its client area and the frame around it
    // (_NET_FRAME_EXTENTS; where the window manager does not set it, as i3,
    // the window it put the client in; none without a window manager).
    QRect Frame(const QByteArray& window) const
    {
        const QRect client = Client(window);
        const QList<int> e = Numbers(Run("xprop", {"-id", window, "_NET_FRAME_EXTENTS"}));
        if (client.isNull())
            return client;
        if (e.size() == 4)
            return client.adjusted(-e[0], -e[2], e[1], e[3]);  // left, right, top, bottom
        const QRegularExpressionMatch parent = QRegularExpression(R"(Parent window id: (0x[0-9a-f]+) (?!\(the root))")
                                                   .match(QString::fromLatin1(Run("xwininfo", {"-id", window, "-tree"})));
        return parent.hasMatch() ? Client(parent.captured(1).toLatin1()) : client;
    }
    QRect Client(const QByteArray& window) const
    {
        const QByteArray info = Run("xwininfo", {"-id", window});
        auto field = [&](const char* name) {
            const QRegularExpressionMatch m =
                QRegularExpression(QString(name) + R"(:\s*(-?\d+))").match(QString::fromLatin1(info));
            return m.hasMatch() ? m.captured(1).toInt() : 0;
        };
        return QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
                     field("Height"));
    }
    // Moves and resizes through the window manager, as a drag would.
    void MoveAndResize(const QByteArray& window, const QPoint& to, const QSize& size) const
    {
        Run("xdotool", {"windowsize", "--sync", window, QString::number(size.width()),
                        QString::number(size.height())});
        Run("xdotool", {"windowmove", "--sync", window, QString::number(to.x()), QString::number(to.y())});
    }

    // The window's ICCCM state as the window manager set it: "Normal", "Iconic".
    QByteArray WmState(const QByteArray& window) const
    {
        const QByteArray text = Run("xprop", {"-id", window, "WM_STATE"});
        const int at = text.indexOf("window state: ");
        return at < 0 ? QByteArray() : text.mid(at + 14).split('\n').value(0).trimmed();
    }
    bool Maximised(const QByteArray& window) const
    {
        const QByteArray state = Run("xprop", {"-id", window, "_NET_WM_STATE"});
        return state.contains("_NET_WM_STATE_MAXIMIZED_VERT") && state.contains("_NET_WM_STATE_MAXIMIZED_HORZ");
    }
    // The desktop's area without the window manager's panels (_NET_WORKAREA);
    // the whole screen where the window manager sets none (KWin without a
    // session of its own).
    QRect WorkArea() const
    {
        const QList<int> a = Numbers(Run("xprop", {"-root", "_NET_WORKAREA"}));
        return a.size() >= 4 ? QRect(a[0], a[1], a[2], a[3]) : QRect(QPoint(0, 0), screenSize);
    }

    // The colour at (x, y) of the window's client area, as 0xRRGGBB; what
    // nothing has drawn reads black under Xvfb (XImage.cpp).
    quint32 Pixel(const QByteArray& window, int x, int y) const;

    QByteArray Clipboard() const { return Run("xclip", {"-o", "-selection", "clipboard"}); }

    // Selects the whole text under (x, y) and copies it, as an operator would.
    QByteArray CopyText(const QByteArray& window, int x, int y) const
    {
        Run("xclip", {"-i", "-selection", "clipboard", "/dev/null"});
        Click(window, x, y);
        Keys(window, {"ctrl+a", "ctrl+c"});
        QDeadlineTimer deadline(10000);
        QByteArray text;
        while ((text = Clipboard()).isEmpty() && !deadline.hasExpired())
            QThread::msleep(50);
        return text;
    }

    // What a window manager sends for the title bar's close button: a
    // WM_DELETE_WINDOW client message (XClientMessages.cpp, which keeps Xlib's
    // macros away from Qt's headers).
    bool RequestClose(const QByteArray& window) const;
    // What a pager, a task bar or the window manager's own menu asks for:
    // a _NET_WM_STATE message that maximises the window or restores it.
    bool RequestMaximised(const QByteArray& window, bool maximised) const;
    // What a click on its task bar entry asks for: a _NET_ACTIVE_WINDOW
    // message, which also brings a minimised window back.
    bool RequestActive(const QByteArray& window) const;

    QString display;

private:
    void StartWindowManager(const QString& program, const QStringList& arguments,
                            const QList<std::pair<QString, QString>>& variables = {})
    {
        windowManagerOk = false;
        // fluxbox and KWin write their settings under $HOME: a home of its own.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", home.path());
        for (const auto& [name, value] : variables)
            environment.insert(name, value);
        windowManager.setProcessEnvironment(environment);
        windowManager.start(program, arguments);
        if (!windowManager.waitForStarted(10000))
            return;
        // It manages the screen once it has announced itself on the root window.
        QDeadlineTimer deadline(20000);
        for (;;) {
            windowManagerOk = Run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id");
            if (windowManagerOk || deadline.hasExpired() || windowManager.state() != QProcess::Running)
                return;
            QThread::msleep(50);
        }
    }

    static void WriteFile(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
    }

    static QList<int> Numbers(const QByteArray& text)
    {
        QList<int> numbers;
        const QString afterEquals = QString::fromLatin1(text).section('=', 1);
        for (const QRegularExpressionMatch& m : QRegularExpression(R"(-?\d+)").globalMatch(afterEquals))
            numbers << m.captured(0).toInt();
        return numbers;
    }

    QSize screenSize;
    QTemporaryDir home;
    SessionBus sessionBus;  // KWin's
    QProcess server;
    QProcess windowManager;
    bool windowManagerOk = true;
};
