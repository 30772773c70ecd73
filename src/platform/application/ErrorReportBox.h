#pragma once
// The default error report's box: a dialog of its owner window (transient
// for it on X11, its child on Wayland, so it stays above it and has no
// taskbar entry of its own), centred on it, also while it moves.

#include <QMessageBox>

namespace platform {

class TErrorReportBox : public QMessageBox {
public:
    // Without an owner, the box is centred on the screen.
    TErrorReportBox(const QByteArray& title, const QByteArray& message, QWidget* owner);

protected:
    void done(int result) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CentreOnOwner();

    bool onScreen_ = false;  // the box has been on the screen
};

// Shown, not minimised, and not on the screen yet: a window manager or
// compositor is still to place and frame it.
bool IsBeingMapped(const QWidget& window);

} // namespace platform
