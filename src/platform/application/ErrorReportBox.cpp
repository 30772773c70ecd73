#include "platform/application/ErrorReportBox.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace platform {

namespace {

// X11 taskbars list each window that does not ask to be left out, and some
// (icewm, as it comes) list dialogs too. Asked before the window is mapped,
// where Qt adds its own states to those already set.
void LeaveOutOfTaskbars(const QWidget& window)
{
    // Only windows of the xcb platform are X11 windows; the offscreen one
    // may answer for an X connection it does not have.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (QGuiApplication::platformName() != "xcb" || !x11 || !x11->connection())
        return;
    xcb_connection_t* connection = x11->connection();
    const auto atom = [connection](const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return found;
    };
    const xcb_atom_t skipTaskbar = atom("_NET_WM_STATE_SKIP_TASKBAR");
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, xcb_window_t(window.winId()), atom("_NET_WM_STATE"),
                        XCB_ATOM_ATOM, 32, 1, &skipTaskbar);
}

} // namespace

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
    if (owner)
        owner->winId();
}

void TErrorReportBox::showEvent(QShowEvent* event)
{
    // The box has its size only from here on, before it is mapped.
    QMessageBox::showEvent(event);
    CentreOnOwner();
    LeaveOutOfTaskbars(*this);
}

void TErrorReportBox::CentreOnOwner()
{
    const QWidget* owner = parentWidget();
    if (!owner)
        return;
    // The box's frame is not known before it is mapped: its client area is
    // placed, centred on the owner's, and kept on the screen with a frame
    // like the owner's.
    const QSize frame = owner->frameGeometry().size() - owner->size();
    QPoint place = owner->geometry().center() - QPoint(width() / 2, height() / 2);
    if (const QScreen* screen = owner->screen()) {
        // A box larger than the room keeps its top left corner in it.
        const QRect room = screen->availableGeometry();
        place.setX(std::max(room.left(), std::min(place.x(), room.right() + 1 - width() - frame.width())));
        place.setY(std::max(room.top(), std::min(place.y(), room.bottom() + 1 - height() - frame.height())));
    }
    move(place);
}

bool IsBeingMapped(const QWidget& window)
{
    const QWindow* handle = window.windowHandle();
    return handle && window.isVisible() && !window.isMinimized() && !handle->isExposed();
}

} // namespace platform
