#pragma once
// The bytes of many senders in one relayed stream: a byte's top six bits say
// whose it is, its low two bits follow that sender's own sequence. However a
// relay cuts and interleaves what the senders wrote, a receiver splits what
// it gets back into each sender's stream and checks every byte by its
// position there: a byte lost, doubled, reordered or damaged shows as a
// mismatch within a few bytes.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class TaggedStreams {
public:
    static constexpr int kTags = 64;

    TaggedStreams() : bytes_(kTags * kPeriod)
    {
        for (uint32_t tag = 0; tag < kTags; ++tag)
            for (uint32_t i = 0; i < kPeriod; ++i) {
                uint32_t h = (i + 1) * 2654435761u ^ tag * 0x9E3779B9u;
                h ^= h >> 15;
                h *= 0x85EBCA6Bu;
                h ^= h >> 13;
                bytes_[tag * kPeriod + i] = static_cast<unsigned char>(tag << 2 | (h & 3));
            }
    }

    static int TagOf(unsigned char byte) { return byte >> 2; }

    // The longest run of `tag`'s stream from `position` that lies in one
    // piece, at most `count` bytes.
    const unsigned char* At(int tag, uint64_t position, size_t& count) const
    {
        const uint64_t offset = position % kPeriod;
        if (count > kPeriod - offset)
            count = static_cast<size_t>(kPeriod - offset);
        return bytes_.data() + static_cast<size_t>(tag) * kPeriod + offset;
    }

    // How many of the first `count` bytes of `data` follow `tag`'s stream
    // from `position` on.
    size_t Matching(int tag, uint64_t position, const unsigned char* data, size_t count) const
    {
        size_t matched = 0;
        while (matched < count) {
            size_t run = count - matched;
            const unsigned char* expected = At(tag, position + matched, run);
            const size_t same = CommonPrefix(expected, data + matched, run);
            matched += same;
            if (same < run)
                break;
        }
        return matched;
    }

private:
    // A prime: the period lines up with no entry or write size.
    static constexpr uint32_t kPeriod = 65521;

    // Compared a word at a time: a sync of many MiB is checked at every
    // station while the relay under measurement shares the machine.
    static size_t CommonPrefix(const unsigned char* a, const unsigned char* b, size_t count)
    {
        static_assert(std::endian::native == std::endian::little);
        size_t i = 0;
        for (; i + 8 <= count; i += 8) {
            uint64_t x, y;
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y)
                return i + static_cast<size_t>(std::countr_zero(x ^ y) / 8);
        }
        while (i < count && a[i] == b[i])
            ++i;
        return i;
    }

    std::vector<unsigned char> bytes_; // kPeriod bytes of each tag's stream, tag after tag
};
