#pragma once
// The socket of a workstation in tests: a TCP client bound to its own
// loopback address (127.0.0.2, 127.0.0.3, ...) so the relay tells stations
// apart, connected to 127.0.0.1 and non-blocking once connected, so that
// whoever drives it decides how to wait.

#include "Loopback.h"

#include <QByteArray>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using loopback::Ipv4;

class LoopbackClient {
public:
    struct Options {
        int port = 7322;
        // false: return while the handshake is still on its way, for crowds
        // connecting at once.
        bool waitForConnect = true;
        // > 0: a small receive buffer, so that not reading stalls the
        // server's sends after a few tens of KiB instead of megabytes.
        int receiveBuffer = 0;
    };

    // Connects from `address`; fd() < 0 if that failed.
    LoopbackClient(const char* address, Options options)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (options.waitForConnect ? 0 : SOCK_NONBLOCK), 0);
        if (options.receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
        const sockaddr_in local = Ipv4(address, 0);
        const sockaddr_in remote = Ipv4(loopback::kServerAddress, static_cast<uint16_t>(options.port));
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            (::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0 &&
             errno != EINPROGRESS)) {
            Close();
            return;
        }
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~LoopbackClient() { Close(); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    int fd() const { return fd_; }

    // Appends what one read finds (up to 64 KiB) to `into`; whether any came.
    // One read, not a drain, so that a poll loop also serves its senders.
    bool ReadAvailable(QByteArray& into)
    {
        if (fd_ < 0 || closedByServer_)
            return false;
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            into.append(buffer, n);
            return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            closedByServer_ = true;
            endError_ = n == 0 ? 0 : errno;
        }
        return false;
    }

    // A read has met the end of the stream or a reset.
    bool closedByServer() const { return closedByServer_; }
    // That end was a reset, not the orderly end of the stream.
    bool resetByServer() const { return endError_ == ECONNRESET; }

    // The socket holds an error (a reset has arrived), seen without reading.
    bool ShowsError() const
    {
        pollfd state{fd_, 0, 0};
        return ::poll(&state, 1, 0) == 1 && (state.revents & POLLERR);
    }
    // Bytes received and not read yet.
    int Unread() const
    {
        int count = 0;
        return ::ioctl(fd_, FIONREAD, &count) == 0 ? count : -1;
    }
    // Whether a send of one byte fails now.
    bool SendFails()
    {
        return ::send(fd_, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN;
    }

    void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

    // Close with RST instead of FIN, as a crashed host's stack does.
    void Reset()
    {
        const linger option{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        Close();
    }

    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool closedByServer_ = false;
    int endError_ = 0; // the errno of the read that met the end; 0 for the stream's end
};
