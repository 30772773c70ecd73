#pragma once
// Sizes and time limits the relay cases share.

#include <cstddef>
#include <cstdint>

namespace cases {

inline constexpr size_t kWriteBytes = 64 * 1024;
inline constexpr uint64_t kWindowBytes = 4 * 1024 * 1024;
inline constexpr double kConnectSeconds = 30;
inline constexpr double kDeliverSeconds = 20;
inline constexpr double kAsFastAsItCan = 1e12; // bytes a second
// A burst well within what the relay may keep for one station (1 GiB).
inline constexpr uint64_t kBurstBytes = 256 * 1024 * 1024;

} // namespace cases
