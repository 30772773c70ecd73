#pragma once
// The window's buttons. A disabled button ignores clicks.

#include <QPushButton>
#include <QToolButton>

namespace platform {

// A push button that takes focus by Tab and by click.
class TBitBtn : public QPushButton {
public:
    using QPushButton::QPushButton;
    bool Enabled() const { return isEnabled(); }
    void SetEnabled(bool enabled) { setEnabled(enabled); }
};

// A flat tool button that never takes the focus.
class TSpeedButton : public QToolButton {
public:
    explicit TSpeedButton(QWidget* parent) : QToolButton(parent) { setFocusPolicy(Qt::NoFocus); }
    bool Enabled() const { return isEnabled(); }
    void SetEnabled(bool enabled) { setEnabled(enabled); }
};

} // namespace platform
