#pragma once
// The frame of a scroll area (list box, memo) at a fractional scale.
// Qt clips each widget to its device rectangle rounded to whole pixels, but
// the style strokes the frame's one-pixel lines from the unrounded origin:
// at 125 % or 150 % the top and left lines fall just outside the clip (and
// the others sometimes under the content). Drawn at 100 % and enlarged
// pixel for pixel, every line fills the device pixels of its own logical
// pixel, which lie inside the clip and outside the content.

#include <QAbstractScrollArea>
#include <functional>

class QPainter;

namespace platform {

// Whether a widget at this scale needs its frame drawn as below.
bool IsFractionalScale(qreal devicePixelRatio);

// Paints area's frame, with drawFrame (QFrame::drawFrame of the area), and
// the corner between its scroll bars, as the style does at 100 %, enlarged
// to the area's scale.
void PaintFrameAtUnitScale(QAbstractScrollArea& area, const std::function<void(QPainter&)>& drawFrame);

} // namespace platform
