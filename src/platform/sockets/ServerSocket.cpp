#include "platform/sockets/ServerSocket.h"

#include "platform/files/Files.h"
#include "platform/Exceptions.h"
#include "platform/sockets/SocketErrors.h"
#include "platform/sockets/SocketListener.h"
#include "platform/sockets/SpoolDrops.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QStandardPaths>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

// As deep as the system allows. With a few places, a burst of connects
// (every workstation coming back after a restart) overflows it, the kernel
// answers with SYN cookies, and a station that only listens can be left
// connected on its side while never accepted here, so it would get nothing.
constexpr int kListenBacklog = SOMAXCONN;

} // namespace

template <class Fn>
void TServerSocket::Dispatch(Fn&& fn) noexcept
{
    try {
        fn();
    } catch (const std::exception& e) {
        report_(e);
    } catch (...) {
        report_(std::runtime_error("Unknown exception"));
    }
}

void TServerSocket::Enter(const std::function<void()>& event)
{
    ++entryDepth_;
    Dispatch(event);
    if (--entryDepth_ == 0)
        FinishEntry();
}

void TServerSocket::PollPass()
{
    ++passDepth_;
    poller_.DispatchReady();
    if (--passDepth_ == 0 && entryDepth_ == 0)
        ReleaseClosed();
}

void TServerSocket::DispatchEvent(const std::function<void()>& event)
{
    ++entryDepth_;
    Dispatch(event);
    --entryDepth_;
}

TServerSocket::TServerSocket(QObject* owner, TErrorReport report, const TSpoolLimits& spoolLimits,
                             const QByteArray& spoolDirectory, const TReadHoldRules& readHoldRules)
    : QObject(owner),
      report_(std::move(report)),
      spool_(spoolLimits, spoolDirectory),
      readHold_(readHoldRules, [this] { Enter([this] { readHold_.ResumeAll(); }); }),
      poller_(this, [this] { PollPass(); }),
      listener_(std::make_unique<TSocketListener>(this, poller_, [this] { Enter([this] { AcceptPending(); }); }))
{
    finishLater_.setSingleShot(true);
    finishLater_.setInterval(0);
    connect(&finishLater_, &QTimer::timeout, this, [this] {
        if (entryDepth_ == 0)
            FinishEntry();
    });
}

QByteArray TServerSocket::DefaultSpoolDirectory()
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return (cache + '/' + QFileInfo(QString::fromLocal8Bit(ExeName())).fileName()).toLocal8Bit();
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

void TServerSocket::Abort()
{
    for (const auto& connection : connections_)
        if (connection->Connected())
            connection->ResetOnClose();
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
        if (connection->Backlog().Waiting() > 0)
            connection->ResetOnClose();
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
        Dispatch([&] {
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
            Dispatch([&] { OnClientWrite(this, connection); });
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
    readHold_.ResumeAll();
    return connections_.back().get();
}

void TServerSocket::AfterEntry()
{
    // Inside an entry, its end does it; otherwise the caller returns to
    // the event loop before the timer fires.
    if (entryDepth_ == 0)
        finishLater_.start();
}

void TServerSocket::ConnectionClosed()
{
    ++closedToRelease_;
    AfterEntry();
}

void TServerSocket::ClientRead(TCustomWinSocket& socket)
{
    if (OnClientRead)
        OnClientRead(this, &socket);
}

void TServerSocket::ClientWrite(TCustomWinSocket& socket)
{
    if (OnClientWrite)
        OnClientWrite(this, &socket);
}

void TServerSocket::ClientError(TCustomWinSocket& socket, TErrorEvent event, int& code)
{
    if (OnClientError)
        OnClientError(this, &socket, event, code);
}

void TServerSocket::ClientDisconnect(TCustomWinSocket& socket)
{
    if (OnClientDisconnect)
        OnClientDisconnect(this, &socket);
}

void TServerSocket::FinishEntry()
{
    RelieveSpool(true);
    if (passDepth_ == 0)
        ReleaseClosed();
}

void TServerSocket::RelieveSpool(bool dropNow)
{
    using TAction = TSpoolPressure::TAction;
    // One spill between drops: a spill that could not make room leaves
    // the answer to the next growth, or to a drop.
    bool spilled = false;
    for (;;) {
        const TSpoolPressure pressure = spool_.Pressure();
        if (pressure.action == TAction::Spill && !spilled) {
            spool_.Spill();
            spilled = true;
            continue;
        }
        if (pressure.action != TAction::Drop)
            return;
        if (!dropNow) {
            AfterEntry();
            return;
        }
        TCustomWinSocket* const station = StationToDrop(connections_);
        if (!station)
            return;
        // An event of its own: its error is reported like any failed send,
        // and the connection is released with the others.
        dropCause_ = pressure;
        DispatchEvent([station] { station->Fail(TErrorEvent::eeSend, kWsaENoBufs, "send"); });
        spilled = false;
    }
}

void TServerSocket::ReleaseClosed()
{
    // One walk for all that closed since the last release, none without:
    // a storm of closes costs each connection once per pass, not per close.
    if (closedToRelease_ == 0)
        return;
    closedToRelease_ = 0;
    std::erase_if(connections_, [](const std::unique_ptr<TCustomWinSocket>& c) { return !c->Connected(); });
    unlisted_.clear();
}

} // namespace platform
