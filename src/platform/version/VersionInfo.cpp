/*
 * Finds a version block in an executable's ELF section and answers lookups in it. A file is mapped
 * read-only and handed to VersionBlockInImage, which checks the section for the magic and for a
 * 16-bit little-endian length that covers the header and fits in the section. The size call
 * reports that length, and the copy call copies the block and rewrites its length to what fit.
 * VerQueryValueA then walks entries (path length, value length, path bytes, value bytes), bounded
 * only by that stored length.
 */
#include "platform/version/VersionInfo.h"

#include "platform/version/ElfSection.h"
#include "platform/version/VersionBlock.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

using Bytes = std::span<const unsigned char>;

// Little-endian: the bytes 0x34, 0x12 give 0x1234.
std::size_t Read16(const unsigned char* at)
{
    return std::size_t(at[0]) | std::size_t(at[1]) << 8;
}

// Callers here pass lengths bounded by one read with Read16, so two bytes hold them.
void Write16(unsigned char* at, std::size_t v)
{
    at[0] = static_cast<unsigned char>(v & 0xFF);
    at[1] = static_cast<unsigned char>(v >> 8);
}

bool HasMagic(const unsigned char* block)
{
    return std::memcmp(block, kVersionBlockMagic.data(), kVersionBlockMagic.size()) == 0;
}

// A regular file mapped read-only while this lives; no bytes for anything
// else (missing, a directory, empty, unreadable). Mapping spares reading a
// whole executable for the few bytes we look at.
class MappedFile {
public:
    explicit MappedFile(const char* path)
    {
        // O_NONBLOCK: opening a FIFO must not wait for a writer.
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return;
        struct stat st {};
        // Only non-empty regular files are mapped, and an empty file yields no bytes at all.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            void* mapped = ::mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (mapped != MAP_FAILED) {
                data = mapped;
                size = static_cast<std::size_t>(st.st_size);
            }
        }
        ::close(fd);
    }
    ~MappedFile()
    {
        if (data)
            ::munmap(data, size);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    Bytes bytes() const { return {static_cast<const unsigned char*>(data), size}; }

private:
    void* data = nullptr;
    std::size_t size = 0;
};

} // namespace

std::span<const unsigned char> VersionBlockInImage(std::span<const unsigned char> image)
{
    const Bytes section = FindElfSection(image, kVersionSectionName);
    // The size check comes first so that the magic and length reads stay inside the section.
    if (section.size() < kVersionHeaderSize || !HasMagic(section.data()))
        return {};
    const std::size_t length = Read16(section.data() + kVersionBlockMagic.size());
    // A length shorter than the header, or longer than the section, means no block.
    if (length < kVersionHeaderSize || length > section.size())
        return {};
    return section.first(length);
}

DWORD GetFileVersionInfoSizeA(const char* path, DWORD* handle)
{
    if (handle)
        *handle = 0;
    // With no path the result is 0, the same as for a file without a block.
    if (!path)
        return 0;
    const MappedFile file(path);
    return static_cast<DWORD>(VersionBlockInImage(file.bytes()).size());
}

bool GetFileVersionInfoA(const char* path, DWORD, DWORD size, void* buffer)
{
    // A size that can hold the header guarantees the length field is inside the copy when it is
    // rewritten.
    if (!path || !buffer || size < kVersionHeaderSize)
        return false;
    const MappedFile file(path);
    const Bytes block = VersionBlockInImage(file.bytes());
    if (block.empty())
        return false;
    // Example: a 300-byte block with size 100 copies 100 bytes and stores 100 as the length.
    const std::size_t copied = std::min<std::size_t>(size, block.size());
    auto* out = static_cast<unsigned char*>(buffer);
    std::memcpy(out, block.data(), copied);
    // Queries get no buffer size: the copy's own length must not exceed it.
    Write16(out + kVersionBlockMagic.size(), copied);
    return true;
}

bool VerQueryValueA(const void* block, const char* subBlock, const void** value, UINT* length)
{
    if (!value || !length)
        return false;
    *value = nullptr;
    *length = 0;
    if (!block || !subBlock)
        return false;
    const auto* base = static_cast<const unsigned char*>(block);
    if (!HasMagic(base))
        return false;
    const std::size_t end = Read16(base + kVersionBlockMagic.size());
    // Together with the length reads and bounds checks below, this keeps at within end, so end -
    // at never wraps.
    if (end < kVersionHeaderSize)
        return false;
    const std::string_view wanted(subBlock);
    std::size_t at = kVersionHeaderSize;
    while (end - at >= kVersionEntryHeaderSize) {
        const std::size_t pathLength = Read16(base + at);
        const std::size_t valueLength = Read16(base + at + 2);
        at += kVersionEntryHeaderSize;
        // An entry running past the block ends the walk: what follows it
        // cannot be trusted.
        if (pathLength > end - at || valueLength > end - at - pathLength)
            return false;
        const std::string_view path(reinterpret_cast<const char*>(base + at), pathLength);
        at += pathLength;
        // Paths must match byte for byte, and the first matching entry wins.
        if (path == wanted) {
            *value = base + at;
            *length = static_cast<UINT>(valueLength);
            return true;
        }
        at += valueLength;
    }
    return false;
}

} // namespace platform
