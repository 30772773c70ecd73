#pragma once
// The listening socket of the server component: opening it on all local IPv4
// addresses, and taking connections from its backlog without ever spinning
// the event loop when the process is out of descriptors.

#include "platform/files/DescriptorReserve.h"

#include <QByteArray>
#include <QTimer>

#include <functional>
#include <optional>
#include <vector>

class QSocketNotifier;

namespace platform {

// The kernel's send buffer of each accepted connection (it doubles the
// value for its own bookkeeping). What a station cannot take yet waits in
// the spool, which has its bounds; left to itself the kernel grows each
// buffer to tcp_wmem's maximum (4 MiB), so that a few hundred paused
// stations would hold gigabytes of the machine's TCP memory. This is
// enough for a station on a gigabit link and for loopback fan-out at full
// rate.
inline constexpr int kSendBufferBytes = 512 * 1024;

class TSocketListener {
public:
    // onAcceptable runs (from the event loop) whenever a connection may be
    // waiting: the socket became readable, or accepting resumed after a pause.
    TSocketListener(QObject* context, std::function<void()> onAcceptable);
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

    // Stops watching (notifier off before the descriptor goes) and closes.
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
    // notifier would fire on every loop pass: stop watching and try again
    // later, so clients waiting in the backlog are served once descriptors
    // free up.
    static constexpr int kRetryMs = 150;
    void PauseAccepting();
    void ResumeAccepting();


    QObject* context_;                   // parent of the notifier, context of the timer
    std::function<void()> onAcceptable_; // the component's accept entry
    int fd_ = -1;                        // the listening descriptor, -1 when closed
    QSocketNotifier* notifier_ = nullptr; // readable = connections waiting; only while listening
    QTimer retryTimer_;                  // resumes accepting after a pause
    // Held back from connections: given up when accepting runs out, so the
    // toolkit still finds some for itself (it aborts without), and taken
    // again before accepting resumes.
    TDescriptorReserve reserve_{16};
};

} // namespace platform
