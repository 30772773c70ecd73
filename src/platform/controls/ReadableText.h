#pragma once
// Text colours that stay readable whatever the palette: the contrast of two
// colours as the web's accessibility guidelines measure it, and a dimmed
// text colour made from the palette's own text and base colours.

#include <QColor>
#include <QPalette>

namespace platform {

// From 1 (the same luminance) to 21 (black on white).
double ContrastRatio(const QColor& first, const QColor& second);

// What dimmed text needs against its background to be read with ease.
inline constexpr double kReadableContrast = 4.5;

// The palette's text moved towards its base as far as it stays readable
// there: dimmer than the text, never below kReadableContrast (unless the
// text itself is).
QColor DimmedText(const QPalette& palette);

} // namespace platform
