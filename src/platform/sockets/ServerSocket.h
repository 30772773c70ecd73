#pragma once
// The non-blocking TCP server component: a listening socket on all local
// IPv4 addresses and its accepted connections, driven by the Qt event loop,
// which watches them all as one descriptor (SocketPoller.h). Every event
// handler runs on the GUI thread, one at a time.
//
// Each connection keeps what its socket could not take at once in an output
// queue of its own and sends it, in order, as the socket drains. What the
// queues wait for is held once for all of them, in memory up to a bound and
// then in a spool on disk (Spool.h), so a station that is slower for a
// while, or stops reading for a while, loses nothing and stalls nobody.
// Only when the spool itself is full, or cannot be written, is the station
// furthest behind failed like a failing send (10055, WSAENOBUFS). How far
// behind each station is, and what each mark triggers, is Backlog.h.
// A stop closes a station that is still waiting for bytes with a reset,
// as a drop does, so that its cut stream never looks complete.
//
// Reading from a sender is held back only while every station its chunks
// go to is behind (ReadHold.h): a bottleneck they all share paces the
// sender, a single slow station does not.

#include "platform/sockets/ConnectionHost.h"
#include "platform/sockets/ReadHold.h"
#include "platform/sockets/SocketPoller.h"
#include "platform/sockets/WinSocket.h"
#include "platform/sockets/spool/Spool.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace platform {

class TServerSocket;
class TSocketListener;

enum class TServerType { stNonBlocking };

// 32 MiB of waiting chunks in memory for all stations together: a burst
// to a station that pauses for a moment never touches the disk. A spool of
// 1 GiB is minutes of a busy log for a station that has stopped reading;
// past it that station goes. Files of 32 MiB give space back soon after the
// stations that needed it have caught up.
inline constexpr TSpoolLimits kSpoolLimits{32 * 1024 * 1024, qint64(1) << 30, 32 * 1024 * 1024};
// Held at the read hold's mark (Backlog.h), resumed at half of it. A
// second is far beyond a scheduling hiccup, and short enough that a
// station just added to the lists waits little for a held sender.
inline constexpr TReadHoldRules kReadHoldRules{Rule(TBacklogMark::ReadHold).bytes,
                                               Rule(TBacklogMark::ReadHold).bytes / 2, 1000};

using TSocketNotifyEvent = std::function<void(TServerSocket* Sender, TCustomWinSocket* Socket)>;
using TGetSocketEvent =
    std::function<void(TServerSocket* Sender, int Socket, TServerClientWinSocket*& ClientSocket)>;
using TSocketErrorEvent = std::function<void(TServerSocket* Sender, TCustomWinSocket* Socket,
                                             TErrorEvent ErrorEvent, int& ErrorCode)>;
// Where an exception that leaves an event handler goes.
using TErrorReport = std::function<void(const std::exception& error)>;

// Handlers may close connections and stop or start the server; they must not
// destroy the component itself.
class TServerSocket : public QObject, private TConnectionHost {
    Q_OBJECT
public:
    // Exceptions that leave event handlers go to `report`. Waiting bytes
    // are spooled to `spoolDirectory` (the user's cache directory by
    // default) within `spoolLimits`; senders are held back by `readHoldRules`.
    TServerSocket(QObject* owner, TErrorReport report, const TSpoolLimits& spoolLimits = kSpoolLimits,
                  const QByteArray& spoolDirectory = DefaultSpoolDirectory(),
                  const TReadHoldRules& readHoldRules = kReadHoldRules);
    ~TServerSocket() override;

    int Port() const;
    void SetPort(int port);   // ESocketError "Can't change value while socket is active"
    bool Active() const;
    // Stopping closes each connection without any event: with a reset when
    // bytes still wait for its station, else in order.
    void SetActive(bool active);
    // As SetActive(false), but every connection is closed with a reset: for
    // an end that cuts the stations' streams, so that none looks complete.
    void Abort();
    TServerType ServerType = TServerType::stNonBlocking;

    // $XDG_CACHE_HOME (normally ~/.cache), in a directory named after the executable.
    static QByteArray DefaultSpoolDirectory();
    const TSpool& Spool() const { return spool_; }
    // The spool's answer that had the last station dropped: why it went.
    const TSpoolPressure& DropCause() const { return dropCause_; }

    int ConnectionCount() const;
    TCustomWinSocket* ConnectionAt(int index) const;

    // Readiness reports handed to sockets so far: one per ready socket and
    // condition, never one per watched socket.
    quint64 SocketReportsDispatched() const { return poller_.Dispatched(); }

    TSocketNotifyEvent OnListen;        // Socket: nullptr (the listening socket)
    TGetSocketEvent OnGetSocket;
    TSocketNotifyEvent OnClientConnect;
    TSocketNotifyEvent OnAccept;
    TSocketNotifyEvent OnClientWrite;
    TSocketNotifyEvent OnClientRead;
    TSocketNotifyEvent OnClientDisconnect;
    TSocketErrorEvent OnClientError;

private:
    // Connections taken per wake-up of the listening socket: a burst is
    // served quickly, yet the connections already open are not starved.
    static constexpr int kAcceptBurst = 64;

    void Open();
    void Shutdown();

    // Listening socket readable: accept and announce up to kAcceptBurst.
    void AcceptPending();
    // OnGetSocket, listing, OnClientConnect, OnAccept for one descriptor.
    TCustomWinSocket* AdoptConnection(int fd, const QByteArray& peer);

    // One pass of the poller: each ready socket's report is an entry of its
    // own; closed connections are released once the pass is over.
    void PollPass();

    // Runs one step of event handling as an event of its own: an exception
    // ends it and goes to the report.
    template <class Fn>
    void Dispatch(Fn&& fn) noexcept;

    // TConnectionHost. Every entry from Qt (notifier, timer) runs through
    // Enter: the event is dispatched, and when the outermost entry has
    // returned, FinishEntry runs.
    void Enter(const std::function<void()>& event) override;
    void DispatchEvent(const std::function<void()>& event) override;
    TSocketPoller& Poller() override { return poller_; }
    TSpool& QueueSpool() override { return spool_; }
    void QueueGrew() override { RelieveSpool(false); }
    TReadHold& SenderHold() override { return readHold_; }
    bool HandlesRead() const override { return bool(OnClientRead); }
    void ClientRead(TCustomWinSocket& socket) override;
    void ClientWrite(TCustomWinSocket& socket) override;
    void ClientError(TCustomWinSocket& socket, TErrorEvent event, int& code) override;
    void ClientDisconnect(TCustomWinSocket& socket) override;
    void ConnectionClosed() override;
    // FinishEntry at once after the current entry, or, outside any, from
    // the event loop once the caller has returned to it.
    void AfterEntry();

    // After the outermost entry: relieves the spool, dropping stations
    // while it wants it, then, outside a pass of the poller, releases
    // closed connections.
    void FinishEntry();
    // The one place that acts on the spool's pressure: spills when it asks,
    // and drops the station furthest behind while it asks for a drop, or,
    // unless `dropNow`, leaves the drop to the end of the entry.
    void RelieveSpool(bool dropNow);
    // Unlists the connections closed since the last release and frees them.
    void ReleaseClosed();

    TErrorReport report_;
    TSpool spool_;               // before the connections, whose queues hold places in it
    TReadHold readHold_;         // which senders are not read for their stations' sake
    TSocketPoller poller_;       // the sockets' readiness; outlives every socket
    TSpoolPressure dropCause_;   // the pressure that had the last station dropped
    QTimer finishLater_;         // single shot, zero: FinishEntry for what happened outside any entry
    int port_ = 0;
    bool active_ = false;
    std::unique_ptr<TSocketListener> listener_;
    std::vector<std::unique_ptr<TCustomWinSocket>> connections_; // in order of acceptance
    std::vector<std::unique_ptr<TCustomWinSocket>> unlisted_;    // destroyed by a stop, freed on release
    int closedToRelease_ = 0;    // connections closed since the last release
    int entryDepth_ = 0;         // entries from Qt now running (more than one in a nested loop)
    int passDepth_ = 0;          // poller passes now running: their reports may name closed connections
};

} // namespace platform
