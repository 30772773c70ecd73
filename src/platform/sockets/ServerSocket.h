#pragma once
// The non-blocking TCP server component: a listening socket on all local
// IPv4 addresses and its accepted connections, driven by the Qt event loop.
// Every event handler runs on the GUI thread, one at a time.
//
// Each connection keeps what its socket could not take at once in an output
// queue of its own and sends it, in order, as the socket drains. What the
// queues wait for is held once for all of them, in memory up to a bound and
// then in a spool on disk (Spool.h), so a station that is slower for a
// while, or stops reading for a while, loses nothing and stalls nobody.
// Only when the spool itself is full, or cannot be written, is the station
// furthest behind failed like a failing send (10055, WSAENOBUFS).
//
// Reading from a sender is held back only while every station its chunks
// go to is behind (ReadHold.h): a bottleneck they all share paces the
// sender, a single slow station does not.

#include "platform/sockets/ConnectionCounters.h"
#include "platform/sockets/ReadHold.h"
#include "platform/sockets/SocketOutputQueue.h"
#include "platform/sockets/spool/Spool.h"

#include <QByteArray>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace platform {

class TServerSocket;
class TSocketListener;

enum class TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept };
enum class TServerType { stNonBlocking };

// Most bytes one ReceivePending takes, so one busy sender cannot hold the
// loop for long; the rest comes with the next read event.
inline constexpr qsizetype kMaxReceiveChunkBytes = 256 * 1024;
// 32 MiB of waiting chunks in memory for all stations together: a burst
// to a station that pauses for a moment never touches the disk. A spool of
// 1 GiB is minutes of a busy log for a station that has stopped reading;
// past it that station goes. Files of 32 MiB give space back soon after the
// stations that needed it have caught up.
inline constexpr TSpoolLimits kSpoolLimits{32 * 1024 * 1024, qint64(1) << 30, 32 * 1024 * 1024};
// A station is behind with 4 MiB waiting: tens of milliseconds on a fast
// link, so a sender held for stations that all share one link resumes
// long before the fastest of them runs dry (it resumes at 2 MiB). A
// second is far beyond a scheduling hiccup, and short enough that a
// station just added to the lists waits little for a held sender.
inline constexpr TReadHoldRules kReadHoldRules{4 * 1024 * 1024, 2 * 1024 * 1024, 1000};

// One accepted connection. Owned by its TServerSocket.
class TCustomWinSocket {
public:
    TCustomWinSocket();
    virtual ~TCustomWinSocket();
    TCustomWinSocket(const TCustomWinSocket&) = delete;
    TCustomWinSocket& operator=(const TCustomWinSocket&) = delete;

    // Dotted IPv4 text of the remote end; empty when not connected.
    // Raises ESocketError naming "getpeername" when the query fails.
    QByteArray PeerAddress() const;

    // All bytes pending now (at most kMaxReceiveChunkBytes); empty if none or
    // not connected.
    QByteArray ReceivePending();

    // Hands the whole string to the connection and returns the count taken:
    // all of it once it is sent or queued, 0 when not connected.
    int SendString(const QByteArray& text);

    bool Connected() const;

    // What went through the connection since it was accepted.
    const TConnectionCounters& Counters() const { return counters_; }
    // Its bytes not sent yet; null once it is closed.
    const TSocketOutputQueue* OutputQueue() const { return output_ ? &*output_ : nullptr; }

private:
    friend class TServerSocket;

    // Gives the object its accepted descriptor and starts watching it.
    void Attach(TServerSocket* server, int fd, const QByteArray& peer);

    // Notifier entries (through the server's entry guard).
    void HandleReadable();
    // Reads what is pending, at most kMaxReceiveChunkBytes, into a chunk of
    // its size. Returns the count, 0 at the end of the stream, or -1 with
    // errno set.
    qsizetype ReadChunk(QByteArray& chunk);
    void HandleWritable();

    // Queues what the socket did not take.
    void Enqueue(const QByteArray& text, qsizetype from);
    // Bytes queued and not yet sent.
    qint64 Waiting() const { return output_ ? output_->Size() : 0; }

    // A failing operation: OnClientError(event, code), then Disconnect; then,
    // unless the error handler cleared the code, ESocketError naming the
    // failed call `api`, or, for an error that came with an event (api null),
    // the asynchronous error. The connection is closed, with a reset, even
    // when a handler throws.
    void Fail(TErrorEvent event, int code, const char* api);

    // OnClientDisconnect while the peer address still answers, then Close.
    void Disconnect();

    // Closes without any event and drops queued bytes; stays listed, not
    // connected, until the server releases it.
    void Close();

    void SetWriteWatch(bool on);
    // Read notifier on unless muted or the sender is held back.
    void UpdateReadWatch();

    TServerSocket* server_ = nullptr;              // owner, set at Attach
    int fd_ = -1;                                  // the connection's descriptor, -1 when closed
    mutable QByteArray peer_;                      // peer address, kept from accept until the close
    bool closing_ = false;                         // inside Fail/Disconnect: no further I/O
    bool readMuted_ = false;                       // a read handler left the pending bytes
    bool senderHeld_ = false;                      // not read while the stations it sends to are behind
    TReadTally tally_;                             // the stations the chunk being relayed went to
    QSocketNotifier* readNotifier_ = nullptr;      // data, end of stream or error waiting
    QSocketNotifier* writeNotifier_ = nullptr;     // on only while the output queue holds bytes
    QByteArray received_;                          // read at the read event, not yet taken
    std::optional<TSocketOutputQueue> output_;     // bytes taken by SendString, not yet sent; from Attach to Close
    TConnectionCounters counters_;                 // set at Attach, kept after the close
};

// A connection object made by the component itself (OnGetSocket left nil).
class TServerClientWinSocket : public TCustomWinSocket {};

using TSocketNotifyEvent = std::function<void(TServerSocket* Sender, TCustomWinSocket* Socket)>;
using TGetSocketEvent =
    std::function<void(TServerSocket* Sender, int Socket, TServerClientWinSocket*& ClientSocket)>;
using TSocketErrorEvent = std::function<void(TServerSocket* Sender, TCustomWinSocket* Socket,
                                             TErrorEvent ErrorEvent, int& ErrorCode)>;

// Handlers may close connections and stop or start the server; they must not
// destroy the component itself.
class TServerSocket : public QObject {
    Q_OBJECT
public:
    // Waiting bytes are spooled to `spoolDirectory` (the user's cache
    // directory by default) within `spoolLimits`.
    explicit TServerSocket(QObject* owner = nullptr, const TSpoolLimits& spoolLimits = kSpoolLimits,
                           const QByteArray& spoolDirectory = DefaultSpoolDirectory());
    ~TServerSocket() override;

    int Port() const;
    void SetPort(int port);   // ESocketError "Can't change value while socket is active"
    bool Active() const;
    void SetActive(bool active);
    TServerType ServerType = TServerType::stNonBlocking;

    // $XDG_CACHE_HOME (normally ~/.cache), in a directory named after the executable.
    static QByteArray DefaultSpoolDirectory();
    const TSpool& Spool() const { return spool_; }

    int ConnectionCount() const;
    TCustomWinSocket* ConnectionAt(int index) const;

    TSocketNotifyEvent OnListen;        // Socket: nullptr (the listening socket)
    TGetSocketEvent OnGetSocket;
    TSocketNotifyEvent OnClientConnect;
    TSocketNotifyEvent OnAccept;
    TSocketNotifyEvent OnClientWrite;
    TSocketNotifyEvent OnClientRead;
    TSocketNotifyEvent OnClientDisconnect;
    TSocketErrorEvent OnClientError;

private:
    friend class TCustomWinSocket;

    // Connections taken per wake-up of the listening socket: a burst is
    // served quickly, yet the connections already open are not starved.
    static constexpr int kAcceptBurst = 64;

    void Open();
    void Shutdown();

    // Listening socket readable: accept and announce up to kAcceptBurst.
    void AcceptPending();
    // OnGetSocket, listing, OnClientConnect, OnAccept for one descriptor.
    TCustomWinSocket* AdoptConnection(int fd, const QByteArray& peer);

    // Every entry from Qt (notifier, timer) runs through here: the event is
    // dispatched (an exception ends it and is reported), and when the
    // outermost entry has returned, closed connections are released.
    template <class Fn>
    void Enter(Fn&& fn);

    // A connection closed, or the spool wants a station dropped: done once
    // the handler that saw it has returned (at once after the current
    // entry, or from a queued call when it came from outside any entry).
    void ScheduleAfterEntry();
    // After the outermost entry: drops while the spool wants it, then
    // releases closed connections.
    void FinishEntry();
    void DropWhileSpoolFull();
    void ReleaseClosed();

    // Read hold: a read handler runs for `sender`; it ends; `receiver` was
    // handed the chunk; a queue went from `before` to `after` bytes.
    void BeginRead(TCustomWinSocket* sender);
    void EndRead(TCustomWinSocket* sender, TCustomWinSocket* outerSender);
    void Delivered(TCustomWinSocket* receiver);
    void QueueFell(qint64 before, qint64 after);
    // Every held sender reads again.
    void ResumeHeldSenders();
    TSpool spool_;               // before the connections, whose queues hold places in it
    int port_ = 0;
    bool active_ = false;
    std::unique_ptr<TSocketListener> listener_;
    std::vector<std::unique_ptr<TCustomWinSocket>> connections_; // in order of acceptance
    std::vector<std::unique_ptr<TCustomWinSocket>> unlisted_;    // destroyed by a stop, freed on release
    int entryDepth_ = 0;         // entries from Qt now running (more than one in a nested loop)
    bool releaseQueued_ = false; // a queued ReleaseClosed is on its way
    bool releasePending_ = false; // something closed since the last release
    TCustomWinSocket* reading_ = nullptr; // whose read handler runs, for its tally
    int heldSenders_ = 0;         // connections not read for their stations' sake
    QTimer* retryTimer_;          // single shot: held senders read again
};

} // namespace platform
