#pragma once
// One accepted connection of the server component: its descriptor and
// what it watches it for, what it read and has not handed over yet, and its
// output queue, whose bytes go out in order as the socket drains.

#include "platform/sockets/Backlog.h"
#include "platform/sockets/ConnectionCounters.h"
#include "platform/sockets/ConnectionHost.h"
#include "platform/sockets/ReadHold.h"
#include "platform/sockets/SocketOutputQueue.h"
#include "platform/sockets/SocketPoller.h"

#include <QByteArray>
#include <optional>

namespace platform {

class TServerSocket;

// Most bytes one ReceivePending takes, so one busy sender cannot hold the
// loop for long; the rest comes with the next read event.
inline constexpr qsizetype kMaxReceiveChunkBytes = 256 * 1024;

// A connection's lifetime, in order.
enum class TConnectionState {
    csUnattached, // made, not given a descriptor yet
    csOpen,       // reads and sends
    csClosing,    // its error or disconnect handlers run: no further I/O, the address still answers
    csClosed,     // descriptor closed, queue dropped; listed until the server releases it
};

// One accepted connection. Owned by its TServerSocket.
class TCustomWinSocket : private THoldableSender, private TPollTarget {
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

    // Open, or closing while its handlers run.
    bool Connected() const;

    // What went through the connection since it was accepted.
    const TConnectionCounters& Counters() const { return counters_; }
    // How far behind its station is.
    const TBacklog& Backlog() const { return backlog_; }
    // Its bytes not sent yet; null once it is closed.
    const TSocketOutputQueue* OutputQueue() const { return output_ ? &*output_ : nullptr; }

private:
    friend class TServerSocket;

    // Gives the object its accepted descriptor and starts watching it.
    void Attach(TConnectionHost* host, int fd, const QByteArray& peer);

    // The poller's reports, each an entry through the host's guard.
    void Readable() override;
    void Writable() override;
    void HandleReadable();
    // OnClientRead for what received_ holds, within the read hold's count.
    void RaiseRead();
    // Before a failed connection closes: OnClientRead for every byte its
    // station sent that is still unread, up to what is pending now.
    void DeliverLastBytes();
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
    // The close to come is a reset: what the kernel still holds for the
    // station is dropped rather than sent first, so its next read or send
    // fails at once and it can tell a cut stream from a complete one.
    void ResetOnClose();

    void SetWriteWatch(bool on);
    // Watched for reading while open, unless muted or the sender is held
    // back; for writing while its output queue holds bytes.
    void UpdateWatch();
    void ReadHoldChanged() override { UpdateWatch(); }

    TConnectionHost* host_ = nullptr;              // the owner, whose events this raises; set at Attach
    TConnectionState state_ = TConnectionState::csUnattached;
    int fd_ = -1;                                  // the descriptor, from Attach to Close
    mutable QByteArray peer_;                      // peer address, kept from accept until the close
    bool readMuted_ = false;                       // a read handler left the pending bytes
    bool writeWatched_ = false;                    // the output queue holds bytes
    QByteArray received_;                          // read at the read event, not yet taken
    std::optional<TSocketOutputQueue> output_;     // bytes taken by SendString, not yet sent; from Attach to Close
    TConnectionCounters counters_;                 // set at Attach, kept after the close
    TBacklog backlog_;                             // follows the output queue's size
};

// A connection object made by the component itself (OnGetSocket left nil).
class TServerClientWinSocket : public TCustomWinSocket {};

} // namespace platform
