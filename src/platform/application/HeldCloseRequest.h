#pragma once
// A close request the window system makes of a window while an error
// report is open before it, held until the report is answered. Without it
// the request would be lost on X11 (Qt drops it: the window is blocked by
// the modal box) and carried out under the box on Wayland; held, it is the
// same on both, and the operator reads the report before the window goes.

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace platform {

class HeldCloseRequest : public QObject, public QAbstractNativeEventFilter {
public:
    // Holds requests for `window` from now until destroyed; a close the
    // program asks for itself while `programCloses` answers true goes ahead.
    HeldCloseRequest(QWidget* window, const bool& programCloses);
    ~HeldCloseRequest() override;
    HeldCloseRequest(const HeldCloseRequest&) = delete;
    HeldCloseRequest& operator=(const HeldCloseRequest&) = delete;

    bool Requested() const { return requested_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    QPointer<QWidget> window_;
    const bool& programCloses_;
    bool requested_ = false;
};

} // namespace platform
