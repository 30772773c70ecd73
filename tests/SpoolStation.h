#pragma once
// A station of the spool tests: its queue, and a socket pair whose far end
// the test reads.

#include "platform/sockets/SocketOutputQueue.h"

#include <QByteArray>
#include <QtGlobal>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

// What the server does once a queue has grown: spills while the spool asks
// for it; true when it asks for a station to be dropped.
inline bool SpoolWantsDrop(platform::TSpool& spool)
{
    using TAction = platform::TSpoolPressure::TAction;
    if (spool.Pressure().action == TAction::Spill)
        spool.Spill();
    return spool.Pressure().action == TAction::Drop;
}

// A station: its queue, and a socket pair whose far end the test reads.
class Station {
public:
    explicit Station(platform::TSpool& spool) : queue(spool), spool_(spool)
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
            qFatal("socketpair: %s", std::strerror(errno));
        near_ = ends[0];
        far_ = ends[1];
    }
    ~Station()
    {
        ::close(near_);
        ::close(far_);
    }

    // Queues data from byte `from` on, and spills as the server would.
    void Append(const QByteArray& data, qsizetype from = 0)
    {
        queue.Append(data, from);
        SpoolWantsDrop(spool_);
    }

    // Sends from the queue and reads the far end until the queue is empty
    // and everything sent has arrived, or `limit` bytes have arrived.
    QByteArray Drain(qint64 limit = -1)
    {
        QByteArray got;
        const auto full = [&] { return limit >= 0 && got.size() >= limit; };
        while (!full()) {
            if (queue.SendTo(near_) < 0 && errno != EAGAIN && !queue.IsEmpty())
                qFatal("send: %s", std::strerror(errno));
            char buffer[64 * 1024];
            const qint64 room = limit < 0 ? qint64(sizeof buffer) : qMin<qint64>(sizeof buffer, limit - got.size());
            const ssize_t n = ::recv(far_, buffer, size_t(room), 0);
            if (n > 0)
                got.append(buffer, n);
            else if (queue.IsEmpty())
                break;
        }
        return got;
    }

    // One send from the queue, then what has arrived at the far end, at
    // most `limit` bytes.
    QByteArray Pump(qint64 limit)
    {
        if (queue.SendTo(near_) < 0 && errno != EAGAIN)
            qFatal("send: %s", std::strerror(errno));
        QByteArray got(limit, Qt::Uninitialized);
        const ssize_t n = ::recv(far_, got.data(), size_t(limit), 0);
        got.resize(qMax<ssize_t>(n, 0));
        return got;
    }

    // What the socket takes of `data` at once, as SendString tries before
    // it queues anything.
    qsizetype SendDirect(const QByteArray& data, qsizetype bytes)
    {
        const ssize_t n = ::send(near_, data.constData(), size_t(bytes), MSG_DONTWAIT | MSG_NOSIGNAL);
        return qMax<ssize_t>(n, 0);
    }

    platform::TSocketOutputQueue queue;

private:
    platform::TSpool& spool_;
    int near_ = -1;
    int far_ = -1;
};
