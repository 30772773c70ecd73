/*
 * Drives a loopback fan-out test through a single epoll instance. Connect opens station and
 * unlisted sockets on a paced schedule, then either connects one sender to the relay or, when
 * direct, accepts one output per station. Join repeats join bytes until every station has seen
 * one, then sends the start mark. After that, Extend raises goal_, WriteWhatMayGo writes up to
 * WriteLimit, and Turn hands ready sockets to OnReadable, which checks each byte against pattern_
 * and records latencies while MeasureLatency has latencies_ set. Epoll data holds raw Endpoint
 * pointers, so each endpoint must outlive its registration.
 */
#include "FanOut.h"

#include "Loopback.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Only Station endpoints may receive data: OnReadable throws on any byte that reaches an Output or
// Silent one.
enum class Role { Output, Station, Silent };

// Sent before the stream: repeated until every station has one, then the
// start mark; the stream follows.
constexpr char kJoinByte = 'J';
constexpr char kStartByte = 'S';
// Between two connects, so that a burst does not overflow the relay's
// listen queue faster than any relay could accept. Kept on a schedule, not
// slept after each connect: sleeps overshoot (5,000 sleeps of 200 µs took
// 1.37 s), and the overshoot would be counted as the relay's time.
constexpr int64_t kConnectIntervalNanoseconds = 200'000;
// While joining, the join byte is resent every 2 ms to all outputs.
constexpr double kJoinIntervalSeconds = 0.002;
// A station with a read rate reads this often, and never saves up more
// than a few reads' worth when the loop was late.
constexpr double kPacedReadSeconds = 0.025;
// Caps the budget after a late loop. At 1 MB/s, a read 0.5 s late gets 1e6 × 0.1 = 100,000 bytes,
// not 500,000.
constexpr double kPacedSavingSeconds = 0.1;

std::runtime_error Fault(const std::string& who, const std::string& what)
{
    return std::runtime_error(who + ": " + what);
}

} // namespace

// Owns its socket and closes it on destruction, which also removes it from epoll.
struct FanOut::Endpoint {
    int fd = -1;
    Role role = Role::Silent;
    std::string name;         // its address, for fault reports
    uint64_t count = 0;       // bytes sent (output) or received and checked (station)
    bool reading = true;
    double readRate = -1;     // bytes a second; < 0: reads whatever comes
    double readAt = 0;        // time of its last paced read
    bool dropped = false;     // a paced station the relay closed
    bool joined = false;      // a join byte arrived
    bool streaming = false;   // the start mark arrived: what follows is the stream
    // These three fields mirror the current epoll registration, so Watch can skip epoll_ctl calls
    // that would change nothing.
    bool watchIn = false;
    bool watchOut = false;
    bool registered = false;
    ~Endpoint()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Connecting and joining share one connectSeconds budget. If connecting used it all up, Join
// throws on its first check.
FanOut::FanOut(const FanOutSetup& setup, double connectSeconds) : readBuffer_(256 * 1024)
{
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0)
        throw std::runtime_error("epoll_create1 failed");
    const double start = NowSeconds();
    Connect(setup, connectSeconds);
    Join(connectSeconds - (NowSeconds() - start));
}

// The endpoints are closed before the epoll descriptor they are registered with.
FanOut::~FanOut()
{
    outputs_.clear();
    stations_.clear();
    unlisted_.clear();
    ::close(epoll_);
}

// Registers the socket with ADD the first time and MOD after that. EPOLLRDHUP rides with input, so
// a peer's close wakes the loop. Fails by throwing with the endpoint's name.
void FanOut::Watch(Endpoint& endpoint, bool in, bool out)
{
    if (endpoint.registered && endpoint.watchIn == in && endpoint.watchOut == out)
        return;
    epoll_event event{};
    event.events = (in ? EPOLLIN | EPOLLRDHUP : 0u) | (out ? EPOLLOUT : 0u);
    event.data.ptr = &endpoint;
    const int op = endpoint.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(epoll_, op, endpoint.fd, &event) != 0)
        throw Fault(endpoint.name, std::string("epoll_ctl: ") + std::strerror(errno));
    endpoint.registered = true;
    endpoint.watchIn = in;
    endpoint.watchOut = out;
}

// Port 0 means direct. The sender then listens on a free port of its own address, the stations
// connect there, and no relay is involved.
void FanOut::Connect(const FanOutSetup& setup, double seconds)
{
    const bool direct = setup.port == 0;
    uint16_t port = setup.port;
    int listener = -1;
    if (direct)
        listener = loopback::ListenOnFreePort(loopback::kSenderAddress, port);
    const std::string server = direct ? loopback::kSenderAddress : loopback::kServerAddress;

    // Stations and unlisted connections interleaved, as they would come in.
    std::vector<Endpoint*> pending;
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    // Moves an absolute deadline forward 200 µs per connect and sleeps until it, retrying when
    // interrupted. A late wake-up shortens the next wait instead of adding up. For example, 1,000
    // connects take about 0.2 s in all.
    const auto awaitTurn = [&next] {
        next.tv_nsec += kConnectIntervalNanoseconds;
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    };
    // Stations and unlisted sockets alternate while both remain. With 30 stations and 5 unlisted,
    // the first 5 rounds connect one of each, and the rest connect stations only.
    for (int i = 0; i < std::max(setup.stations, setup.unlisted); ++i) {
        if (i < setup.stations) {
            auto station = std::make_unique<Endpoint>();
            station->role = Role::Station;
            station->name = loopback::StationAddress(i);
            station->fd = loopback::StartConnect(station->name, server, port);
            pending.push_back(station.get());
            awaitTurn();
            stations_.push_back(std::move(station));
        }
        if (i < setup.unlisted) {
            auto silent = std::make_unique<Endpoint>();
            silent->name = loopback::UnlistedAddress(i);
            silent->fd = loopback::StartConnect(silent->name, server, port);
            pending.push_back(silent.get());
            awaitTurn();
            unlisted_.push_back(std::move(silent));
        }
    }
    const double deadline = NowSeconds() + seconds;
    // Waits until each socket is writable, which completes the nonblocking connect, and throws the
    // socket's own error if the connect failed. Each socket is then switched to input only:
    // stations follow their reading flag, and the others always read so that a stray byte fails
    // the run.
    auto awaitConnected = [&](std::vector<Endpoint*> waiting) {
        for (Endpoint* endpoint : waiting)
            Watch(*endpoint, false, true);
        size_t connected = 0;
        epoll_event events[256];
        while (connected < waiting.size()) {
            // Milliseconds are truncated, so less than 1 ms left counts as expired and throws.
            const int left = static_cast<int>((deadline - NowSeconds()) * 1000);
            if (left <= 0)
                throw std::runtime_error("connecting took longer than " + std::to_string(seconds) +
                                         " s (" + std::to_string(connected) + " of " +
                                         std::to_string(waiting.size()) + " connected)");
            const int n = ::epoll_wait(epoll_, events, 256, left);
            for (int i = 0; i < n; ++i) {
                Endpoint& endpoint = *static_cast<Endpoint*>(events[i].data.ptr);
                if (const int error = loopback::ConnectResult(endpoint.fd))
                    throw Fault(endpoint.name, std::string("connect: ") + std::strerror(error));
                Watch(endpoint, endpoint.role == Role::Station ? endpoint.reading : true, false);
                ++connected;
            }
        }
    };
    awaitConnected(pending);

    // In direct mode the accepted sockets are the outputs, so no separate sender connects.
    if (direct) {
        AcceptDirect(listener, deadline - NowSeconds());
        ::close(listener);
        return;
    }
    // The relay's sender connects last, after every station and unlisted socket, under the same
    // deadline.
    auto sender = std::make_unique<Endpoint>();
    sender->role = Role::Output;
    sender->name = std::string("sender ") + loopback::kSenderAddress;
    sender->fd = loopback::StartConnect(loopback::kSenderAddress, server, port);
    outputs_.push_back(std::move(sender));
    awaitConnected({outputs_.back().get()});
}

// Polls a nonblocking accept every 100 µs. Each accepted socket is matched to a station by its
// peer address and stored at that station's index, so outputs_[i] feeds stations_[i]. An unknown
// peer throws. Outputs are watched for input so that any byte sent back to the sender fails the
// run.
void FanOut::AcceptDirect(int listener, double seconds)
{
    // One output a station, in the stations' order.
    outputs_.resize(stations_.size());
    const double deadline = NowSeconds() + seconds;
    size_t accepted = 0;
    while (accepted < stations_.size()) {
        if (NowSeconds() > deadline)
            throw std::runtime_error("direct: accepting the stations timed out");
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            ::usleep(100);
            continue;
        }
        const std::string peer = loopback::PeerAddressOf(fd);
        const auto station = std::find_if(stations_.begin(), stations_.end(),
                                          [&](const auto& s) { return s->name == peer; });
        if (station == stations_.end()) {
            ::close(fd);
            throw std::runtime_error("direct: unexpected connection from " + peer);
        }
        auto output = std::make_unique<Endpoint>();
        output->role = Role::Output;
        output->name = "sender to " + peer;
        output->fd = fd;
        Watch(*output, true, false);
        outputs_[static_cast<size_t>(station - stations_.begin())] = std::move(output);
        ++accepted;
    }
}

// Any send that does not take the single byte throws, EAGAIN included.
void FanOut::SendToAll(char byte)
{
    for (auto& output : outputs_)
        if (::send(output->fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1)
            throw Fault(output->name, "could not send the join bytes");
}

// In each 2 ms round it sends a join byte to every output, then runs the loop until the round ends
// or every station has joined. OnReadable sets joined on the first join or start byte it sees. The
// start mark then gets whatever time is left, but at least 1 s, to reach every station.
void FanOut::Join(double seconds)
{
    const double deadline = NowSeconds() + seconds;
    const auto joined = [this] {
        return std::all_of(stations_.begin(), stations_.end(), [](const auto& s) { return s->joined; });
    };
    while (!joined()) {
        if (NowSeconds() > deadline) {
            const auto count = std::count_if(stations_.begin(), stations_.end(),
                                             [](const auto& s) { return s->joined; });
            throw std::runtime_error("only " + std::to_string(count) + " of " +
                                     std::to_string(stations_.size()) +
                                     " stations were accepted within the connect time");
        }
        SendToAll(kJoinByte);
        const double next = NowSeconds() + kJoinIntervalSeconds;
        while (!joined() && NowSeconds() < next)
            Turn(next - NowSeconds());
    }
    // goal_ is still 0 here, so no stream byte goes out until Extend is called.
    SendToAll(kStartByte);
    if (!PumpUntil([this] {
            return std::all_of(stations_.begin(), stations_.end(), [](const auto& s) { return s->streaming; });
        }, std::max(1.0, deadline - NowSeconds())))
        throw std::runtime_error("the start mark did not reach every station");
}

// Station indexes are 0-based and not range-checked.
uint64_t FanOut::Received(int station) const
{
    return stations_[static_cast<size_t>(station)]->count;
}

void FanOut::SetReading(int station, bool reading)
{
    Endpoint& endpoint = *stations_[static_cast<size_t>(station)];
    endpoint.reading = reading;
    Watch(endpoint, reading, false);
}

// Takes the station off epoll reading so that ReadPaced reads for it instead. It also clears
// reading, so the station no longer limits the window. readAt restarts its budget from now. A rate
// of 0 makes ReadPaced skip the station for good. paced_ switches Turn to calling ReadPaced and
// shortens PumpUntil's turns.
void FanOut::SetReadRate(int station, double bytesPerSecond)
{
    SetReading(station, false);
    Endpoint& endpoint = *stations_[static_cast<size_t>(station)];
    endpoint.readRate = bytesPerSecond;
    endpoint.readAt = NowSeconds();
    paced_ = true;
}

bool FanOut::Dropped(int station) const
{
    return stations_[static_cast<size_t>(station)]->dropped;
}

// For example, at 2e6 B/s and 40 ms since the last read, the budget is 80,000 bytes. The station
// reads until the budget is spent, nothing more is waiting, or it is dropped.
void FanOut::ReadPaced()
{
    const double now = NowSeconds();
    for (auto& station : stations_) {
        if (station->readRate <= 0 || station->dropped || now - station->readAt < kPacedReadSeconds)
            continue;
        // The budget is truncated to whole bytes. A station read less than 25 ms ago was already
        // skipped above.
        auto budget = static_cast<size_t>(station->readRate * std::min(now - station->readAt, kPacedSavingSeconds));
        station->readAt = now;
        while (budget > 0 && !station->dropped) {
            const size_t n = OnReadable(*station, budget);
            if (n == 0)
                break;
            budget -= n;
        }
    }
}

// Must be called before the station stops reading for the held amount to be the intended one. The
// value is passed unchanged to setsockopt.
void FanOut::LimitReceiveBuffer(int station, int bytes)
{
    const int fd = stations_[static_cast<size_t>(station)]->fd;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
        throw std::runtime_error(std::string("SO_RCVBUF: ") + std::strerror(errno));
}

// Writes at once, as far as WriteLimit allows. The rest goes out on later turns.
void FanOut::Extend(uint64_t bytes)
{
    goal_ += bytes;
    WriteWhatMayGo();
}

// Takes effect from the next write. Nothing is sent here.
void FanOut::SetWriteLimits(size_t writeSize, uint64_t window)
{
    writeSize_ = writeSize;
    window_ = window;
}

// In direct mode the outputs can be at different counts, and the largest one becomes the goal
// every station must reach.
void FanOut::EndStream()
{
    goal_ = 0;
    for (const auto& output : outputs_)
        goal_ = std::max(goal_, output->count);
}

// Counts every station, including those not reading and paced ones.
bool FanOut::AllHave() const
{
    return std::all_of(stations_.begin(), stations_.end(),
                       [this](const auto& s) { return s->count == goal_; });
}

// Paced stations count as not reading, since SetReadRate clears their flag.
bool FanOut::ReadingHave() const
{
    return std::all_of(stations_.begin(), stations_.end(),
                       [this](const auto& s) { return !s->reading || s->count == goal_; });
}

// For example, with goal 10 MiB, window 4 MiB and the slowest reading station at 1 MiB, the limit
// is min(10, 5) = 5 MiB. With no reading station, slowest stays at goal_ and the limit is goal_.
uint64_t FanOut::WriteLimit() const
{
    uint64_t slowest = goal_;
    for (const auto& station : stations_)
        if (station->reading)
            slowest = std::min(slowest, station->count);
    return std::min(goal_, slowest + window_);
}

// EINTR retries the send. EAGAIN stops this output and watches it for EPOLLOUT, so that Turn wakes
// when the buffer drains. Once the output is no longer blocked, that watch is dropped again. Input
// stays watched throughout.
void FanOut::WriteWhatMayGo()
{
    const uint64_t limit = WriteLimit();
    for (auto& output : outputs_) {
        bool blocked = false;
        while (output->count < limit) {
            // At may shorten count to the end of the pattern's period, so a single send never
            // crosses the wrap.
            size_t count = static_cast<size_t>(std::min<uint64_t>(writeSize_, limit - output->count));
            const unsigned char* data = pattern_.At(output->count, count);
            const ssize_t n = ::send(output->fd, data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    blocked = errno == EAGAIN;
                    if (blocked)
                        break;
                    continue;
                }
                throw Fault(output->name, std::string("send: ") + std::strerror(errno));
            }
            // Partial sends advance the count only by what the kernel took.
            output->count += static_cast<uint64_t>(n);
        }
        Watch(*output, true, blocked);
    }
}

// Called by Turn for readiness and by ReadPaced with its budget. Returning 0 means there is
// nothing to read now or the station was dropped.
size_t FanOut::OnReadable(Endpoint& endpoint, size_t maxBytes)
{
    if (endpoint.dropped)
        return 0;
    const ssize_t n = ::recv(endpoint.fd, readBuffer_.data(), std::min(maxBytes, readBuffer_.size()), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    // readRate starts at -1, so this applies only to stations given a rate by SetReadRate. For
    // them a close or an error is a drop the relay may make, not a fault.
    if (n <= 0 && endpoint.readRate >= 0) {
        // A paced station may be dropped; it is watched no more.
        endpoint.dropped = true;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, endpoint.fd, nullptr);
        return 0;
    }
    // For every other endpoint, an error or a close before the end throws.
    if (n < 0)
        throw Fault(endpoint.name, std::string("recv: ") + std::strerror(errno));
    if (n == 0)
        throw Fault(endpoint.name, "closed by the other end after " + std::to_string(endpoint.count) +
                                       " bytes");
    if (endpoint.role != Role::Station)
        throw Fault(endpoint.name, "received " + std::to_string(n) + " bytes it must not get");
    const unsigned char* data = readBuffer_.data();
    size_t size = static_cast<size_t>(n);
    // Control bytes come before the stream. Join bytes are skipped, the start byte switches to
    // streaming, and anything else throws. Bytes after the start byte in the same read are already
    // stream data.
    while (!endpoint.streaming && size > 0) {
        if (*data == kStartByte)
            endpoint.streaming = true;
        else if (*data != kJoinByte)
            throw Fault(endpoint.name, "byte " + std::to_string(*data) + " before the stream's start (" +
                                           std::to_string(size) + " bytes in the read)");
        endpoint.joined = true;
        ++data;
        --size;
    }
    const uint64_t before = endpoint.count;
    // A station must never hold more than the sender may write.
    if (before + size > goal_)
        throw Fault(endpoint.name, "received more than was sent (" + std::to_string(before + size) + " of " +
                                       std::to_string(goal_) + ")");
    // Checked from the station's own position, so a lost, doubled or reordered byte shifts the
    // comparison and fails.
    if (!pattern_.Matches(before, data, size))
        throw Fault(endpoint.name, "wrong bytes at stream position " + std::to_string(before) +
                                       " (lost, doubled or reordered)");
    endpoint.count += size;
    if (latencies_) {
        const double now = NowSeconds();
        // Records each message whose last byte arrived in this read. With size 100, before 250 and
        // a new count of 520, m runs from 2 to 4: messages ending at 300, 400 and 500.
        for (uint64_t m = before / messageSize_; m < endpoint.count / messageSize_; ++m)
            latencies_->push_back((now - messageSentAt_[m]) * 1e6);
    }
    // Includes any control bytes consumed, so a paced budget counts them too.
    return static_cast<size_t>(n);
}

// epoll_pwait2 takes a timespec, which allows timeouts under a millisecond, and negative timeouts
// are clamped to zero. Hang-up and error events also lead to a read, where OnReadable reports or
// drops the endpoint. Output-only wake-ups are handled by the WriteWhatMayGo call that ends every
// turn.
void FanOut::Turn(double timeoutSeconds)
{
    epoll_event events[256];
    timespec timeout{};
    const double clamped = std::max(0.0, timeoutSeconds);
    timeout.tv_sec = static_cast<time_t>(clamped);
    // For example, 0.0125 s becomes 0 s and 12,500,000 ns.
    timeout.tv_nsec = static_cast<long>((clamped - static_cast<double>(timeout.tv_sec)) * 1e9);
    const int n = ::epoll_pwait2(epoll_, events, 256, &timeout, nullptr);
    for (int i = 0; i < n; ++i) {
        Endpoint& endpoint = *static_cast<Endpoint*>(events[i].data.ptr);
        if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            OnReadable(endpoint, readBuffer_.size());
    }
    if (paced_)
        ReadPaced();
    WriteWhatMayGo();
}

// done() is checked before each turn. A turn waits at most 50 ms, or 12.5 ms when a station is
// paced, so that paced reads keep close to their 25 ms schedule.
bool FanOut::PumpUntil(const std::function<bool()>& done, double seconds)
{
    const double deadline = NowSeconds() + seconds;
    while (!done()) {
        const double left = deadline - NowSeconds();
        if (left <= 0)
            return false;
        Turn(std::min(left, paced_ ? kPacedReadSeconds / 2 : 0.05));
    }
    return true;
}

// Requires that every station already holds the whole stream and that goal_ is a whole number of
// messages. Messages are released at `rate` a second, with the loop turning in between. Then up to
// 10 s are allowed for every station, including non-reading ones, to catch up.
std::vector<double> FanOut::MeasureLatency(int count, size_t size, double rate)
{
    std::vector<double> latencies;
    latencies.reserve(static_cast<size_t>(count) * stations_.size());
    messageSize_ = size;
    // The stream so far must be complete, so message m ends at byte (m+1)*size.
    if (goal_ % size != 0 || !AllHave())
        throw std::runtime_error("latency: the stream must be delivered and whole messages long");
    // Messages are numbered from the start of the stream. With goal 1,000 and size 100, the first
    // new message is number 10 and ends at byte 1,100. The earlier slots of messageSentAt_ stay 0
    // and are never read.
    const uint64_t base = goal_ / size;
    messageSentAt_.assign(static_cast<size_t>(base + static_cast<uint64_t>(count)), 0);
    latencies_ = &latencies;
    const double start = NowSeconds();
    for (int m = 0; m < count; ++m) {
        const double due = start + m / rate;
        while (NowSeconds() < due)
            Turn(due - NowSeconds());
        // The time is taken before Extend sends, so the time spent writing is counted in the
        // latency.
        messageSentAt_[base + static_cast<uint64_t>(m)] = NowSeconds();
        Extend(size);
    }
    // latencies_ points at this local vector only until delivery completes or times out.
    const bool delivered = PumpUntil([this] { return AllHave(); }, 10);
    latencies_ = nullptr;
    if (!delivered)
        throw std::runtime_error("latency: messages not delivered within 10 s");
    return latencies;
}
