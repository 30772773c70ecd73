#pragma once
// A workstation for tests: a real TCP client bound to its own loopback
// address (127.0.0.2, 127.0.0.3, ...), non-blocking so the test's event
// loop keeps running the server while it waits.

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

class Station {
public:
    // Connects from `address` to 127.0.0.1:port; fd() < 0 if that failed.
    explicit Station(const char* address, int port = 7322)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Station() { Close(); }
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    int fd() const { return fd_; }

    // Sends all of data, running the event loop while the socket is full.
    bool Send(const QByteArray& data)
    {
        qsizetype sent = 0;
        QDeadlineTimer deadline(30000);
        while (sent < data.size() && !deadline.hasExpired()) {
            const ssize_t n = ::send(fd_, data.constData() + sent, static_cast<size_t>(data.size() - sent),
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
            if (!ReadAvailable())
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
            if (!ReadAvailable())
                Pump();
        const QByteArray out = received_;
        received_.clear();
        return out;
    }

    // Whether the server has closed the connection (EOF or reset), within the deadline.
    bool WaitClosed(int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return true;
            if (n > 0)
                received_.append(buffer, n);
            else
                Pump();
        }
        return false;
    }

    // Close with RST instead of FIN.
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

    static void Pump()
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }

private:
    bool ReadAvailable()
    {
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            received_.append(buffer, n);
            return true;
        }
        return false;
    }

    int fd_ = -1;
    QByteArray received_;
};
