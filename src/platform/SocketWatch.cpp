#include "platform/SocketWatch.h"

#include "platform/Exceptions.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <unistd.h>

namespace platform {

TSocketWatch::TSocketWatch(QObject* context, TOnReady onReady)
    : onReady_(std::move(onReady))
{
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0)
        throw ESocketError(std::string("epoll_create1: ") + std::strerror(errno));
    notifier_ = new QSocketNotifier(epoll_, QSocketNotifier::Read, context);
    QObject::connect(notifier_, &QSocketNotifier::activated, context, [this] { Collect(); });
}

TSocketWatch::~TSocketWatch()
{
    delete notifier_;
    ::close(epoll_);
}

bool TSocketWatch::Watch(int fd, void* owner, TInterest was, TInterest now)
{
    if (now == was)
        return true;
    const bool watched = was.read || was.write;
    const bool watching = now.read || now.write;
    epoll_event event{};
    event.events = (now.read ? EPOLLIN | EPOLLRDHUP : 0u) | (now.write ? EPOLLOUT : 0u);
    event.data.ptr = owner;
    const int op = !watching ? EPOLL_CTL_DEL : watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    // Fails only when the kernel is out of memory or of watches for the set.
    if (::epoll_ctl(epoll_, op, fd, &event) == 0)
        return true;
    qWarning("Socket watch: epoll_ctl on descriptor %d: %s", fd, std::strerror(errno));
    return false;
}

void TSocketWatch::Collect()
{
    epoll_event events[kMaxReady];
    int n;
    do {
        n = ::epoll_wait(epoll_, events, kMaxReady, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return;
    // On the stack: a handler may run a nested event loop, and with it
    // another wake-up, before this one's list has been worked through.
    TReady ready[kMaxReady];
    for (int i = 0; i < n; ++i) {
        const uint32_t e = events[i].events;
        const bool failed = e & (EPOLLERR | EPOLLHUP);
        ready[i] = {events[i].data.ptr, failed || (e & (EPOLLIN | EPOLLRDHUP)), failed || (e & EPOLLOUT)};
    }
    onReady_(std::span<const TReady>(ready, static_cast<size_t>(n)));
}

} // namespace platform
