#include "platform/ServerSocket.h"

#include "platform/Application.h"
#include "platform/BufferMemory.h"
#include "platform/Exceptions.h"
#include "platform/SocketErrors.h"
#include "platform/SocketListener.h"

#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTimer>
#include <QtDebug>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <utility>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

// Runs one step of event handling as an event of its own: an exception ends
// it and goes to the application's error report. Without an application
// object there is no report, but nothing may cross Qt's event dispatch.
template <class Fn>
void DispatchEvent(Fn&& fn) noexcept
{
    if (Application) {
        Application->Dispatch(std::forward<Fn>(fn));
        return;
    }
    try {
        fn();
    } catch (const std::exception& e) {
        qWarning("Socket event: %s", e.what());
    } catch (...) {
        qWarning("Socket event: unknown exception");
    }
}

qint64 MonotonicMicroseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Buffers handed to one sendmsg when the output queue drains.
constexpr int kMaxSendBuffers = 64;

// Bytes a read takes before it asks how many more are pending.
constexpr size_t kFirstReadBytes = 4096;

// As deep as the system allows. With a few places, a burst of connects
// (every workstation coming back after a restart) overflows it, the kernel
// answers with SYN cookies, and a station that only listens can be left
// connected on its side while never accepted here, so it would get nothing.
constexpr int kListenBacklog = SOMAXCONN;

} // namespace

template <class Fn>
void TServerSocket::Enter(Fn&& fn)
{
    ++entryDepth_;
    DispatchEvent(std::forward<Fn>(fn));
    if (--entryDepth_ == 0)
        ReleaseClosed();
}

// ---------------------------------------------------------------------------
// TCustomWinSocket

TCustomWinSocket::TCustomWinSocket() = default;

TCustomWinSocket::~TCustomWinSocket()
{
    Close();
}

bool TCustomWinSocket::Connected() const
{
    return fd_ >= 0;
}

QByteArray TCustomWinSocket::PeerAddress() const
{
    if (fd_ < 0)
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

void TCustomWinSocket::Attach(TServerSocket* server, int fd, const QByteArray& peer)
{
    server_ = server;
    fd_ = fd;
    peer_ = peer;
    readNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, server);
    QObject::connect(readNotifier_, &QSocketNotifier::activated, server,
                     [this] { server_->Enter([this] { HandleReadable(); }); });
    UpdateReadWatch();
    writeNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Write, server);
    writeNotifier_->setEnabled(false);
    QObject::connect(writeNotifier_, &QSocketNotifier::activated, server,
                     [this] { server_->Enter([this] { HandleWritable(); }); });
}

void TCustomWinSocket::HandleReadable()
{
    if (!Connected() || closing_)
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
    // the level-triggered notifier would fire on every loop pass. So a
    // handler that leaves them (or throws first) mutes it until the next
    // ReceivePending.
    const auto muteIfLeft = qScopeGuard([this] {
        if (Connected() && !received_.isEmpty()) {
            readMuted_ = true;
            UpdateReadWatch();
        }
    });
    if (server_->OnClientRead)
        server_->OnClientRead(server_, this);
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
    return chunk.size();
}

QByteArray TCustomWinSocket::ReceivePending()
{
    if (!Connected() || closing_)
        return {};
    readMuted_ = false;
    UpdateReadWatch();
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
    if (!Connected() || closing_)
        return 0;
    const int size = static_cast<int>(text.size());
    qsizetype sent = 0;
    // Bytes queued before go first: new ones are never sent past them.
    if (output_.IsEmpty()) {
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
        if (sent == text.size())
            return size;
    }
    return Enqueue(text, sent) ? size : 0;
}

bool TCustomWinSocket::Enqueue(const QByteArray& text, qsizetype from)
{
    if (output_.Size() + (text.size() - from) > kMaxOutputQueueBytes) {
        Fail(TErrorEvent::eeSend, kWsaENoBufs, "send");
        return false;
    }
    output_.Append(text, from);
    SetWriteWatch(true);
    UpdateHold(0);
    return true;
}

void TCustomWinSocket::HandleWritable()
{
    if (!Connected() || closing_)
        return;
    while (!output_.IsEmpty()) {
        iovec buffers[kMaxSendBuffers];
        msghdr message = {};
        message.msg_iov = buffers;
        message.msg_iovlen = static_cast<size_t>(output_.Gather(buffers, kMaxSendBuffers));
        const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            if (WouldBlock(error))
                return; // full again: the notifier stays on
            Fail(TErrorEvent::eeSend, WinSockErrorCode(error), "send");
            return;
        }
        output_.Consume(n);
        UpdateHold(n);
    }
    // Drained: nothing waits any more, and the connection can take data.
    SetWriteWatch(false);
    if (server_->OnClientWrite)
        server_->OnClientWrite(server_, this);
}

void TCustomWinSocket::Fail(TErrorEvent event, int code, const char* api)
{
    closing_ = true;
    // Whatever the handlers do, a failed connection does not stay open.
    const auto closeAnyway = qScopeGuard([this] { Close(); });
    if (server_->OnClientError)
        server_->OnClientError(server_, this, event, code);
    Disconnect();
    if (code == 0)
        return; // the error handler cleared it
    if (api)
        throw WindowsSocketError(code, api);
    throw AsyncSocketError(code);
}

void TCustomWinSocket::Disconnect()
{
    if (!Connected())
        return;
    closing_ = true;
    const auto closeAnyway = qScopeGuard([this] { Close(); });
    if (server_->OnClientDisconnect)
        server_->OnClientDisconnect(server_, this);
}

void TCustomWinSocket::Close()
{
    if (fd_ < 0)
        return;
    // Notifiers off before the descriptor goes; deleted later, since this
    // may run inside one of their own slots.
    for (QSocketNotifier** notifier : {&readNotifier_, &writeNotifier_}) {
        (*notifier)->setEnabled(false);
        (*notifier)->deleteLater();
        *notifier = nullptr;
    }
    ::close(fd_);
    fd_ = -1;
    received_.clear();
    output_.Clear();
    server_->HoldChanged(server_->readHold_.Forget(hold_, MonotonicMicroseconds()));
    server_->ScheduleRelease();
}

void TCustomWinSocket::SetWriteWatch(bool on)
{
    writeNotifier_->setEnabled(on);
}

void TCustomWinSocket::UpdateReadWatch()
{
    if (readNotifier_)
        readNotifier_->setEnabled(Connected() && !readMuted_ && !server_->ReadingHeld());
}

void TCustomWinSocket::UpdateHold(qsizetype sent)
{
    if (server_->readHold_.QueueChanged(hold_, output_.Size(), sent, MonotonicMicroseconds()))
        server_->HoldChanged(true);
}

// ---------------------------------------------------------------------------
// TServerSocket

TServerSocket::TServerSocket(QObject* owner)
    : QObject(owner),
      listener_(std::make_unique<TSocketListener>(this, [this] { Enter([this] { AcceptPending(); }); })),
      holdTimer_(new QTimer(this))
{
    // What the output queues hold stays with the heap between pauses.
    KeepBufferMemory(static_cast<size_t>(kMaxReceiveChunkBytes), static_cast<size_t>(kMaxOutputQueueBytes));
    holdTimer_->setSingleShot(true);
    holdTimer_->setTimerType(Qt::PreciseTimer);
    connect(holdTimer_, &QTimer::timeout, this, [this] { Enter([this] { CheckHold(); }); });
}

TServerSocket::~TServerSocket()
{
    Shutdown();
    unlisted_.clear();
}

int TServerSocket::Port() const
{
    return port_;
}

void TServerSocket::SetPort(int port)
{
    if (port == port_)
        return;
    if (active_)
        throw ESocketError("Can't change value while socket is active");
    port_ = port;
}

bool TServerSocket::Active() const
{
    return active_;
}

void TServerSocket::SetActive(bool active)
{
    if (active == active_)
        return;
    if (active)
        Open();
    else
        Shutdown();
}

int TServerSocket::ConnectionCount() const
{
    return static_cast<int>(connections_.size());
}

TCustomWinSocket* TServerSocket::ConnectionAt(int index) const
{
    if (index < 0 || index >= ConnectionCount())
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    return connections_[static_cast<size_t>(index)].get();
}

void TServerSocket::Open()
{
    listener_->Bind(port_);
    active_ = true; // OnListen already sees the server active
    try {
        if (OnListen)
            OnListen(this, nullptr);
        if (active_) // unless the handler stopped it
            listener_->Listen(kListenBacklog);
    } catch (...) {
        listener_->Close();
        active_ = false;
        throw;
    }
}

void TServerSocket::Shutdown()
{
    // Last first, without any event. They leave the list now but are freed
    // only on release: a running handler may still hold one.
    while (!connections_.empty()) {
        std::unique_ptr<TCustomWinSocket> connection = std::move(connections_.back());
        connections_.pop_back();
        connection->Close();
        unlisted_.push_back(std::move(connection));
    }
    listener_->Close();
    active_ = false;
}

void TServerSocket::AcceptPending()
{
    for (int i = 0; i < kAcceptBurst && active_; ++i) {
        const std::optional<TSocketListener::TAccepted> accepted = listener_->Accept();
        if (!accepted)
            return;
        TCustomWinSocket* connection = nullptr;
        DispatchEvent([&] {
            connection = AdoptConnection(accepted->fd, accepted->address);
            if (!connection)
                return;
            if (OnClientConnect)
                OnClientConnect(this, connection);
            if (connection->Connected() && OnAccept)
                OnAccept(this, connection);
        });
        // A new connection can take data at once: its first write event,
        // an event of its own (unless a handler's bytes already wait, then
        // it comes when they have gone).
        if (connection && connection->Connected() && connection->output_.IsEmpty() && OnClientWrite)
            DispatchEvent([&] { OnClientWrite(this, connection); });
    }
}

TCustomWinSocket* TServerSocket::AdoptConnection(int fd, const QByteArray& peer)
{
    // The descriptor is closed unless a connection object takes it.
    auto closeDescriptor = qScopeGuard([fd] { ::close(fd); });
    TServerClientWinSocket* client = nullptr;
    if (OnGetSocket)
        OnGetSocket(this, fd, client);
    std::unique_ptr<TCustomWinSocket> owned(client ? client : new TServerClientWinSocket);
    if (!active_)
        return nullptr; // the handler stopped the server
    closeDescriptor.dismiss();
    owned->Attach(this, fd, peer);
    connections_.push_back(std::move(owned));
    return connections_.back().get();
}

void TServerSocket::HoldChanged(bool readingHeldChanged)
{
    const qint64 next = readHold_.NextCheckAt();
    if (next < 0)
        holdTimer_->stop();
    else if (readingHeldChanged || !holdTimer_->isActive())
        holdTimer_->start(std::chrono::milliseconds(qMax<qint64>(0, (next - MonotonicMicroseconds() + 999) / 1000)));
    if (!readingHeldChanged)
        return;
    for (const auto& connection : connections_)
        connection->UpdateReadWatch();
}

void TServerSocket::CheckHold()
{
    HoldChanged(readHold_.Check(MonotonicMicroseconds()));
}

void TServerSocket::ScheduleRelease()
{
    releasePending_ = true;
    // Inside an entry, its end releases; otherwise the handler that closed
    // the connection returns to the event loop before the queued call runs.
    if (entryDepth_ > 0 || releaseQueued_)
        return;
    releaseQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            releaseQueued_ = false;
            if (entryDepth_ == 0)
                ReleaseClosed();
        },
        Qt::QueuedConnection);
}

void TServerSocket::ReleaseClosed()
{
    if (!releasePending_)
        return;
    releasePending_ = false;
    std::erase_if(connections_, [](const std::unique_ptr<TCustomWinSocket>& c) { return !c->Connected(); });
    unlisted_.clear();
}

} // namespace platform
