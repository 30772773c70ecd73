/*
 * Parses and formats the comma-separated text a placement is stored as, checking each number's
 * range before any arithmetic is done on it. Every parser returns nullopt on malformed or
 * out-of-range input, and each writer produces the form its parser reads.
 */
#include "platform/placement/PlacementValues.h"

#include <QStringList>
#include <climits>

namespace platform {
namespace {

std::optional<int> ParseInRange(const QString& text, int min, int max)
{
    bool ok = false;
    // toInt fails on empty text, non-digits and int overflow, so all of these leave ok false;
    // trimming allows blanks around the number.
    const int number = text.trimmed().toInt(&ok);
    if (!ok || number < min || number > max)
        return std::nullopt;
    return number;
}

} // namespace

std::optional<int> ParseStoredInt(const QString& text)
{
    return ParseInRange(text, INT_MIN, INT_MAX);
}

std::optional<int> ParseStoredLength(const QString& text)
{
    return ParseInRange(text, 0, kMaxStoredExtent);
}

std::optional<QRect> ParseStoredRect(const QString& text)
{
    const QStringList parts = text.split(',');
    if (parts.size() != 4)
        return std::nullopt;
    int edges[4];
    for (int i = 0; i < 4; ++i) {
        // Bounding each coordinate by 2^20 keeps the subtractions below far from int limits: at
        // worst 1048576 - (-1048576) = 2097152.
        const std::optional<int> edge = ParseInRange(parts[i], -kMaxStoredCoordinate, kMaxStoredCoordinate);
        if (!edge)
            return std::nullopt;
        edges[i] = *edge;
    }
    // Right and bottom lie just outside the rectangle, so "10,20,110,70" gives width 100 and
    // height 50; a zero or negative extent is rejected.
    const int width = edges[2] - edges[0];
    const int height = edges[3] - edges[1];
    if (width < 1 || width > kMaxStoredExtent || height < 1 || height > kMaxStoredExtent)
        return std::nullopt;
    return QRect(edges[0], edges[1], width, height);
}

QString StoredRectText(const QRect& rect)
{
    return QString("%1,%2,%3,%4")
        .arg(rect.left())
        .arg(rect.top())
        .arg(rect.left() + rect.width())
        .arg(rect.top() + rect.height());
}

std::optional<QSize> ParseStoredSize(const QString& text)
{
    const QStringList parts = text.split(',');
    if (parts.size() != 2)
        return std::nullopt;
    const std::optional<int> width = ParseStoredLength(parts[0]);
    const std::optional<int> height = ParseStoredLength(parts[1]);
    if (!width || !height)
        return std::nullopt;
    return QSize(*width, *height);
}

QString StoredSizeText(const QSize& size)
{
    return QString("%1,%2").arg(size.width()).arg(size.height());
}

} // namespace platform
