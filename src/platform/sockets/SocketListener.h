#pragma once
// The listening socket of the server component: opening it on all local IPv4
// addresses, and taking connections from its backlog without ever spinning
// the event loop when the process is out of descriptors.

#include "platform/files/DescriptorReserve.h"
#include "platform/sockets/SocketPoller.h"

#include <QByteArray>
#include <QTimer>

#include <functional>
#include <optional>
#include <vector>

namespace platform {

// Most bytes each accepted connection leaves unsent in the kernel
// (TCP_NOTSENT_LOWAT; a send may pass it by what one send adds). What a
// station cannot take yet waits in the spool, which has its bounds; left
// to itself the kernel queues up to tcp_wmem's maximum (4 MiB) for a
// paused station, so that a few hundred of them would hold gigabytes of
// the machine's TCP memory. Bytes sent and not yet acknowledged are not
// counted, so the kernel still sizes the buffer for the link: a gigabit
// station and loopback fan-out keep their full rate.
inline constexpr int kUnsentBytes = 128 * 1024;

class TSocketListener : private TPollTarget {
public:
    // onAcceptable runs (from the event loop) whenever a connection may be
    // waiting: the socket, watched by `poller`, became readable, or
    // accepting resumed after a pause.
    TSocketListener(QObject* context, TSocketPoller& poller, std::function<void()> onAcceptable);
    ~TSocketListener();
    TSocketListener(const TSocketListener&) = delete;
    TSocketListener& operator=(const TSocketListener&) = delete;

    bool IsOpen() const { return fd_ >= 0; }

    // A non-blocking, close-on-exec socket with SO_REUSEADDR (so a restart
    // rebinds while the old connections sit in TIME_WAIT), bound to
    // INADDR_ANY:port. Failing, the socket is closed and ESocketError names
    // "socket" or "bind".
    void Bind(int port);

    // Starts listening and watching for connections. Failing, the socket is
    // closed and ESocketError names "listen".
    void Listen(int backlog);

    // Stops watching (off the poller before the descriptor goes) and closes.
    void Close();

    struct TAccepted {
        int fd;             // non-blocking, close-on-exec, TCP_NODELAY
        QByteArray address; // the peer's dotted IPv4 text
    };

    // The next connection of the backlog, or nothing for now: none waiting,
    // or accepting paused because descriptors or memory ran out.
    std::optional<TAccepted> Accept();

private:
    // Out of descriptors the backlog stays readable, and a level-triggered
    // poller would report it at every loop pass: stop watching and try
    // again later, so clients waiting in the backlog are served once
    // descriptors free up.
    static constexpr int kRetryMs = 150;
    void PauseAccepting();
    void ResumeAccepting();

    void Readable() override { onAcceptable_(); }
    void Writable() override {}

    TSocketPoller& poller_;              // watches the socket while it listens
    std::function<void()> onAcceptable_; // the component's accept entry
    int fd_ = -1;                        // the listening descriptor, -1 when closed
    bool listening_ = false;             // listen() done: watched unless accepting is paused
    QTimer retryTimer_;                  // resumes accepting after a pause
    // Held back from connections: given up when accepting runs out, so the
    // toolkit still finds some for itself (it aborts without), and taken
    // again before accepting resumes.
    TDescriptorReserve reserve_{16};
};

} // namespace platform
