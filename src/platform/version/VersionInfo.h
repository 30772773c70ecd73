#pragma once
// The version look-ups: a file's version block is the block (VersionBlock.h)
// in its ".talvex_version" ELF section. Any other file has none.

#include <cstdint>
#include <span>

namespace platform {

using DWORD = std::uint32_t;
using UINT = unsigned;

// Size in bytes of the version block of the file at path; 0 when it has
// none. handle is set to 0 and means nothing.
DWORD GetFileVersionInfoSizeA(const char* path, DWORD* handle);

// Copies the version block of the file at path into buffer, at most size
// bytes. A block cut short by a small buffer is marked with the length that
// was copied, so that queries on it stay inside the buffer. Fails when the
// file has no block or size cannot hold a block's header.
bool GetFileVersionInfoA(const char* path, DWORD handle, DWORD size, void* buffer);

// Finds the value stored under subBlock (e.g. "\VarFileInfo\Translation")
// in a block filled by GetFileVersionInfoA: value points into the block and
// length is the value's stored length. Never reads outside the block's own
// length, even for a corrupt block. On failure value is null and length 0.
bool VerQueryValueA(const void* block, const char* subBlock, const void** value, UINT* length);

// The version block inside an executable image held in memory, bounded by
// its section; empty when there is none. The file look-ups use this.
std::span<const unsigned char> VersionBlockInImage(std::span<const unsigned char> image);

} // namespace platform
