#pragma once
// Ends a helper process a test session started (a server, a window manager,
// a compositor): asked first, killed if it does not go.

#include <QProcess>

inline void StopProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished(5000);
}
