/*
 * Puts every watched socket on one epoll descriptor, and a QSocketNotifier watching that
 * descriptor makes the Qt loop run onReady whenever any of them is ready. Watch and Stop keep each
 * target's descriptor and interest on the target itself. Apply turns a change of interest into a
 * single epoll_ctl add, modify or delete. DispatchReady takes the ready reports without blocking
 * and tells each target according to the interest it holds at that moment.
 */
#include "platform/sockets/SocketPoller.h"

#include "platform/sockets/SocketErrors.h"

#include <QSocketNotifier>

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

namespace platform {

TSocketPoller::TSocketPoller(QObject* context, std::function<void()> onReady) : onReady_(std::move(onReady))
{
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0)
        throw WindowsSocketError(WinSockErrorCode(errno), "epoll_create1");
    notifier_ = new QSocketNotifier(epollFd_, QSocketNotifier::Read, context);
    QObject::connect(notifier_, &QSocketNotifier::activated, context, [this] { onReady_(); });
}

TSocketPoller::~TSocketPoller()
{
    delete notifier_;
    ::close(epollFd_);
}

void TSocketPoller::Watch(TPollTarget& target, int fd, bool read, bool write)
{
    // A target moved to another descriptor is first deleted under the old one, so the new one is
    // then added rather than modified.
    if (target.watchedFd_ != fd)
        Stop(target);
    target.watchedFd_ = fd;
    Apply(target, read, write);
}

void TSocketPoller::Stop(TPollTarget& target)
{
    Apply(target, false, false);
    target.watchedFd_ = -1;
}

void TSocketPoller::Apply(TPollTarget& target, bool read, bool write)
{
    const bool inSet = read || write;
    // Unchanged interest costs no system call.
    if (read == target.wantsRead_ && write == target.wantsWrite_ && inSet == target.inSet_)
        return;
    epoll_event event = {};
    event.events = (read ? EPOLLIN | EPOLLRDHUP : 0u) | (write ? EPOLLOUT : 0u);
    event.data.ptr = &target;
    // Example: a target on the set with read only, asked for read and write, is modified; asked
    // for neither, it is deleted.
    const int operation = !inSet ? EPOLL_CTL_DEL : target.inSet_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    // A failed delete still leaves the target marked off the set; a failed add or modify clears
    // its interest, so the next call starts with an add.
    if (::epoll_ctl(epollFd_, operation, target.watchedFd_, &event) != 0 && inSet) {
        const int error = errno;
        target.wantsRead_ = target.wantsWrite_ = target.inSet_ = false;
        throw WindowsSocketError(WinSockErrorCode(error), "epoll_ctl");
    }
    target.wantsRead_ = read;
    target.wantsWrite_ = write;
    target.inSet_ = inSet;
}

void TSocketPoller::DispatchReady()
{
    epoll_event events[kMaxEventsPerPass];
    int count;
    do {
        count = ::epoll_wait(epollFd_, events, kMaxEventsPerPass, 0);
    } while (count < 0 && errno == EINTR);
    // A target stopped by a handler earlier in this pass is not told: its
    // interest is off (the object itself lives until the pass is over).
    for (int i = 0; i < count; ++i) {
        TPollTarget& target = *static_cast<TPollTarget*>(events[i].data.ptr);
        const uint32_t ready = events[i].events;
        // The kernel reports hang-ups and errors unasked; Readable gets them, so the read path
        // sees the end.
        if (target.wantsRead_ && (ready & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
            ++dispatched_;
            target.Readable();
        }
        if (target.wantsWrite_ && (ready & (EPOLLOUT | EPOLLERR))) {
            ++dispatched_;
            target.Writable();
        }
    }
}

} // namespace platform
