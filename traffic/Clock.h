#pragma once
// The one clock the load generators read: monotonic, in seconds.

#include <chrono>

inline double NowSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}
