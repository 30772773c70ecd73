#pragma once
// The version block the build puts into the executable, in an ELF section of
// its own, and that the version look-ups read back.
//
// Layout (integers little-endian, no padding or alignment):
//   offset 0  4 bytes  magic "TVXV"
//   offset 4  u16      length of the whole block, this header included
//   offset 6  entries, back to back, up to the block's length:
//             u16      path length P
//             u16      value length V
//             P bytes  path, e.g. "\VarFileInfo\Translation" (no NUL)
//             V bytes  value, exactly as stored (a text keeps its NUL)
// A value's length is what a query reports: bytes for binary values,
// characters (8-bit, so bytes too) for texts.

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string_view>

namespace platform {

inline constexpr std::string_view kVersionSectionName = ".talvex_version";
inline constexpr std::string_view kVersionBlockMagic = "TVXV";
inline constexpr std::size_t kVersionHeaderSize = 6;
inline constexpr std::size_t kVersionEntryHeaderSize = 4;
inline constexpr std::size_t kVersionBlockMaxSize = 0xFFFF;

struct VersionEntry {
    std::string_view path;
    std::string_view value;
};

constexpr std::size_t VersionBlockSize(std::span<const VersionEntry> entries)
{
    std::size_t size = kVersionHeaderSize;
    for (const VersionEntry& e : entries)
        size += kVersionEntryHeaderSize + e.path.size() + e.value.size();
    // Every length is 16 bits wide; a block that cannot be described is
    // refused (at compile time, when the block is a constant).
    if (size > kVersionBlockMaxSize)
        throw std::length_error("version block too large");
    return size;
}

// Writes the block of entries to out, which holds VersionBlockSize(entries) bytes.
constexpr void WriteVersionBlock(std::span<const VersionEntry> entries, unsigned char* out)
{
    auto put16 = [&out](std::size_t v) {
        *out++ = static_cast<unsigned char>(v & 0xFF);
        *out++ = static_cast<unsigned char>(v >> 8);
    };
    auto putBytes = [&out](std::string_view s) {
        for (char c : s)
            *out++ = static_cast<unsigned char>(c);
    };
    putBytes(kVersionBlockMagic);
    put16(VersionBlockSize(entries));
    for (const VersionEntry& e : entries) {
        put16(e.path.size());
        put16(e.value.size());
        putBytes(e.path);
        putBytes(e.value);
    }
}

} // namespace platform
