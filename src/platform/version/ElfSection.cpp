#include "platform/version/ElfSection.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <elf.h>

namespace platform {

namespace {

using Bytes = std::span<const unsigned char>;

// Headers are copied out with memcpy: the image need not be aligned, and the
// structs of <elf.h> match the file layout in the host's byte order.
constexpr unsigned char kHostByteOrder =
    std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

// The bytes [offset, offset + size) of image, or empty when they do not lie
// wholly inside it. Written so that no sum can overflow.
Bytes Slice(Bytes image, std::uint64_t offset, std::uint64_t size)
{
    if (offset > image.size() || size > image.size() - offset)
        return {};
    return image.subspan(offset, size);
}

template <class Header>
Header Read(Bytes at)
{
    Header h;
    std::memcpy(&h, at.data(), sizeof h);
    return h;
}

template <class Shdr>
Bytes Contents(Bytes image, const Shdr& section)
{
    // A NOBITS section occupies no bytes of the file, whatever its offset says.
    if (section.sh_type == SHT_NOBITS)
        return {};
    return Slice(image, section.sh_offset, section.sh_size);
}

// The NUL-terminated name at offset in the string table; empty when the
// offset or the missing NUL would take it outside the table.
std::string_view NameAt(Bytes names, std::uint64_t offset)
{
    if (offset >= names.size())
        return {};
    const Bytes rest = names.subspan(offset);
    const void* nul = std::memchr(rest.data(), 0, rest.size());
    if (!nul)
        return {};
    return {reinterpret_cast<const char*>(rest.data()),
            static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - rest.data())};
}

template <class Ehdr, class Shdr>
Bytes FindSection(Bytes image, std::string_view name)
{
    if (image.size() < sizeof(Ehdr))
        return {};
    const Ehdr elf = Read<Ehdr>(image);
    // Extended numbering (more than 0xff00 sections) is not followed: no
    // executable of ours comes near it.
    if (elf.e_shentsize < sizeof(Shdr) || elf.e_shstrndx >= elf.e_shnum
        || elf.e_shstrndx >= SHN_LORESERVE)
        return {};
    const Bytes table =
        Slice(image, elf.e_shoff, std::uint64_t(elf.e_shnum) * elf.e_shentsize);
    if (table.empty())
        return {};
    auto section = [&](unsigned index) {
        return Read<Shdr>(table.subspan(std::size_t(index) * elf.e_shentsize));
    };
    const Bytes names = Contents(image, section(elf.e_shstrndx));
    for (unsigned i = 0; i < elf.e_shnum; ++i) {
        const Shdr s = section(i);
        if (NameAt(names, s.sh_name) == name)
            return Contents(image, s);
    }
    return {};
}

} // namespace

std::span<const unsigned char> FindElfSection(std::span<const unsigned char> image,
                                              std::string_view name)
{
    // An empty name would match every section whose name is unreadable.
    if (name.empty() || image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0
        || image[EI_DATA] != kHostByteOrder)
        return {};
    switch (image[EI_CLASS]) {
    case ELFCLASS64:
        return FindSection<Elf64_Ehdr, Elf64_Shdr>(image, name);
    case ELFCLASS32:
        return FindSection<Elf32_Ehdr, Elf32_Shdr>(image, name);
    default:
        return {};
    }
}

} // namespace platform
