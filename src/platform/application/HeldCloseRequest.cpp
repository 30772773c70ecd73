#include "platform/application/HeldCloseRequest.h"

#include "platform/placement/X11Window.h"

#include <QCloseEvent>
#include <QCoreApplication>

namespace platform {

HeldCloseRequest::HeldCloseRequest(QWidget* window, const bool& programCloses)
    : window_(window), programCloses_(programCloses)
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
    // The window system's: on Wayland the compositor's request comes as a
    // close of the window, like the program's own (a shutdown), which goes
    // ahead.
    if (watched == window_ && event->type() == QEvent::Close && !programCloses_) {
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
