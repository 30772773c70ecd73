/*
 * Tracks a window's outer rectangle and keeps the last one whose client plus frame fits strictly
 * inside the available area; Maximised falls back to it.
 */
#include "platform/NormalGeometry.h"

namespace platform {

void NormalGeometry::Start(const QRect& outer)
{
    latest_ = outer;
    settled_ = outer;
}

void NormalGeometry::Seen(const QRect& client, const QRect& outer, const QRect& available)
{
    latest_ = outer;
    // The frame estimate only grows, so a report with a smaller frame keeps the larger one.
    frame_ = frame_.expandedTo(outer.size() - client.size());
    const QSize framed = client.size() + frame_;
    if (framed.width() < available.width() && framed.height() < available.height())
        settled_ = outer;
}

void NormalGeometry::Maximised()
{
    latest_ = settled_;
}

} // namespace platform
