#pragma once
// The non-blocking TCP server component: a listening socket on all local
// IPv4 addresses and its accepted connections, driven by the Qt event loop.
// Every event handler runs on the GUI thread, one at a time.
//
// Each connection keeps what its socket could not take at once in an output
// queue of its own and sends it, in order, as the socket drains; a connection
// whose queue would pass kMaxOutputQueueBytes fails like a failing send
// (10055, WSAENOBUFS). So a stalled station neither loses bytes, nor stalls
// the others, nor exhausts memory.
//
// A burst is absorbed rather than dropped: while a receiver's queue stands
// above kOutputHighWaterBytes the server reads from no connection, so
// senders are paced to it as TCP would pace them, but only for as long as
// the rules of TReadHold allow (ReadHold.h): a receiver that is slower than
// the senders in the long run sets nobody's pace and meets the queue bound.

#include "platform/ReadHold.h"
#include "platform/SocketOutputQueue.h"

#include <QByteArray>
#include <QObject>
#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace platform {

class TServerSocket;
class TSocketListener;

enum class TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept };
enum class TServerType { stNonBlocking };

// Unsent bytes one connection may hold before it is failed.
inline constexpr qsizetype kMaxOutputQueueBytes = 16 * 1024 * 1024;
// Most bytes one ReceivePending takes, so one busy sender cannot hold the
// loop for long; the rest comes with the next read event.
inline constexpr qsizetype kMaxReceiveChunkBytes = 256 * 1024;
// Queued bytes above which a receiver holds all reading back. The mark
// stands just below the bound (the margin takes the chunks read before the
// hold begins), so a station that pauses is buffered at full speed for the
// others for as long as the bound allows.
inline constexpr qsizetype kOutputHighWaterBytes = kMaxOutputQueueBytes - 2 * 1024 * 1024;
// A quarter second without a byte sent is a stall: far beyond a scheduling
// hiccup of a reading station on a loaded machine (100 ms was not), short
// enough that a station that stops reading costs the others little. Half a
// second of holding is a burst of hundreds of megabytes to a healthy
// reader; a slower one costs the others that once, then meets the bound.
inline constexpr TReadHoldRules kReadHoldRules{kOutputHighWaterBytes, 250'000, 500'000};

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

    // Queues what the socket did not take; false when the queue bound failed
    // the connection instead.
    bool Enqueue(const QByteArray& text, qsizetype from);

    // A failing operation: OnClientError(event, code), then Disconnect; then,
    // unless the error handler cleared the code, ESocketError naming the
    // failed call `api`, or, for an error that came with an event (api null),
    // the asynchronous error. The connection is closed even when a handler
    // throws.
    void Fail(TErrorEvent event, int code, const char* api);

    // OnClientDisconnect while the peer address still answers, then Close.
    void Disconnect();

    // Closes without any event and drops queued bytes; stays listed, not
    // connected, until the server releases it.
    void Close();

    void SetWriteWatch(bool on);
    // Read notifier on unless muted or the server holds reading back.
    void UpdateReadWatch();
    // Tells the server's read hold the queue's size after `sent` went out.
    void UpdateHold(qsizetype sent);

    TServerSocket* server_ = nullptr;              // owner, set at Attach
    int fd_ = -1;                                  // the connection's descriptor, -1 when closed
    mutable QByteArray peer_;                      // peer address, kept from accept until the close
    bool closing_ = false;                         // inside Fail/Disconnect: no further I/O
    bool readMuted_ = false;                       // a read handler left the pending bytes
    TReadHold::THolder hold_;                      // this queue's part in the server's read hold
    QSocketNotifier* readNotifier_ = nullptr;      // data, end of stream or error waiting
    QSocketNotifier* writeNotifier_ = nullptr;     // on only while the output queue holds bytes
    QByteArray received_;                          // read at the read event, not yet taken
    TSocketOutputQueue output_;                    // bytes taken by SendString, not yet sent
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
    explicit TServerSocket(QObject* owner = nullptr);
    ~TServerSocket() override;

    int Port() const;
    void SetPort(int port);   // ESocketError "Can't change value while socket is active"
    bool Active() const;
    void SetActive(bool active);
    TServerType ServerType = TServerType::stNonBlocking;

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

    // A connection closed: release it once the handler that saw it has
    // returned (at once after the current entry, or from a queued call when
    // the close came from outside any entry).
    void ScheduleRelease();
    void ReleaseClosed();

    bool ReadingHeld() const { return readHold_.ReadingHeld(); }
    // After a change of the read hold: read notifiers and the check timer.
    void HoldChanged(bool readingHeldChanged);
    void CheckHold();

    int port_ = 0;
    bool active_ = false;
    std::unique_ptr<TSocketListener> listener_;
    std::vector<std::unique_ptr<TCustomWinSocket>> connections_; // in order of acceptance
    std::vector<std::unique_ptr<TCustomWinSocket>> unlisted_;    // destroyed by a stop, freed on release
    int entryDepth_ = 0;         // entries from Qt now running (more than one in a nested loop)
    bool releaseQueued_ = false; // a queued ReleaseClosed is on its way
    bool releasePending_ = false; // something closed since the last release
    TReadHold readHold_{kReadHoldRules}; // whether reading is held for a receiver's sake
    QTimer* holdTimer_;           // single shot at the read hold's next check
};

} // namespace platform
