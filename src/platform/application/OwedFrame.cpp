/*
 * Hides the window at once, unless the platform is Wayland and the window handle is exposed. In
 * that case a local event loop runs until the filter sees the update request it asked for, or an
 * Expose that leaves the handle unexposed, or the timer runs out. Each of these calls HideNow,
 * which hides the window and quits the loop.
 */
#include "platform/application/OwedFrame.h"

#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace platform {

namespace {

constexpr int kLongestWaitMs = 500;

class HideOnUpdateRequest : public QObject {
public:
    HideOnUpdateRequest(QWidget& window, QEventLoop& loop) : window_(window), loop_(loop) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const bool taken = event->type() == QEvent::UpdateRequest;
        // Off the screen (the plugin's own wait for the frame ran out): no
        // frame is coming soon either.
        if (taken || (event->type() == QEvent::Expose && !static_cast<QWindow*>(watched)->isExposed()))
            HideNow();
        // Swallowing the update request keeps the widget from painting, and so from asking for a
        // new frame, before the hide.
        return taken;
    }

    void HideNow()
    {
        window_.hide();
        loop_.quit();
    }

private:
    QWidget& window_;
    QEventLoop& loop_;
};

} // namespace

void HideOnceNoFrameIsOwed(QWidget& window)
{
    QWindow* handle = window.windowHandle();
    if (!QGuiApplication::platformName().startsWith("wayland") || !handle || !handle->isExposed()) {
        window.hide();
        return;
    }
    QEventLoop loop;
    HideOnUpdateRequest hider(window, loop);
    handle->installEventFilter(&hider);
    QTimer::singleShot(kLongestWaitMs, &loop, [&hider] { hider.HideNow(); });
    handle->requestUpdate();
    // Clicks and keys reach no widget while the loop waits.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    handle->removeEventFilter(&hider);
}

} // namespace platform
