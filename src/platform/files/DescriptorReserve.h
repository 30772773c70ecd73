#pragma once
// Descriptors held back for a moment when the process has none to spare:
// while it holds them, they are not taken by anything else, and given up
// they let the code that needs one (the toolkit's X connection drawing a
// window, for one) find it even when everything else has run out.

#include <vector>

namespace platform {

class TDescriptorReserve {
public:
    explicit TDescriptorReserve(int count) : count_(count) {}
    ~TDescriptorReserve() { Release(); }
    TDescriptorReserve(const TDescriptorReserve&) = delete;
    TDescriptorReserve& operator=(const TDescriptorReserve&) = delete;

    // Takes descriptors again up to the count; whether all could be had.
    bool Fill();
    // Gives them all up.
    void Release();

private:
    int count_;               // how many it holds when full
    std::vector<int> held_;   // descriptors of /dev/null
};

} // namespace platform
