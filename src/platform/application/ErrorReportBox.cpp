#include "platform/application/ErrorReportBox.h"

#include "platform/application/OwedFrame.h"
#include "platform/placement/X11Window.h"

#include <QScreen>
#include <QWindow>

#include <algorithm>

namespace platform {

TErrorReportBox::TErrorReportBox(const QByteArray& title, const QByteArray& message, QWidget* owner)
    : QMessageBox(QMessageBox::Critical, QString::fromLocal8Bit(title), QString::fromLocal8Bit(message),
                  QMessageBox::Ok, owner,
                  // A title and a close button: no minimise or maximise
                  // button where the decoration would offer them.
                  Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                      Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName("ErrorReport");
    // A window not shown yet has no native window to be the box's owner.
    if (owner) {
        owner->winId();
        owner->installEventFilter(this);
    }
}

bool TErrorReportBox::eventFilter(QObject* watched, QEvent* event)
{
    // A window manager may frame the box at the place asked for its client
    // area (i3): once it is on the screen, where the manager has put it, it
    // is centred once more.
    if (watched == windowHandle() && event->type() == QEvent::Expose && windowHandle()->isExposed()) {
        watched->removeEventFilter(this);
        onScreen_ = true;
        CentreOnOwner();
    }
    // A window manager may still be placing the window when the box comes
    // (KWin maps it first and moves it then): the box keeps to its centre.
    if (watched == parentWidget() && isVisible() && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
        CentreOnOwner();
    return QMessageBox::eventFilter(watched, event);
}

void TErrorReportBox::showEvent(QShowEvent* event)
{
    // The box has its size only from here on, before it is mapped.
    QMessageBox::showEvent(event);
    CentreOnOwner();
    windowHandle()->installEventFilter(this);
    LeaveOutOfTaskbars(*this);
}

void TErrorReportBox::done(int result)
{
    HideOnceNoFrameIsOwed(*this);
    QMessageBox::done(result);
}

void TErrorReportBox::CentreOnOwner()
{
    const QWidget* owner = parentWidget();
    if (!owner)
        return;
    // The box's frame is not known before it is mapped: its client area is
    // placed, centred on the owner's, and kept on the screen with a frame
    // like the owner's. On X11 the owner's client area starts where the
    // server has it (Qt may not have heard yet where the window manager put
    // it) and is as large as Qt has it (the server's lags behind a resize
    // asked for, and the owner hears of none when it comes as asked).
    const QSize frame = owner->frameGeometry().size() - owner->size();
    const QRect ownerArea(ClientOriginOnScreen(*owner).value_or(owner->geometry().topLeft()), owner->size());
    QPoint place = ownerArea.center() - QPoint(width() / 2, height() / 2);
    if (const QScreen* screen = owner->screen()) {
        // A box larger than the room keeps its top left corner in it.
        const QRect room = screen->availableGeometry();
        place.setX(std::max(room.left(), std::min(place.x(), room.right() + 1 - width() - frame.width())));
        place.setY(std::max(room.top(), std::min(place.y(), room.bottom() + 1 - height() - frame.height())));
    }
    // On the screen, the X server is asked: Qt's idea of where the box is
    // may be one the window manager has since left (i3).
    if (!onScreen_ || !MoveClientArea(*this, place))
        move(place);
}

bool IsBeingMapped(const QWidget& window)
{
    const QWindow* handle = window.windowHandle();
    return handle && window.isVisible() && !window.isMinimized() && !handle->isExposed();
}

} // namespace platform
