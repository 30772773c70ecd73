/*
 * latest_ follows every outer geometry seen, while settled_ keeps only those that fill neither the
 * available width nor height; Maximised rolls latest_ back to settled_.
 */
#include "platform/placement/NormalGeometry.h"

namespace platform {

void NormalGeometry::Start(const QRect& outer)
{
    latest_ = outer;
    settled_ = outer;
}

void NormalGeometry::Seen(const QRect& client, const QRect& outer, const QRect& available)
{
    latest_ = outer;
    frame_ = frame_.expandedTo(outer.size() - client.size());
    // The largest frame seen is tested, not this one, so a thinner maximised frame reported
    // mid-step still marks the step.
    if (!IsMaximiseStep(client.size() + frame_, available))
        settled_ = outer;
}

bool NormalGeometry::IsMaximiseStep(const QSize& frame, const QRect& available)
{
    return frame.width() >= available.width() || frame.height() >= available.height();
}

void NormalGeometry::Maximised()
{
    latest_ = settled_;
}

} // namespace platform
