#pragma once
// The byte stream the sender writes: each byte depends on its position, so a
// station that receives a byte lost, doubled or out of order sees a mismatch.
// The period is a prime near 1 MiB, so it lines up with no write size.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class Pattern {
public:
    static constexpr uint64_t kPeriod = 1048573;

    Pattern() : bytes_(kPeriod)
    {
        for (uint64_t i = 0; i < kPeriod; ++i)
            bytes_[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    }

    // The longest run of the stream from `position` that lies in one piece,
    // at most `count` bytes.
    const unsigned char* At(uint64_t position, size_t& count) const
    {
        const uint64_t offset = position % kPeriod;
        if (count > kPeriod - offset)
            count = static_cast<size_t>(kPeriod - offset);
        return bytes_.data() + offset;
    }

    // Whether data equals the stream from `position` on.
    bool Matches(uint64_t position, const unsigned char* data, size_t count) const
    {
        while (count > 0) {
            size_t run = count;
            const unsigned char* expected = At(position, run);
            if (std::memcmp(expected, data, run) != 0)
                return false;
            position += run;
            data += run;
            count -= run;
        }
        return true;
    }

private:
    std::vector<unsigned char> bytes_;
};
