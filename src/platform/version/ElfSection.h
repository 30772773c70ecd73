#pragma once
// Finding a named section in an ELF image held in memory.

#include <span>
#include <string_view>

namespace platform {

// The contents of the first section called name in an ELF32 or ELF64 image
// of the host's byte order. Empty when the image is no such ELF file, has no
// section of that name, or when any header on the way points outside the
// image: nothing outside image is ever read.
std::span<const unsigned char> FindElfSection(std::span<const unsigned char> image,
                                              std::string_view name);

} // namespace platform
