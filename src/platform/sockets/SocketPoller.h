#pragma once
// The socket component's own readiness set: every socket of the server
// (the listener and its connections) on one epoll descriptor, which the Qt
// loop watches as one socket. A wake-up costs what the ready sockets cost,
// whether 10 or 10,000 are open, and so do adding and removing one.
//
// Level-triggered, as a QSocketNotifier is: a socket whose condition holds
// is reported at every pass until it is served. A socket that wants
// neither reading nor writing leaves the set, so that an error or hang-up
// pending on it cannot wake the loop either.

#include <QObject>

#include <cstdint>
#include <functional>

class QSocketNotifier;

namespace platform {

class TSocketPoller;

// What a socket on the set is told. Its interest is kept here, so that a
// readiness reported in the same pass after the socket stopped wanting it
// (it was closed, or muted) reaches nobody.
class TPollTarget {
public:
    virtual void Readable() = 0;
    virtual void Writable() = 0;

protected:
    ~TPollTarget() = default;

private:
    friend class TSocketPoller;
    int watchedFd_ = -1;      // the watched descriptor, -1 while not watched
    bool wantsRead_ = false;  // wants to hear that it can read (or has an end or error)
    bool wantsWrite_ = false; // wants to hear that it can send
    bool inSet_ = false;      // on the epoll set now
};

class TSocketPoller {
public:
    // `onReady` runs from the event loop whenever a socket on the set may
    // be ready; it calls DispatchReady (in whatever frame it needs).
    TSocketPoller(QObject* context, std::function<void()> onReady);
    ~TSocketPoller();
    TSocketPoller(const TSocketPoller&) = delete;
    TSocketPoller& operator=(const TSocketPoller&) = delete;

    // Watches `fd` for `target` with this interest (or changes it). The
    // target must outlive any pass that may still report it: stop first.
    void Watch(TPollTarget& target, int fd, bool read, bool write);
    // Stops watching, before the descriptor is closed.
    void Stop(TPollTarget& target);

    // One pass: asks the kernel once which sockets are ready and tells
    // each one, read before write, as two notifiers would.
    void DispatchReady();

    // How many readiness reports reached a target so far: only the ready
    // sockets are told, however many are watched.
    quint64 Dispatched() const { return dispatched_; }

private:
    // Most readiness reports taken per pass: the window gets its turn
    // between passes, and the kernel hands the rest out at the next.
    static constexpr int kMaxEventsPerPass = 256;

    void Apply(TPollTarget& target, bool read, bool write);

    int epollFd_ = -1;
    QSocketNotifier* notifier_ = nullptr; // readable while any socket on the set is ready
    std::function<void()> onReady_;
    quint64 dispatched_ = 0;
};

} // namespace platform
