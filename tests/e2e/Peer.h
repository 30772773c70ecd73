#pragma once
// Workstations outside the program: real TCP clients bound to their own
// loopback addresses, driven together by one poll loop, so that a sender
// can push megabytes while every receiver keeps draining.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

class Peer {
public:
    // Connects from `address` to 127.0.0.1:7322; fd() < 0 if that failed.
    explicit Peer(const char* address, bool wait = true)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(7322);
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
             errno != EINPROGRESS)) {
            Close();
            return;
        }
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Peer() { Close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int fd() const { return fd_; }

    // Bytes to send as the poll loop finds room for them.
    void Queue(const QByteArray& bytes) { output_ += bytes; }
    bool Sent() const { return sent_ == output_.size(); }

    // A station that stops reading keeps its bytes in the network.
    bool reading = true;
    QByteArray received;
    bool closedByServer = false;

    void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    // Close with RST instead of FIN, as a crashed host's stack does.
    void Reset()
    {
        linger option{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        Close();
    }
    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    // One pass over every open peer: sends what is queued, reads what came.
    static void PollOnce(const QList<Peer*>& peers, int timeoutMs)
    {
        std::vector<pollfd> fds;
        std::vector<Peer*> owners;
        for (Peer* p : peers) {
            if (p->fd_ < 0 || p->closedByServer)
                continue;
            const short events = short((p->reading ? POLLIN : 0) | (p->Sent() ? 0 : POLLOUT));
            if (events) {
                fds.push_back({p->fd_, events, 0});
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
                p->ReadSome();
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
        const ssize_t n = ::send(fd_, output_.constData() + sent_,
                                 static_cast<size_t>(output_.size() - sent_), MSG_NOSIGNAL);
        if (n > 0)
            sent_ += n;
        if (Sent()) {
            output_.clear();
            sent_ = 0;
        }
    }
    void ReadSome()
    {
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0)
            received.append(buffer, n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            closedByServer = true;
    }

    int fd_ = -1;
    QByteArray output_;
    qsizetype sent_ = 0;
};

// Bytes of every value in an order no relay would produce by accident.
inline QByteArray RandomBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = seed | 1;
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x >> 24);
    }
    return bytes;
}
