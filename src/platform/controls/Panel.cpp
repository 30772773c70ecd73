/*
 * Keeps each widget's alignment as a dynamic Qt property and lays out aligned children from it.
 * SetAlign records the alignment and re-arranges the parent at once. ArrangeAligned walks the
 * parent's child widgets in five passes, each cutting its child's height or width off a shrinking
 * free rectangle. TPanel calls it on every resize with its contents rectangle.
 */
#include "platform/controls/Panel.h"

#include <QResizeEvent>

namespace platform {

namespace {
const char* const kAlignProperty = "talvexAlign";
}

void SetAlign(QWidget* control, TAlign align)
{
    control->setProperty(kAlignProperty, static_cast<int>(align));
    // A widget without a parent only has the property set; it is arranged once a parent lays it
    // out.
    if (control->parentWidget())
        ArrangeAligned(control->parentWidget(), control->parentWidget()->contentsRect());
}

TAlign Align(const QWidget* control)
{
    const QVariant value = control->property(kAlignProperty);
    // A widget never given an alignment reads as alNone, which no pass matches, so ArrangeAligned
    // leaves it where it is.
    return value.isValid() ? static_cast<TAlign>(value.toInt()) : TAlign::alNone;
}

void ArrangeAligned(QWidget* parent, const QRect& client)
{
    QRect free = client;
    for (TAlign pass : {TAlign::alTop, TAlign::alBottom, TAlign::alLeft, TAlign::alRight,
                        TAlign::alClient}) {
        // Within one pass, children are placed in children() order, so two top-aligned children
        // stack in that order.
        for (QObject* object : parent->children()) {
            auto* child = qobject_cast<QWidget*>(object);
            if (!child || child->isWindow() || Align(child) != pass)
                continue;
            const QSize size = child->size();
            QRect place;
            switch (pass) {
            case TAlign::alTop:
                place = QRect(free.left(), free.top(), free.width(), size.height());
                // For example, with free top 0 and a child 20 high, the child goes at y 0 and the
                // free area then starts at 20.
                free.setTop(free.top() + size.height());
                break;
            case TAlign::alBottom:
                // bottom() is inclusive: with free bottom 99 and height 10 the child starts at y
                // 90, and the free bottom becomes 89.
                place = QRect(free.left(), free.bottom() + 1 - size.height(), free.width(),
                              size.height());
                free.setBottom(free.bottom() - size.height());
                break;
            case TAlign::alLeft:
                place = QRect(free.left(), free.top(), size.width(), free.height());
                free.setLeft(free.left() + size.width());
                break;
            case TAlign::alRight:
                place = QRect(free.right() + 1 - size.width(), free.top(), size.width(),
                              free.height());
                free.setRight(free.right() - size.width());
                break;
            case TAlign::alClient:
                // Every client-aligned child gets this same rectangle.
                place = free;
                break;
            case TAlign::alNone:
                break;
            }
            // A window shrunk below its panels leaves the client child no room, never less.
            child->setGeometry(QRect(place.topLeft(), place.size().expandedTo(QSize(0, 0))));
        }
    }
}

TPanel::TPanel(QWidget* parent) : QFrame(parent)
{
    setFrameStyle(QFrame::Panel | QFrame::Raised);
    setLineWidth(1);
}

void TPanel::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    // contentsRect excludes the one-pixel bevel, so the children sit inside the frame line.
    ArrangeAligned(this, contentsRect());
}

} // namespace platform
