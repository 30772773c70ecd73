#pragma once
// A private X server (Xvfb, no window manager) and what an operator does on
// it: find the program's windows, click at window-relative points, type
// keys, read the clipboard, and ask a window to close the way a window
// manager does (a WM_DELETE_WINDOW client message), never by killing it.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QThread>

class XSession {
public:
    // Starts Xvfb on the first display number that is free.
    XSession()
    {
        for (int number = 140; number < 240 && display.isEmpty(); ++number) {
            if (QFile::exists(QString("/tmp/.X%1-lock").arg(number)))
                continue;
            server.start("Xvfb", {QString(":%1").arg(number), "-screen", "0", "1280x1024x24",
                                  "-dpi", "96", "-nolisten", "tcp"});
            if (!server.waitForStarted(10000))
                return;
            QDeadlineTimer deadline(10000);
            while (!deadline.hasExpired() && server.state() == QProcess::Running &&
                   !QFile::exists(QString("/tmp/.X11-unix/X%1").arg(number)))
                QThread::msleep(20);
            if (server.state() == QProcess::Running)
                display = QString(":%1").arg(number);
        }
        qputenv("DISPLAY", display.toLatin1());
    }
    ~XSession()
    {
        server.terminate();
        if (!server.waitForFinished(5000))
            server.kill();
    }
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    bool Ok() const { return !display.isEmpty(); }

    // Output of a tool run on this display; empty when it fails.
    QByteArray Run(const QString& tool, const QStringList& arguments) const
    {
        QProcess process;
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
                Run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid), "--name", "."})
                    .trimmed()
                    .split('\n');
            if ((found.size() >= count && !found.value(0).isEmpty()) || deadline.hasExpired())
                return found;
            QThread::msleep(50);
        }
    }

    QByteArray Title(const QByteArray& window) const
    {
        return Run("xdotool", {"getwindowname", window}).trimmed();
    }
    bool IsTransient(const QByteArray& window) const
    {
        return Run("xprop", {"-id", window, "WM_TRANSIENT_FOR"}).contains("window id");
    }

    void Click(const QByteArray& window, int x, int y) const
    {
        Run("xdotool", {"mousemove", "--sync", "--window", window, QString::number(x), QString::number(y),
                        "click", "1"});
    }
    void CtrlClick(const QByteArray& window, int x, int y) const
    {
        Run("xdotool", {"mousemove", "--sync", "--window", window, QString::number(x), QString::number(y),
                        "keydown", "ctrl", "click", "1", "keyup", "ctrl"});
    }
    // Keys go where the focus is, as from a keyboard.
    void Keys(const QByteArray& window, const QStringList& keys) const
    {
        Run("xdotool", {"windowfocus", "--sync", window});
        Run("xdotool", QStringList{"key", "--clearmodifiers"} + keys);
    }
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
    // WM_DELETE_WINDOW client message (XCloseRequest.cpp, which keeps Xlib's
    // macros away from Qt's headers).
    bool RequestClose(const QByteArray& window) const;

    QString display;

private:
    QProcess server;
};
