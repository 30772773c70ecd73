#pragma once
// One sender and N stations on loopback, driven by one epoll loop. The
// sender writes the position-dependent Pattern stream; every station checks
// each byte it gets against it, and connections that must get nothing (the
// sender's own, unlisted ones) fail the run at their first byte. Any fault
// ends the run with an exception that says which connection and where.
//
// Against a relay all connections go to 127.0.0.1:port. Direct, the sender
// listens and writes the stream to each station itself: the fan-out limit
// with no relay between.

#include "Clock.h"
#include "Pattern.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct FanOutSetup {
    uint16_t port = 0;  // the relay's port; 0: direct
    int stations = 1;
    int unlisted = 0;   // connected, not listed: must receive nothing
};

class FanOut {
public:
    // Connects the stations and unlisted connections, then the sender, and
    // returns once every station is known to get what the sender sends: the
    // sender repeats a join byte until each station has one, then marks the
    // stream's start. (A client's connect can complete before the relay has
    // accepted it, when its listen queue is full.) Throws when that takes
    // longer than connectSeconds.
    FanOut(const FanOutSetup& setup, double connectSeconds);
    ~FanOut();
    FanOut(const FanOut&) = delete;
    FanOut& operator=(const FanOut&) = delete;

    int Stations() const { return static_cast<int>(stations_.size()); }
    uint64_t Received(int station) const;
    uint64_t Goal() const { return goal_; }

    // A station that does not read holds back no one: the sender's window
    // follows the slowest station that reads.
    void SetReading(int station, bool reading);
    // A station that reads at most `bytesPerSecond` (0: never), a read every
    // 25 ms or so, like a workstation on a slow link. It paces nobody, and
    // the relay may drop it: what it got must still be an exact prefix.
    void SetReadRate(int station, double bytesPerSecond);
    bool Dropped(int station) const;
    // Fixes a station's receive buffer (no autotuning), so that what the
    // kernel holds for it while it does not read is known.
    void LimitReceiveBuffer(int station, int bytes);

    // Lets the sender write `bytes` more of the stream, in writes of at most
    // writeSize, never more than `window` ahead of the slowest reading station.
    void Extend(uint64_t bytes);
    void SetWriteLimits(size_t writeSize, uint64_t window);
    // The stream ends with what the sender has written so far.
    void EndStream();

    // Runs the loop until done() or `seconds` have passed; returns done().
    bool PumpUntil(const std::function<bool()>& done, double seconds);

    // Whether every station (every reading one) has the whole stream so far.
    bool AllHave() const;
    bool ReadingHave() const;

    // Sends `count` messages of `size` bytes at `rate` a second and returns the
    // latency of every delivery in microseconds, from just before the send
    // to the station's read of the message's last byte.
    std::vector<double> MeasureLatency(int count, size_t size, double rate);

private:
    struct Endpoint;

    void Connect(const FanOutSetup& setup, double seconds);
    void AcceptDirect(int listener, double seconds);
    void Join(double seconds);
    void SendToAll(char byte);
    void Watch(Endpoint& endpoint, bool in, bool out);
    void Turn(double timeoutSeconds);
    // Reads once, at most maxBytes; returns the count (0: nothing now).
    size_t OnReadable(Endpoint& endpoint, size_t maxBytes);
    void ReadPaced();
    void WriteWhatMayGo();
    uint64_t WriteLimit() const;

    Pattern pattern_;
    int epoll_ = -1;
    std::vector<std::unique_ptr<Endpoint>> outputs_;   // the sender's sockets (one, or one a station)
    std::vector<std::unique_ptr<Endpoint>> stations_;
    std::vector<std::unique_ptr<Endpoint>> unlisted_;
    uint64_t goal_ = 0;        // bytes of the stream the sender may write
    size_t writeSize_ = 64 * 1024;
    uint64_t window_ = 4 * 1024 * 1024;
    std::vector<unsigned char> readBuffer_;
    // Latency measurement: send time of each message, and where delivered.
    size_t messageSize_ = 0;
    std::vector<double> messageSentAt_;
    std::vector<double>* latencies_ = nullptr;
    bool paced_ = false;  // some station reads at a rate of its own
};
