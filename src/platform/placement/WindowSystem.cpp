/*
 * Answers, through Qt's screen list, whether the client positions its own windows and whether a
 * rectangle touches any screen. It also fits a rectangle into the available area of the screen
 * that rectangle overlaps most.
 */
#include "platform/placement/WindowSystem.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>

namespace platform {

namespace {

QRect AvailableAreaFor(const QRect& outer)
{
    const QScreen* best = QGuiApplication::primaryScreen();
    qint64 bestArea = 0;
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect common = screen->availableGeometry().intersected(outer);
        // qint64 keeps the product from overflowing; an empty intersection gives 0, so a rectangle
        // on no screen keeps the primary screen.
        const qint64 area = qint64(common.width()) * common.height();
        if (area > bestArea) {
            best = screen;
            bestArea = area;
        }
    }
    return best ? best->availableGeometry() : outer;
}

} // namespace

bool ClientPlacesWindows()
{
    return !QGuiApplication::platformName().startsWith("wayland");
}

bool OnSomeScreen(const QRect& outer)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    return std::any_of(screens.begin(), screens.end(),
                       [&](const QScreen* screen) { return screen->geometry().intersects(outer); });
}

QRect FitIntoAvailableArea(const QRect& outer)
{
    const QRect area = AvailableAreaFor(outer);
    const QSize size = outer.size().boundedTo(area.size());
    if (!ClientPlacesWindows())
        return QRect(outer.topLeft(), size);
    // size is bounded by the area, so the upper bound never falls below the lower: a 500-wide
    // window in a 1920-wide area at x 0 may start anywhere from 0 to 1420.
    const int left = std::clamp(outer.left(), area.left(), area.left() + area.width() - size.width());
    const int top = std::clamp(outer.top(), area.top(), area.top() + area.height() - size.height());
    return QRect(QPoint(left, top), size);
}

} // namespace platform
