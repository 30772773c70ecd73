#include "platform/sockets/WinSocket.h"

#include "platform/sockets/SocketErrors.h"

#include <QDateTime>
#include <QScopeGuard>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Bytes a read takes before it asks how many more are pending.
constexpr size_t kFirstReadBytes = 4096;

} // namespace

TCustomWinSocket::TCustomWinSocket() = default;

TCustomWinSocket::~TCustomWinSocket()
{
    Close();
}

bool TCustomWinSocket::Connected() const
{
    return state_ == TConnectionState::csOpen || state_ == TConnectionState::csClosing;
}

QByteArray TCustomWinSocket::PeerAddress() const
{
    if (!Connected())
        return {};
    // Kept from accept, so that the disconnect after a reset still answers
    // (getpeername fails once the peer is gone); asked only if accept gave none.
    if (peer_.isEmpty()) {
        sockaddr_in peer = {};
        socklen_t length = sizeof peer;
        if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            throw WindowsSocketError(WinSockErrorCode(errno), "getpeername");
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        peer_ = text;
    }
    return peer_;
}

void TCustomWinSocket::Attach(TConnectionHost* host, int fd, const QByteArray& peer)
{
    host_ = host;
    fd_ = fd;
    peer_ = peer;
    state_ = TConnectionState::csOpen;
    // Chunks read back for it: it can send again.
    output_.emplace(host->QueueSpool(), [this] { SetWriteWatch(true); });
    counters_ = {QDateTime::currentDateTimeUtc(), 0, 0};
    backlog_ = {};
    UpdateWatch();
}

void TCustomWinSocket::Readable()
{
    host_->Enter([this] { HandleReadable(); });
}

void TCustomWinSocket::Writable()
{
    host_->Enter([this] { HandleWritable(); });
}

void TCustomWinSocket::HandleReadable()
{
    if (state_ != TConnectionState::csOpen)
        return;
    if (received_.isEmpty()) {
        const qsizetype n = ReadChunk(received_);
        if (n == 0) {
            Disconnect(); // orderly close by the peer
            return;
        }
        if (n < 0) {
            const int error = errno;
            if (WouldBlock(error))
                return; // spurious wake-up
            // A close with an error (a reset): reported, then closed like a
            // failing receive, so that no dead connection stays listed as live.
            Fail(TErrorEvent::eeDisconnect, WinSockErrorCode(error), nullptr);
            return;
        }
    }
    // Windows posts no further read event until the bytes are asked for;
    // the level-triggered poller would report them at every loop pass. So a
    // handler that leaves them (or throws first) mutes reading until the
    // next ReceivePending.
    const auto muteIfLeft = qScopeGuard([this] {
        if (state_ == TConnectionState::csOpen && !received_.isEmpty()) {
            readMuted_ = true;
            UpdateWatch();
        }
    });
    RaiseRead();
}

void TCustomWinSocket::RaiseRead()
{
    if (!host_->HandlesRead())
        return;
    TReadHold& hold = host_->SenderHold();
    hold.BeginRead(this);
    const auto endRead = qScopeGuard([&] { hold.EndRead(state_ == TConnectionState::csOpen); });
    host_->ClientRead(*this);
}

void TCustomWinSocket::DeliverLastBytes()
{
    // A station that exits with bytes unread closes with a reset, and a
    // send to it fails before its last writes were read: a reset does not
    // take back what arrived before it, so those are relayed first. What is
    // pending now bounds it, for a station that is failed while it sends.
    int pending = 0;
    if (::ioctl(fd_, FIONREAD, &pending) != 0)
        pending = 0;
    qint64 left = qint64(received_.size()) + pending;
    while (left > 0 && state_ == TConnectionState::csOpen && host_->HandlesRead()) {
        if (received_.isEmpty() && ReadChunk(received_) <= 0)
            return;
        const qsizetype chunk = received_.size();
        host_->DispatchEvent([this] { RaiseRead(); });
        if (!received_.isEmpty())
            return; // the handler leaves them
        left -= chunk;
    }
}

qsizetype TCustomWinSocket::ReadChunk(QByteArray& chunk)
{
    // The first bytes go to the stack: a log entry, the usual read, costs
    // one call and is copied at its size.
    char first[kFirstReadBytes];
    ssize_t n;
    do {
        n = ::recv(fd_, first, sizeof first, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return n;
    if (static_cast<size_t>(n) < sizeof first) {
        chunk = QByteArray(first, n);
        counters_.bytesReceived += n;
        return n;
    }
    // More may wait: the chunk is sized by what is pending, so it holds no
    // spare capacity while it waits in other connections' output queues.
    int pending = 0;
    if (::ioctl(fd_, FIONREAD, &pending) != 0 || pending < 0)
        pending = 0;
    const qsizetype more = qMin<qsizetype>(pending, kMaxReceiveChunkBytes - n);
    chunk = QByteArray(n + more, Qt::Uninitialized);
    std::memcpy(chunk.data(), first, static_cast<size_t>(n));
    ssize_t rest = 0;
    if (more > 0) {
        // Bytes the kernel has counted come before any error it holds, so
        // only a signal interrupts this read.
        do {
            rest = ::recv(fd_, chunk.data() + n, static_cast<size_t>(more), MSG_DONTWAIT);
        } while (rest < 0 && errno == EINTR);
    }
    chunk.truncate(n + qMax<ssize_t>(rest, 0));
    counters_.bytesReceived += chunk.size();
    return chunk.size();
}

QByteArray TCustomWinSocket::ReceivePending()
{
    if (state_ != TConnectionState::csOpen)
        return {};
    readMuted_ = false;
    UpdateWatch();
    if (!received_.isEmpty())
        return std::exchange(received_, QByteArray());
    QByteArray chunk;
    if (ReadChunk(chunk) >= 0)
        return chunk; // at the end of the stream empty: the next read event closes
    const int error = errno;
    if (WouldBlock(error))
        return {};
    Fail(TErrorEvent::eeReceive, WinSockErrorCode(error), "recv");
    return {};
}

int TCustomWinSocket::SendString(const QByteArray& text)
{
    if (state_ != TConnectionState::csOpen)
        return 0;
    const int size = static_cast<int>(text.size());
    qsizetype sent = 0;
    // Bytes queued before go first: new ones are never sent past them.
    if (output_->IsEmpty()) {
        ssize_t n;
        do {
            n = ::send(fd_, text.constData(), static_cast<size_t>(text.size()),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            const int error = errno;
            if (!WouldBlock(error)) {
                Fail(TErrorEvent::eeSend, WinSockErrorCode(error), "send");
                return 0;
            }
            n = 0;
        }
        sent = n;
        counters_.bytesSent += n;
    }
    if (sent < text.size())
        Enqueue(text, sent);
    host_->SenderHold().Delivered(this, Waiting());
    return size;
}

void TCustomWinSocket::Enqueue(const QByteArray& text, qsizetype from)
{
    output_->Append(text, from);
    backlog_.Follow(Waiting());
    SetWriteWatch(true);
    host_->QueueGrew();
}

void TCustomWinSocket::HandleWritable()
{
    if (state_ != TConnectionState::csOpen)
        return;
    const qint64 before = Waiting();
    const auto tellHeldSenders = qScopeGuard([&] {
        backlog_.Follow(Waiting());
        host_->SenderHold().QueueFell(before, Waiting());
    });
    while (!output_->IsEmpty()) {
        const qint64 n = output_->SendTo(fd_);
        if (n < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            if (WouldBlock(error)) {
                // Full again, still watched for writing; or waiting for
                // chunks read back, which turn the watch on again.
                if (output_->WaitsForReadBack())
                    SetWriteWatch(false);
                return;
            }
            Fail(TErrorEvent::eeSend, WinSockErrorCode(error), "send");
            return;
        }
        counters_.bytesSent += n;
    }
    // Drained: nothing waits any more, and the connection can take data.
    SetWriteWatch(false);
    host_->ClientWrite(*this);
}

void TCustomWinSocket::Fail(TErrorEvent event, int code, const char* api)
{
    DeliverLastBytes();
    if (!Connected())
        return; // a read handler closed it meanwhile
    state_ = TConnectionState::csClosing;
    // It can connect again at once, too.
    ResetOnClose();
    // Whatever the handlers do, a failed connection does not stay open.
    const auto closeAnyway = qScopeGuard([this] { Close(); });
    host_->ClientError(*this, event, code);
    Disconnect();
    if (code == 0)
        return; // the error handler cleared it
    ESocketError error = api ? WindowsSocketError(code, api) : AsyncSocketError(code);
    error.SetStation(peer_.toStdString());
    throw error;
}

void TCustomWinSocket::Disconnect()
{
    if (!Connected())
        return;
    state_ = TConnectionState::csClosing;
    const auto closeAnyway = qScopeGuard([this] { Close(); });
    host_->ClientDisconnect(*this);
}

void TCustomWinSocket::Close()
{
    if (!Connected())
        return;
    state_ = TConnectionState::csClosed;
    // Off the poller before the descriptor goes (a number the kernel hands
    // out again); a report already taken in this pass reaches nobody.
    writeWatched_ = false;
    host_->Poller().Stop(*this);
    ::close(fd_);
    fd_ = -1;
    received_.clear();
    output_.reset();
    backlog_.Follow(0);
    host_->SenderHold().Closed(this);
    host_->ConnectionClosed();
}

void TCustomWinSocket::ResetOnClose()
{
    const linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void TCustomWinSocket::SetWriteWatch(bool on)
{
    writeWatched_ = on;
    UpdateWatch();
}

void TCustomWinSocket::UpdateWatch()
{
    if (fd_ >= 0)
        host_->Poller().Watch(*this, fd_,
                              state_ == TConnectionState::csOpen && !readMuted_ && !host_->SenderHold().Holds(this),
                              writeWatched_);
}

} // namespace platform
