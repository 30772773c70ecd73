#include "GetFileVersion.h"

#include "platform/version/VersionInfo.h"

#include <cstdio>
#include <vector>

using platform::DWORD;
using platform::UINT;

namespace {

// A 16-bit little-endian word of the translation table, read whole.
unsigned Word(const unsigned char* at)
{
    // The low byte comes first: bytes 0x34 then 0x12 give 0x1234.
    return at[0] | unsigned(at[1]) << 8;
}

} // namespace

QByteArray RemoveZeroDots(const QByteArray& Text)
{
    // QByteArray::replace scans once from the left and resumes after each
    // match, which is exactly the removal wanted.
    return QByteArray(Text).replace("0.", "");
}

QByteArray FileVersionText(const QByteArray& FileName)
{
    QByteArray text = "0.0.0.0";
    DWORD handle = 0;
    const DWORD size = platform::GetFileVersionInfoSizeA(FileName.constData(), &handle);
    // One byte beyond the reported size, so a size of zero still gives a buffer with valid data.
    std::vector<unsigned char> buffer(std::size_t(size) + 1);
    if (platform::GetFileVersionInfoA(FileName.constData(), 0, size, buffer.data())) {
        const void* value = nullptr;
        UINT length = 0;
        char key[9] = "";
        if (platform::VerQueryValueA(buffer.data(), "\\VarFileInfo\\Translation", &value, &length)
            && length > 3) {
            const auto* translation = static_cast<const unsigned char*>(value);
            // The language and the code page as four hex digits each fill the nine-byte key,
            // terminator included.
            std::snprintf(key, sizeof key, "%04X%04X", Word(translation), Word(translation + 2));
        }
        const QByteArray path = QByteArray("\\StringFileInfo\\") + key + "\\FileVersion";
        if (platform::VerQueryValueA(buffer.data(), path.constData(), &value, &length)
            && length >= 2)
            text = QByteArray(static_cast<const char*>(value),
                              qstrnlen(static_cast<const char*>(value), length));
    }
    return text;
}

void GetFileVersion(const QByteArray& FileName, QByteArray& Version)
{
    Version = RemoveZeroDots(FileVersionText(FileName));
}
