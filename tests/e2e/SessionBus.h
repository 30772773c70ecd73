#pragma once
// A session bus of a test session's own, for the desktops that want one
// (KWin, mutter): its socket in a directory of the session's, and ended
// with it. dbus-run-session would leave its bus running when it is ended.

#include "StopProcess.h"
#include "WaitFor.h"

#include <QFile>
#include <QProcess>
#include <QString>

class SessionBus {
public:
    // Starts the bus; Ok() once it takes connections.
    void Start(const QString& directory)
    {
        socket = directory + "/bus";
        daemon.start("dbus-daemon", {"--session", "--nofork", "--address=" + Address()});
        if (!daemon.waitForStarted(10000))
            return;
        WaitFor([&] { return QFile::exists(socket); }, 20000);
    }
    ~SessionBus() { StopProcess(daemon); }

    bool Ok() const { return daemon.state() == QProcess::Running && QFile::exists(socket); }
    QString Address() const { return "unix:path=" + socket; }

private:
    QString socket;
    QProcess daemon;
};
