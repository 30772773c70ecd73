#include "platform/sockets/ServerSocket.h"

#include "platform/application/Application.h"
#include "platform/sockets/BufferMemory.h"
#include "platform/Exceptions.h"
#include "platform/sockets/SocketErrors.h"
#include "platform/sockets/SocketListener.h"

#include <QDateTime>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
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

bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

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
        FinishEntry();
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
    output_.emplace(server->spool_);
    counters_ = {QDateTime::currentDateTimeUtc(), 0, 0};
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
    if (!server_->OnClientRead)
        return;
    TCustomWinSocket* const outerSender = server_->reading_;
    server_->BeginRead(this);
    const auto endRead = qScopeGuard([&] { server_->EndRead(this, outerSender); });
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
    server_->Delivered(this);
    return size;
}

void TCustomWinSocket::Enqueue(const QByteArray& text, qsizetype from)
{
    output_->Append(text, from);
    SetWriteWatch(true);
    if (server_->spool_.DropDue())
        server_->ScheduleAfterEntry();
}

void TCustomWinSocket::HandleWritable()
{
    if (!Connected() || closing_)
        return;
    const qint64 before = Waiting();
    const auto tellHeldSenders = qScopeGuard([&] { server_->QueueFell(before, Waiting()); });
    while (!output_->IsEmpty()) {
        const qint64 n = output_->SendTo(fd_);
        if (n < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            if (WouldBlock(error))
                return; // full again: the notifier stays on
            Fail(TErrorEvent::eeSend, WinSockErrorCode(error), "send");
            return;
        }
        counters_.bytesSent += n;
    }
    // Drained: nothing waits any more, and the connection can take data.
    SetWriteWatch(false);
    if (server_->OnClientWrite)
        server_->OnClientWrite(server_, this);
}

void TCustomWinSocket::Fail(TErrorEvent event, int code, const char* api)
{
    closing_ = true;
    // The close resets: what the kernel still holds for the station is
    // dropped rather than sent first, so its next read or send fails at
    // once and it can connect again.
    const linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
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
    output_.reset();
    if (senderHeld_) {
        senderHeld_ = false;
        --server_->heldSenders_;
    }
    // The stations a held sender's chunks go to may have changed.
    server_->ResumeHeldSenders();
    server_->ScheduleAfterEntry();
}

void TCustomWinSocket::SetWriteWatch(bool on)
{
    writeNotifier_->setEnabled(on);
}

void TCustomWinSocket::UpdateReadWatch()
{
    if (readNotifier_)
        readNotifier_->setEnabled(Connected() && !readMuted_ && !senderHeld_);
}

// ---------------------------------------------------------------------------
// TServerSocket

TServerSocket::TServerSocket(QObject* owner, const TSpoolLimits& spoolLimits, const QByteArray& spoolDirectory)
    : QObject(owner),
      spool_(spoolLimits, spoolDirectory),
      listener_(std::make_unique<TSocketListener>(this, [this] { Enter([this] { AcceptPending(); }); })),
      retryTimer_(new QTimer(this))
{
    // Bytes spooled to disk go out with sendfile, which has no MSG_NOSIGNAL:
    // a station that reset must be an EPIPE, not the end of the process.
    IgnoreWriteSignals();
    // What the output queues hold in memory stays with the heap between pauses.
    KeepBufferMemory(static_cast<size_t>(kMaxReceiveChunkBytes), static_cast<size_t>(spoolLimits.memoryBytes));
    retryTimer_->setSingleShot(true);
    retryTimer_->setInterval(kReadHoldRules.retryMilliseconds);
    connect(retryTimer_, &QTimer::timeout, this, [this] { Enter([this] { ResumeHeldSenders(); }); });
}

QByteArray TServerSocket::DefaultSpoolDirectory()
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return (cache + '/' + QFileInfo(QString::fromLocal8Bit(TApplication::ExeName())).fileName()).toLocal8Bit();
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
        if (connection && connection->Connected() && connection->Waiting() == 0 && OnClientWrite)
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
    // A new station: held senders may have somewhere to send now.
    ResumeHeldSenders();
    return connections_.back().get();
}

void TServerSocket::BeginRead(TCustomWinSocket* sender)
{
    reading_ = sender;
    sender->tally_ = TReadTally();
}

void TServerSocket::EndRead(TCustomWinSocket* sender, TCustomWinSocket* outerSender)
{
    reading_ = outerSender;
    if (!sender->Connected() || sender->senderHeld_ || !sender->tally_.HoldsSender())
        return;
    sender->senderHeld_ = true;
    sender->UpdateReadWatch();
    if (heldSenders_++ == 0)
        retryTimer_->start();
}

void TServerSocket::Delivered(TCustomWinSocket* receiver)
{
    if (reading_ && reading_ != receiver)
        reading_->tally_.Delivered(receiver->Waiting(), kReadHoldRules);
}

void TServerSocket::QueueFell(qint64 before, qint64 after)
{
    if (heldSenders_ > 0 && LetsSendersResume(before, after, kReadHoldRules))
        ResumeHeldSenders();
}

void TServerSocket::ResumeHeldSenders()
{
    if (heldSenders_ == 0)
        return;
    heldSenders_ = 0;
    retryTimer_->stop();
    for (const auto& connection : connections_) {
        if (connection->senderHeld_) {
            connection->senderHeld_ = false;
            connection->UpdateReadWatch();
        }
    }
}

void TServerSocket::ScheduleAfterEntry()
{
    releasePending_ = true;
    // Inside an entry, its end does it; otherwise the handler returns to
    // the event loop before the queued call runs.
    if (entryDepth_ > 0 || releaseQueued_)
        return;
    releaseQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            releaseQueued_ = false;
            if (entryDepth_ == 0)
                FinishEntry();
        },
        Qt::QueuedConnection);
}

void TServerSocket::FinishEntry()
{
    DropWhileSpoolFull();
    ReleaseClosed();
}

void TServerSocket::DropWhileSpoolFull()
{
    while (spool_.DropDue()) {
        const TSocketOutputQueue* furthest = spool_.FurthestBehind();
        const auto owner = std::find_if(connections_.begin(), connections_.end(), [&](const auto& c) {
            return c->output_ && &*c->output_ == furthest;
        });
        if (!furthest || owner == connections_.end())
            return;
        TCustomWinSocket* const station = owner->get();
        // An entry of its own: its error is reported like any failed send,
        // and the connection is released below with the others.
        ++entryDepth_;
        DispatchEvent([station] { station->Fail(TErrorEvent::eeSend, kWsaENoBufs, "send"); });
        --entryDepth_;
    }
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
