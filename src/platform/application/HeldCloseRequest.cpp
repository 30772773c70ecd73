#include "platform/application/HeldCloseRequest.h"

#include "platform/placement/X11Window.h"

#include <QCloseEvent>
#include <QCoreApplication>

namespace platform {

HeldCloseRequest::HeldCloseRequest(QWidget* window) : window_(window)
{
    if (!window_)
        return;
    window_->installEventFilter(this);
    QCoreApplication::instance()->installNativeEventFilter(this);
}

HeldCloseRequest::~HeldCloseRequest()
{
    QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool HeldCloseRequest::eventFilter(QObject* watched, QEvent* event)
{
    // Only the window system's: the program's own close (a shutdown signal)
    // goes ahead.
    if (watched == window_ && event->type() == QEvent::Close && event->spontaneous()) {
        requested_ = true;
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

bool HeldCloseRequest::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (window_ && eventType == "xcb_generic_event_t" && IsCloseRequest(message, *window_))
        requested_ = true;
    return false;
}

} // namespace platform
