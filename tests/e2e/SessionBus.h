#pragma once
// A session bus of a test session's own, for the desktops that want one
// (KWin, mutter): its socket in a directory of the session's, and ended
// with it. dbus-run-session would leave its bus running when it is ended.

#include "StopProcess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QThread>

class SessionBus {
public:
    // Starts the bus; Ok() once it takes connections.
    void Start(const QString& directory)
    {
        socket = directory + "/bus";
        daemon.start("dbus-daemon", {"--session", "--nofork", "--address=" + Address()});
        if (!daemon.waitForStarted(10000))
            return;
        for (QDeadlineTimer deadline(20000); !QFile::exists(socket) && !deadline.hasExpired();)
            QThread::msleep(50);
    }
    ~SessionBus() { StopProcess(daemon); }

    bool Ok() const { return daemon.state() == QProcess::Running && QFile::exists(socket); }
    QString Address() const { return "unix:path=" + socket; }

private:
    QString socket;
    QProcess daemon;
};
