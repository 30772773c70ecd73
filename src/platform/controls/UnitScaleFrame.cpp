#include "platform/controls/UnitScaleFrame.h"

#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOption>

#include <cmath>

namespace platform {

bool IsFractionalScale(qreal devicePixelRatio)
{
    return devicePixelRatio != std::floor(devicePixelRatio);
}

void PaintFrameAtUnitScale(QAbstractScrollArea& area, const std::function<void(QPainter&)>& drawFrame)
{
    QImage frame(area.size(), QImage::Format_ARGB32_Premultiplied);
    frame.fill(Qt::transparent);
    {
        QPainter painter(&frame);
        // Qt paints this corner with the frame; its scroll bars sit in
        // containers whose places give it.
        const QWidget* vertical = area.verticalScrollBar()->parentWidget();
        const QWidget* horizontal = area.horizontalScrollBar()->parentWidget();
        if (vertical->isVisible() && horizontal->isVisible()) {
            QStyleOption option;
            option.initFrom(&area);
            option.rect = QRect(vertical->x(), horizontal->y(), vertical->width(), horizontal->height());
            area.style()->drawPrimitive(QStyle::PE_PanelScrollAreaCorner, &option, &painter, &area);
        }
        drawFrame(painter);
    }
    // Not smoothed: each logical pixel becomes the device pixels it covers.
    QPainter(&area).drawImage(QPoint(0, 0), frame);
}

} // namespace platform
