// The input is an executable file. Each run looks its version block up as
// the file look-ups do, queries an exact-size copy of what it finds (so a
// read past the block is a heap overflow), then runs the caption routine on
// the same bytes written to a real file.

#include "GetFileVersion.h"
#include "platform/version/VersionInfo.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char* const Queries[] = {
    "\\VarFileInfo\\Translation",
    "\\StringFileInfo\\041904E3\\FileVersion",
    "\\StringFileInfo\\\\FileVersion",
};

// One file for the whole run, rewritten for every input.
class InputFile {
public:
    InputFile()
    {
        const char* dir = std::getenv("TMPDIR");
        path = std::string(dir ? dir : "/tmp") + "/fuzz_version_block.XXXXXX";
        const int fd = ::mkstemp(path.data());
        if (fd < 0) {
            std::perror("mkstemp");
            std::abort();
        }
        ::close(fd);
    }
    ~InputFile() { ::unlink(path.c_str()); }

    const char* Write(const std::uint8_t* data, std::size_t size) const
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size))
            std::abort();
        ::close(fd);
        return path.c_str();
    }

private:
    std::string path;
};

void QueryCopyOf(std::span<const unsigned char> block)
{
    if (block.empty())
        return;
    const std::vector<unsigned char> copy(block.begin(), block.end());
    for (const char* query : Queries) {
        const void* value = nullptr;
        platform::UINT length = 0;
        if (!platform::VerQueryValueA(copy.data(), query, &value, &length))
            continue;
        const auto* first = static_cast<const unsigned char*>(value);
        if (first < copy.data() || first + length > copy.data() + copy.size())
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const InputFile file;
    QueryCopyOf(platform::VersionBlockInImage({data, size}));
    QByteArray version;
    GetFileVersion(file.Write(data, size), version);
    return 0;
}
