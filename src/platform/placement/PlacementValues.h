#pragma once
// The text forms of the values a window's placement is stored as. The store
// is a file that anyone may edit or damage, so each number is read with its
// range checked before anything is computed from it: a value is taken only
// when no sum later made with it can come near the limits of int.

#include <QRect>
#include <QString>
#include <optional>

namespace platform {

// No window or control on any screen is wider or taller; a larger stored
// length is a damaged value.
constexpr int kMaxStoredExtent = 16384;
// Beyond any desktop (X11 itself stops at 32767), and far enough from the
// limits of int that no sum made with a stored position overflows.
constexpr int kMaxStoredCoordinate = 1 << 20;

// A whole decimal number that fits an int, blanks around it allowed.
std::optional<int> ParseStoredInt(const QString& text);

// A length in pixels, 0 to kMaxStoredExtent.
std::optional<int> ParseStoredLength(const QString& text);

// "left,top,right,bottom", right and bottom just outside the rectangle:
// each coordinate within kMaxStoredCoordinate of 0, and the width and height
// 1 to kMaxStoredExtent.
std::optional<QRect> ParseStoredRect(const QString& text);

// The text ParseStoredRect reads back as rect.
QString StoredRectText(const QRect& rect);

// "width,height", each 0 to kMaxStoredExtent.
std::optional<QSize> ParseStoredSize(const QString& text);

// The text ParseStoredSize reads back as size.
QString StoredSizeText(const QSize& size);

} // namespace platform
