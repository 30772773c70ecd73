#pragma once
// The most a relay's resident memory and its spool on disk reach during a
// case: sampled from a case's pump loop, at most every few milliseconds, so
// reading /proc does not slow the load it watches.

#include "FanOut.h"
#include "PeerProcess.h"

#include <algorithm>
#include <cstdint>

class PeakWatch {
public:
    // `relay` null (the direct stream): nothing to watch, every figure 0.
    explicit PeakWatch(const PeerProcess* relay)
        : relay_(relay), residentAtStart_(relay ? relay->ResidentBytes() : 0), peakResident_(residentAtStart_)
    {
    }

    void Sample()
    {
        const double now = NowSeconds();
        if (!relay_ || now < nextAt_)
            return;
        nextAt_ = now + kIntervalSeconds;
        peakResident_ = std::max(peakResident_, relay_->ResidentBytes());
        peakSpool_ = std::max(peakSpool_, relay_->SpoolBytes());
    }

    double MemoryGrowthBytes() const
    {
        return static_cast<double>(peakResident_) - static_cast<double>(residentAtStart_);
    }
    double PeakSpoolBytes() const { return static_cast<double>(peakSpool_); }

private:
    static constexpr double kIntervalSeconds = 0.01;

    const PeerProcess* relay_;
    uint64_t residentAtStart_;
    uint64_t peakResident_;
    uint64_t peakSpool_ = 0;
    double nextAt_ = 0;  // when the next sample is due
};
