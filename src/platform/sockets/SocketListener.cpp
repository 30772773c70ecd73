#include "platform/sockets/SocketListener.h"

#include "platform/sockets/SocketErrors.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

TSocketListener::TSocketListener(QObject* context, TSocketPoller& poller, std::function<void()> onAcceptable)
    : poller_(poller), onAcceptable_(std::move(onAcceptable))
{
    retryTimer_.setSingleShot(true);
    retryTimer_.setInterval(kRetryMs);
    QObject::connect(&retryTimer_, &QTimer::timeout, context, [this] {
        if (!reserve_.Fill()) {
            reserve_.Release();
            retryTimer_.start();
            return;
        }
        ResumeAccepting();
        onAcceptable_();
    });
}

TSocketListener::~TSocketListener()
{
    Close();
}

void TSocketListener::Bind(int port)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd_ < 0)
        throw WindowsSocketError(WinSockErrorCode(errno), "socket");
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        Close();
        throw WindowsSocketError(WinSockErrorCode(error), "bind");
    }
}

void TSocketListener::Listen(int backlog)
{
    if (listening_)
        return; // already listening (a handler restarted the server meanwhile)
    if (::listen(fd_, backlog) != 0) {
        const int error = errno;
        Close();
        throw WindowsSocketError(WinSockErrorCode(error), "listen");
    }
    reserve_.Fill();
    listening_ = true;
    try {
        ResumeAccepting();
    } catch (...) {
        Close();
        throw;
    }
}

void TSocketListener::Close()
{
    retryTimer_.stop();
    listening_ = false;
    poller_.Stop(*this);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    reserve_.Release();
}

std::optional<TSocketListener::TAccepted> TSocketListener::Accept()
{
    // A connection that failed while it waited in the backlog is reported by
    // accept itself (accept(2)); it is skipped, a bounded number of times.
    for (int attempt = 0; attempt < 16 && fd_ >= 0; ++attempt) {
        sockaddr_in peer = {};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            // Each chunk the relay sends is whole: it goes out at once, not
            // when the station has acknowledged the one before, which a
            // station that only reads delays (40 ms on Linux, up to 200 ms
            // on Windows).
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentBytes, sizeof kUnsentBytes);
            char text[INET_ADDRSTRLEN] = {};
            if (peer.sin_family == AF_INET)
                ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            return TAccepted{fd, QByteArray(text)};
        }
        switch (errno) {
        case EAGAIN: // nothing waiting: the wake-up was spurious or the burst is done
            return std::nullopt;
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            continue;
        default:
            // EMFILE, ENFILE, ENOBUFS, ENOMEM, or anything that would fail
            // again at once: a failed accept is ignored, but not in a loop.
            reserve_.Release();
            PauseAccepting();
            return std::nullopt;
        }
    }
    return std::nullopt;
}

void TSocketListener::PauseAccepting()
{
    if (listening_)
        poller_.Watch(*this, fd_, false, false);
    retryTimer_.start();
}

void TSocketListener::ResumeAccepting()
{
    if (listening_)
        poller_.Watch(*this, fd_, true, false);
}

} // namespace platform
