#pragma once
// Waiting, without an event loop, for what another process or the kernel
// does on its own: a window manager, a compositor, bytes on loopback.

#include <QDeadlineTimer>
#include <QThread>

// True once `condition` holds, false if it still does not after `timeoutMs`.
template <class Condition>
bool WaitFor(Condition condition, int timeoutMs)
{
    for (QDeadlineTimer deadline(timeoutMs); !condition(); QThread::msleep(10))
        if (deadline.hasExpired())
            return false;
    return true;
}
