// Client-names file parsing on arbitrary bytes: no crash or overrun, entries
// never hold a line end or NUL, and saving then loading the list it yields
// gives that list back exactly.

#include "platform/files/Files.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray file(reinterpret_cast<const char*>(data), qsizetype(size));
    const QList<QByteArray> lines = platform::TextToLines(file);

    qsizetype taken = 0;
    for (const QByteArray& line : lines) {
        if (line.contains('\r') || line.contains('\n') || line.contains('\0'))
            std::abort();
        taken += line.size();
    }
    if (taken > file.size())
        std::abort();

    if (platform::TextToLines(platform::LinesToText(lines)) != lines)
        std::abort();
    return 0;
}
