#pragma once
// Workstations outside the program: real TCP clients bound to their own
// loopback addresses, driven together by one poll loop, so that a sender
// can push megabytes while every receiver keeps draining.

#include "LoopbackClient.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>

#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

class Peer : public LoopbackClient {
public:
    // Connects from `address` to 127.0.0.1:7322; without `wait`, returns
    // while the handshake is still on its way.
    explicit Peer(const char* address, bool wait = true) : LoopbackClient(address, {.waitForConnect = wait}) {}

    // Bytes to send as the poll loop finds room for them.
    void Queue(const QByteArray& bytes) { output_ += bytes; }
    bool Sent() const { return sent_ == output_.size(); }

    // A station that stops reading keeps its bytes in the network.
    bool reading = true;
    QByteArray received;

    // One pass over every open peer: sends what is queued, reads what came.
    static void PollOnce(const QList<Peer*>& peers, int timeoutMs)
    {
        std::vector<pollfd> fds;
        std::vector<Peer*> owners;
        for (Peer* p : peers) {
            if (p->fd() < 0 || p->closedByServer())
                continue;
            const short events = short((p->reading ? POLLIN : 0) | (p->Sent() ? 0 : POLLOUT));
            if (events) {
                fds.push_back({p->fd(), events, 0});
                owners.push_back(p);
            }
        }
        if (fds.empty()) {
            ::usleep(static_cast<useconds_t>(timeoutMs) * 1000);
            return;
        }
        if (::poll(fds.data(), fds.size(), timeoutMs) <= 0)
            return;
        for (size_t i = 0; i < fds.size(); ++i) {
            Peer* p = owners[i];
            if (fds[i].revents & POLLOUT)
                p->WriteSome();
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                p->ReadAvailable(p->received);
        }
    }

    // Polls until `done` holds or the deadline passes; whether it held.
    static bool PumpUntil(const QList<Peer*>& peers, const std::function<bool()>& done,
                          int timeoutMs = 60000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!done()) {
            if (deadline.hasExpired())
                return false;
            PollOnce(peers, 5);
        }
        return true;
    }

    // Sends `payload` from `sender` and waits until every receiver holds at
    // least as many bytes as it was given before plus the payload.
    static bool Relay(Peer& sender, const QList<Peer*>& receivers, const QByteArray& payload,
                      int timeoutMs = 60000)
    {
        QList<qsizetype> wanted;
        for (Peer* r : receivers)
            wanted << r->received.size() + payload.size();
        sender.Queue(payload);
        QList<Peer*> all = receivers;
        all << &sender;
        return PumpUntil(all, [&] {
            for (qsizetype i = 0; i < receivers.size(); ++i)
                if (receivers[i]->received.size() < wanted[i])
                    return false;
            return sender.Sent();
        }, timeoutMs);
    }

private:
    void WriteSome()
    {
        const ssize_t n = ::send(fd(), output_.constData() + sent_,
                                 static_cast<size_t>(output_.size() - sent_), MSG_NOSIGNAL);
        if (n > 0)
            sent_ += n;
        if (Sent()) {
            output_.clear();
            sent_ = 0;
        }
    }

    QByteArray output_;
    qsizetype sent_ = 0;
};
