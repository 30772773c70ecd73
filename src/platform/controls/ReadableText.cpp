#include "ReadableText.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

double Linear(double channel)
{
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double Luminance(const QColor& color)
{
    const QColor rgb = color.toRgb();
    return 0.2126 * Linear(rgb.redF()) + 0.7152 * Linear(rgb.greenF()) + 0.0722 * Linear(rgb.blueF());
}

QColor Mix(const QColor& from, const QColor& to, double share)
{
    const auto channel = [share](int a, int b) { return int(std::lround(a + (b - a) * share)); };
    const QColor a = from.toRgb();
    const QColor b = to.toRgb();
    return QColor(channel(a.red(), b.red()), channel(a.green(), b.green()), channel(a.blue(), b.blue()));
}

} // namespace

double ContrastRatio(const QColor& first, const QColor& second)
{
    const double a = Luminance(first);
    const double b = Luminance(second);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor DimmedText(const QPalette& palette)
{
    const QColor text = palette.color(QPalette::Active, QPalette::Text);
    const QColor base = palette.color(QPalette::Active, QPalette::Base);
    // Halfway at most, so dimmed stays tellable from the background even
    // where the text has contrast to spare; in steps fine enough that the
    // last readable one is close to the bound.
    QColor dimmed = text;
    for (int step = 1; step <= 50; ++step) {
        const QColor next = Mix(text, base, step / 100.0);
        if (ContrastRatio(next, base) < kReadableContrast)
            break;
        dimmed = next;
    }
    return dimmed;
}

} // namespace platform
