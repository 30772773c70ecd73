// The placement store's values on arbitrary text: no overflow or crash (the
// sanitizers watch every sum), nothing taken outside its range, and what is
// taken written back as the store writes it reads back the same.

#include "platform/placement/PlacementValues.h"

#include <cstdint>
#include <cstdlib>

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The store's file is read as UTF-8.
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));

    if (const std::optional<QRect> rect = ParseStoredRect(text)) {
        const auto within = [](int coordinate) {
            return coordinate >= -kMaxStoredCoordinate && coordinate <= kMaxStoredCoordinate;
        };
        if (!within(rect->left()) || !within(rect->top()) || !within(rect->left() + rect->width())
            || !within(rect->top() + rect->height()) || rect->width() < 1 || rect->width() > kMaxStoredExtent
            || rect->height() < 1 || rect->height() > kMaxStoredExtent)
            std::abort();
        if (ParseStoredRect(StoredRectText(*rect)) != rect)
            std::abort();
    }

    const std::optional<int> number = ParseStoredInt(text);
    if (number && ParseStoredInt(QString::number(*number)) != number)
        std::abort();

    const std::optional<int> length = ParseStoredLength(text);
    if (length && (*length < 0 || *length > kMaxStoredExtent || number != length))
        std::abort();

    if (const std::optional<QSize> frame = ParseStoredSize(text)) {
        if (frame->width() < 0 || frame->width() > kMaxStoredExtent || frame->height() < 0
            || frame->height() > kMaxStoredExtent || ParseStoredSize(StoredSizeText(*frame)) != frame)
            std::abort();
    }
    return 0;
}
