#include "EventNetwork.h"

#include "Clock.h"
#include "Loopback.h"
#include "TaggedStreams.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kTags = TaggedStreams::kTags;
// Before the traffic, a joiner (unlisted, so the relay takes from it)
// repeats the join byte until every station has one, then sends the start
// mark; what follows at a station is traffic.
constexpr unsigned char kJoinByte = 'J';
constexpr unsigned char kStartByte = 'S';
constexpr double kJoinIntervalSeconds = 0.002;
constexpr double kConnectSeconds = 30;
constexpr useconds_t kConnectSpacingMicroseconds = 2000;
// A read takes at most this much, so that one loop serving thirty stations
// during a sync reads each soon, as thirty hosts would.
constexpr size_t kReadBytes = 64 * 1024;
// A sync goes out in pieces of this size, each once the one before is sent.
constexpr size_t kSyncPieceBytes = 256 * 1024;
constexpr int kMaxUnlistedEntries = 3;
// The loop wakes at least this often to send what is due.
constexpr double kMaxWaitSeconds = 0.005;

struct Entry {
    uint64_t end;   // its stream position after its last byte
    double sentAt;  // just before its send
    bool measured;
};

// What one tag's sender has written: a station's, or an unlisted client's
// (each tag of those held by one client at a time).
struct TagStream {
    uint64_t written = 0;  // bytes of the stream handed to the connection
    std::vector<Entry> entries;
    bool held = false;     // an unlisted client sends with it now
};

enum class Role { Station, Unlisted, Joiner };

struct Client {
    Role role = Role::Station;
    int tag = -1;                  // whose bytes it sends
    int fd = -1;
    std::string name;              // its address, for fault reports
    std::vector<unsigned char> output; // handed over, not yet taken by the socket
    size_t outputSent = 0;
    double nextEntryAt = 0;
    int entriesLeft = 0;           // an unlisted client's, before it leaves
    bool leaving = false;          // its writing side shut: the relay's close ends it
    uint64_t syncNext = 0;         // the sync's next stream position to hand over
    uint64_t syncEnd = 0;
    bool reading = true;
    bool measured = true;
    bool joined = false;
    bool streaming = false;        // the start mark arrived
    std::array<uint64_t, kTags> got{};    // bytes of each tag's stream checked here
    std::array<size_t, kTags> nextEntry{}; // the first entry of each tag not yet whole here
    bool watchIn = false;
    bool watchOut = false;
    bool registered = false;
    ~Client()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

std::runtime_error Fault(const Client& who, const std::string& what)
{
    return std::runtime_error(who.name + ": " + what);
}

class EventRun {
public:
    explicit EventRun(const EventNetworkSetup& setup) : setup_(setup), rng_(setup.seed), buffer_(kReadBytes)
    {
        if (setup.stations < 2 || setup.stations >= kTags / 2)
            throw std::runtime_error("event network: 2 to 31 stations");
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0)
            throw std::runtime_error("epoll_create1 failed");
    }
    ~EventRun()
    {
        stations_.clear();
        unlisted_.clear();
        joiner_.reset();
        ::close(epoll_);
    }

    EventFigures Run()
    {
        ConnectStations();
        Join();
        start_ = NowSeconds();
        for (auto& station : stations_)
            station->nextEntryAt = start_ + NextInterval(setup_.entriesPerSecond);
        if (setup_.unlistedEverySeconds > 0)
            nextUnlistedAt_ = start_ + NextInterval(1 / setup_.unlistedEverySeconds);
        nextPauseAt_ = start_ + setup_.pauseAt;
        const double end = start_ + setup_.seconds;
        while (NowSeconds() < end)
            Turn(true);
        const double deadline = NowSeconds() + setup_.drainSeconds;
        while (!AllDelivered()) {
            if (NowSeconds() > deadline)
                throw std::runtime_error(Missing());
            Turn(false);
        }
        return figures_;
    }

private:
    double NextInterval(double ratePerSecond)
    {
        return std::exponential_distribution<double>(ratePerSecond)(rng_);
    }

    bool Measured(int station) const
    {
        return std::find(setup_.unmeasured.begin(), setup_.unmeasured.end(), station) == setup_.unmeasured.end();
    }

    void Watch(Client& client, bool in, bool out)
    {
        if (client.registered && client.watchIn == in && client.watchOut == out)
            return;
        epoll_event event{};
        event.events = (in ? EPOLLIN | EPOLLRDHUP : 0u) | (out ? EPOLLOUT : 0u);
        event.data.ptr = &client;
        if (::epoll_ctl(epoll_, client.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, client.fd, &event) != 0)
            throw Fault(client, std::string("epoll_ctl: ") + std::strerror(errno));
        client.registered = true;
        client.watchIn = in;
        client.watchOut = out;
    }

    std::unique_ptr<Client> Connect(Role role, const std::string& address)
    {
        auto client = std::make_unique<Client>();
        client->role = role;
        client->name = address;
        client->fd = loopback::StartConnect(address, loopback::kServerAddress, setup_.port);
        // Each entry leaves at once: held until the relay acknowledged the
        // one before, an entry soon after another would wait on the
        // client's side, and the latency would not be the relay's.
        const int on = 1;
        ::setsockopt(client->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return client;
    }

    void ConnectStations()
    {
        for (int i = 0; i < setup_.stations; ++i) {
            stations_.push_back(Connect(Role::Station, loopback::StationAddress(i)));
            Client& station = *stations_.back();
            station.tag = i;
            station.measured = Measured(i);
            Watch(station, true, false);
            // Spaced as stations come up, not in one burst: a relay with a
            // short listen queue (ncat's holds 10) would have the kernel
            // answer with SYN cookies, and a station that only reads would
            // stay connected on its side without ever being accepted.
            ::usleep(kConnectSpacingMicroseconds);
        }
    }

    void Join()
    {
        joiner_ = Connect(Role::Joiner, loopback::kSenderAddress);
        Watch(*joiner_, true, false);
        const double deadline = NowSeconds() + kConnectSeconds;
        const auto all = [this](bool Client::*flag) {
            return std::all_of(stations_.begin(), stations_.end(), [flag](const auto& s) { return (*s).*flag; });
        };
        while (!all(&Client::joined)) {
            if (NowSeconds() > deadline) {
                const auto joined = std::count_if(stations_.begin(), stations_.end(), [](const auto& s) { return s->joined; });
                throw std::runtime_error("only " + std::to_string(joined) + " of " + std::to_string(stations_.size()) +
                                         " stations were taken by the relay within 30 s");
            }
            Hand(*joiner_, &kJoinByte, 1);
            const double next = NowSeconds() + kJoinIntervalSeconds;
            while (!all(&Client::joined) && NowSeconds() < next)
                Wait(next - NowSeconds());
        }
        Hand(*joiner_, &kStartByte, 1);
        while (!all(&Client::streaming)) {
            if (NowSeconds() > deadline)
                throw std::runtime_error("the start mark did not reach every station within 30 s");
            Wait(kMaxWaitSeconds);
        }
        joiner_.reset();
    }

    // Appends bytes to what `client` sends and sends what its socket takes.
    void Hand(Client& client, const unsigned char* data, size_t count)
    {
        client.output.insert(client.output.end(), data, data + count);
        Write(client);
    }

    void Write(Client& client)
    {
        for (;;) {
            while (client.outputSent < client.output.size()) {
                const ssize_t n = ::send(client.fd, client.output.data() + client.outputSent,
                                         client.output.size() - client.outputSent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && errno == EAGAIN) {
                    Watch(client, client.watchIn, true);
                    return;
                }
                if (n < 0)
                    throw Fault(client, std::string("send: ") + std::strerror(errno));
                client.outputSent += static_cast<size_t>(n);
            }
            client.output.clear();
            client.outputSent = 0;
            if (client.syncNext == client.syncEnd)
                break;
            size_t count = static_cast<size_t>(std::min<uint64_t>(kSyncPieceBytes, client.syncEnd - client.syncNext));
            const unsigned char* piece = streams_.At(client.tag, client.syncNext, count);
            client.output.assign(piece, piece + count);
            client.syncNext += count;
        }
        Watch(client, client.watchIn, false);
        if (client.role == Role::Unlisted && client.entriesLeft == 0 && !client.leaving) {
            // Leaves in order: what it sent reaches the relay before the end.
            ::shutdown(client.fd, SHUT_WR);
            client.leaving = true;
        }
    }

    void SendEntry(Client& client, bool measured)
    {
        TagStream& tag = tags_[static_cast<size_t>(client.tag)];
        const size_t size = std::uniform_int_distribution<size_t>(setup_.minEntryBytes, setup_.maxEntryBytes)(rng_);
        const double now = NowSeconds();
        tag.entries.push_back({tag.written + size, now, measured});
        for (size_t done = 0; done < size;) {
            size_t count = size - done;
            const unsigned char* bytes = streams_.At(client.tag, tag.written + done, count);
            client.output.insert(client.output.end(), bytes, bytes + count);
            done += count;
        }
        tag.written += size;
        ++figures_.entries;
        Write(client);
    }

    void StartSync(Client& station)
    {
        TagStream& tag = tags_[static_cast<size_t>(station.tag)];
        station.syncNext = tag.written;
        station.syncEnd = tag.written + setup_.syncBytes;
        tag.entries.push_back({station.syncEnd, NowSeconds(), false});
        tag.written = station.syncEnd;
        ++figures_.entries;
        Write(station);
    }

    // One read; checks what came.
    void Read(Client& client)
    {
        const ssize_t n = ::recv(client.fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0) {
            if (client.leaving)
                return Left(client);
            throw Fault(client, n == 0 ? "closed by the relay" : std::string("recv: ") + std::strerror(errno));
        }
        if (client.role == Role::Unlisted && !setup_.toListedOnly)
            return; // a relay that sends to everyone
        if (client.role != Role::Station)
            throw Fault(client, "received " + std::to_string(n) + " bytes it must not get");
        Check(client, buffer_.data(), static_cast<size_t>(n));
    }

    void Check(Client& station, const unsigned char* data, size_t count)
    {
        const double now = NowSeconds();
        while (count > 0 && !station.streaming) {
            if (*data != kJoinByte && *data != kStartByte)
                throw Fault(station, "byte " + std::to_string(*data) + " before the start mark");
            station.joined = true;
            station.streaming = *data == kStartByte;
            ++data;
            --count;
        }
        while (count > 0) {
            const int tag = TaggedStreams::TagOf(*data);
            const TagStream& stream = tags_[static_cast<size_t>(tag)];
            uint64_t& got = station.got[static_cast<size_t>(tag)];
            if (tag == station.tag)
                throw Fault(station, "got its own bytes back");
            if (got >= stream.written)
                throw Fault(station, "more bytes of sender " + std::to_string(tag) + " than it sent (" +
                                         std::to_string(stream.written) + ")");
            const size_t run = static_cast<size_t>(std::min<uint64_t>(count, stream.written - got));
            const size_t same = streams_.Matching(tag, got, data, run);
            if (same == 0)
                throw Fault(station, "wrong byte at position " + std::to_string(got) + " of sender " +
                                         std::to_string(tag) + " (lost, doubled, reordered or damaged)");
            got += same;
            data += same;
            count -= same;
            size_t& next = station.nextEntry[static_cast<size_t>(tag)];
            for (; next < stream.entries.size() && stream.entries[next].end <= got; ++next) {
                const Entry& entry = stream.entries[next];
                ++figures_.deliveries;
                if (entry.measured && station.measured)
                    figures_.latencyMicroseconds.push_back((now - entry.sentAt) * 1e6);
            }
        }
    }

    // Whether every station holds all of `tag`'s stream but its own.
    bool Delivered(int tag) const
    {
        const uint64_t written = tags_[static_cast<size_t>(tag)].written;
        return std::all_of(stations_.begin(), stations_.end(), [&](const auto& s) {
            return s->tag == tag || s->got[static_cast<size_t>(tag)] == written;
        });
    }

    bool AllDelivered() const
    {
        if (!unlisted_.empty())
            return false;
        for (int tag = 0; tag < kTags; ++tag)
            if (!Delivered(tag))
                return false;
        return std::all_of(stations_.begin(), stations_.end(),
                           [](const auto& s) { return s->output.empty() && s->syncNext == s->syncEnd; });
    }

    std::string Missing() const
    {
        for (const auto& station : stations_)
            for (int tag = 0; tag < kTags; ++tag)
                if (tag != station->tag && station->got[static_cast<size_t>(tag)] != tags_[static_cast<size_t>(tag)].written)
                    return station->name + ": " + std::to_string(station->got[static_cast<size_t>(tag)]) + " of " +
                           std::to_string(tags_[static_cast<size_t>(tag)].written) + " bytes of sender " +
                           std::to_string(tag) + " after " + std::to_string(static_cast<int>(setup_.drainSeconds)) +
                           " s";
        return "unlisted clients or sends still open after " + std::to_string(static_cast<int>(setup_.drainSeconds)) +
               " s";
    }

    // A tag no client holds whose bytes every station has: a new client's
    // bytes under it cannot mix with an earlier one's. -1: none.
    int FreeUnlistedTag() const
    {
        for (int tag = setup_.stations; tag < kTags; ++tag)
            if (!tags_[static_cast<size_t>(tag)].held && Delivered(tag))
                return tag;
        return -1;
    }

    void ArriveUnlisted(double now)
    {
        nextUnlistedAt_ = now + NextInterval(1 / setup_.unlistedEverySeconds);
        const int tag = FreeUnlistedTag();
        if (tag < 0)
            return;
        unlisted_.push_back(Connect(Role::Unlisted, loopback::UnlistedAddress(figures_.unlistedClients++ % 60000)));
        Client& client = *unlisted_.back();
        client.tag = tag;
        client.entriesLeft = std::uniform_int_distribution<int>(1, kMaxUnlistedEntries)(rng_);
        client.nextEntryAt = now;
        tags_[static_cast<size_t>(tag)].held = true;
        Watch(client, true, false);
    }

    void Left(Client& client)
    {
        tags_[static_cast<size_t>(client.tag)].held = false;
        unlisted_.remove_if([&](const auto& c) { return c.get() == &client; });
    }

    void SetPause(double now)
    {
        Client& station = *stations_[static_cast<size_t>(setup_.pausing)];
        station.reading = !station.reading;
        Watch(station, station.reading, station.watchOut);
        if (!station.reading)
            nextPauseAt_ = now + setup_.pauseSeconds;
        else
            nextPauseAt_ = setup_.pauseEverySeconds > 0 ? nextPauseAt_ - setup_.pauseSeconds + setup_.pauseEverySeconds
                                                       : 1e300;
    }

    // Whatever is due now. While `traffic` lasts: entries, the sync, a
    // pause, a new unlisted client; afterwards only what ends: the entries
    // of unlisted clients already there, a pause under way.
    void SendDue(double now, bool traffic)
    {
        if (traffic) {
            for (auto& station : stations_) {
                if (now < station->nextEntryAt)
                    continue;
                station->nextEntryAt = now + NextInterval(setup_.entriesPerSecond);
                if (station->syncNext == station->syncEnd)
                    SendEntry(*station, station->measured);
            }
            if (setup_.syncing >= 0 && !syncStarted_ && now >= start_ + setup_.syncAt) {
                syncStarted_ = true;
                StartSync(*stations_[static_cast<size_t>(setup_.syncing)]);
            }
            if (setup_.unlistedEverySeconds > 0 && now >= nextUnlistedAt_)
                ArriveUnlisted(now);
        }
        for (auto& client : unlisted_)
            if (client->entriesLeft > 0 && now >= client->nextEntryAt) {
                client->nextEntryAt = now + NextInterval(setup_.entriesPerSecond);
                --client->entriesLeft;
                SendEntry(*client, false);
            }
        if (setup_.pausing >= 0 && now >= nextPauseAt_ &&
            (traffic || !stations_[static_cast<size_t>(setup_.pausing)]->reading))
            SetPause(now);
    }

    void Wait(double seconds)
    {
        epoll_event events[256];
        timespec timeout{};
        timeout.tv_nsec = static_cast<long>(std::clamp(seconds, 0.0, kMaxWaitSeconds) * 1e9);
        const int n = ::epoll_pwait2(epoll_, events, 256, &timeout, nullptr);
        for (int i = 0; i < n; ++i) {
            // Read last: an unlisted client's read may find the relay's
            // close and free it.
            Client& client = *static_cast<Client*>(events[i].data.ptr);
            if (events[i].events & EPOLLOUT)
                Write(client);
            if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                Read(client);
        }
    }

    // One pass of the loop: waits for the sockets until the next send is due.
    void Turn(bool traffic)
    {
        double wake = NowSeconds() + kMaxWaitSeconds;
        if (traffic)
            for (const auto& station : stations_)
                wake = std::min(wake, station->nextEntryAt);
        for (const auto& client : unlisted_)
            if (client->entriesLeft > 0)
                wake = std::min(wake, client->nextEntryAt);
        Wait(wake - NowSeconds());
        SendDue(NowSeconds(), traffic);
    }

    EventNetworkSetup setup_;
    std::mt19937 rng_;
    TaggedStreams streams_;
    std::array<TagStream, kTags> tags_{};
    std::vector<std::unique_ptr<Client>> stations_; // station i sends with tag i
    std::list<std::unique_ptr<Client>> unlisted_;
    std::unique_ptr<Client> joiner_;
    std::vector<unsigned char> buffer_;
    int epoll_ = -1;
    double start_ = 0;
    double nextUnlistedAt_ = 0;
    double nextPauseAt_ = 0;
    bool syncStarted_ = false;
    EventFigures figures_;
};

} // namespace

EventFigures RunEventNetwork(const EventNetworkSetup& setup)
{
    return EventRun(setup).Run();
}
