#pragma once
// A workstation for window tests: a loopback client whose waits run the Qt
// event loop, so the server in the same process keeps working meanwhile.

#include "LoopbackClient.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <cerrno>
#include <sys/socket.h>

class Station : public LoopbackClient {
public:
    explicit Station(const char* address, int port = 7322) : LoopbackClient(address, {.port = port}) {}

    // Sends all of data, running the event loop while the socket is full.
    bool Send(const QByteArray& data)
    {
        qsizetype sent = 0;
        QDeadlineTimer deadline(30000);
        while (sent < data.size() && !deadline.hasExpired()) {
            const ssize_t n = ::send(fd(), data.constData() + sent, static_cast<size_t>(data.size() - sent),
                                     MSG_NOSIGNAL);
            if (n > 0)
                sent += n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            else
                Pump();
        }
        return sent == data.size();
    }

    // Reads until `count` bytes have come (or the deadline), running the event loop.
    QByteArray Receive(qsizetype count, int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (received_.size() < count && !deadline.hasExpired()) {
            if (!ReadAvailable(received_))
                Pump();
        }
        const QByteArray out = received_.left(count);
        received_.remove(0, out.size());
        return out;
    }

    // Everything that arrives within `ms`, for checks that nothing comes.
    QByteArray ReceiveFor(int ms)
    {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired())
            if (!ReadAvailable(received_))
                Pump();
        const QByteArray out = received_;
        received_.clear();
        return out;
    }

    // Whether the server has closed the connection (EOF or reset), within the deadline.
    bool WaitClosed(int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!closedByServer() && !deadline.hasExpired())
            if (!ReadAvailable(received_))
                Pump();
        return closedByServer();
    }

    static void Pump()
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }

private:
    QByteArray received_;
};
