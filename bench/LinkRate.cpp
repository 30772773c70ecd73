/*
 * Measures the throughput of one TCP connection between two loopback addresses with no relay
 * between them. A single poll loop on one thread both sends and receives, and Descriptor closes
 * each socket when it goes out of scope. A wait of 30 s with no readiness aborts the measurement.
 */
#include "LinkRate.h"

#include "FanOut.h"
#include "Loopback.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kTimeoutMilliseconds = 30'000;

// Owns one descriptor, closes it on destruction, and cannot be copied.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { ::close(fd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// Both a timeout (poll returns 0) and a poll error (-1) end the measurement with the same stall
// message.
void AwaitEvent(pollfd* fds, int count)
{
    if (::poll(fds, static_cast<nfds_t>(count), kTimeoutMilliseconds) <= 0)
        throw std::runtime_error("link rate: the transfer stalled");
}

} // namespace

double TransferRate(const std::string& from, const std::string& to, uint64_t bytes)
{
    uint16_t port = 0;
    // `to` listens on a free port and `from` starts a nonblocking connect to it. The listener is
    // accepted only once poll reports it readable.
    const Descriptor listener(loopback::ListenOnFreePort(to, port));
    const Descriptor sender(loopback::StartConnect(from, to, port));
    pollfd accepting{listener.Get(), POLLIN, 0};
    AwaitEvent(&accepting, 1);
    const Descriptor receiver(::accept4(listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (receiver.Get() < 0)
        throw std::runtime_error(std::string("link rate: accept: ") + std::strerror(errno));

    // One buffer serves both directions, and what is sent is not checked, only counted.
    std::vector<char> buffer(256 * 1024);
    uint64_t sent = 0;
    uint64_t received = 0;
    const double start = NowSeconds();
    while (received < bytes) {
        // Once every byte is sent, the sender asks for no events, so the loop waits on the
        // receiver alone.
        pollfd fds[2] = {{receiver.Get(), POLLIN, 0}, {sender.Get(), sent < bytes ? short(POLLOUT) : short(0), 0}};
        AwaitEvent(fds, 2);
        if (fds[1].revents & POLLOUT) {
            const ssize_t n = ::send(sender.Get(), buffer.data(), std::min<uint64_t>(buffer.size(), bytes - sent),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<uint64_t>(n);
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::recv(receiver.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0)
                throw std::runtime_error("link rate: the stream ended early");
            if (n > 0)
                received += static_cast<uint64_t>(n);
        }
    }
    // The time runs from after the accept to the last byte read. For example, 100,000,000 bytes in
    // 0.8 s gives 125,000,000 bytes a second.
    return static_cast<double>(bytes) / (NowSeconds() - start);
}
