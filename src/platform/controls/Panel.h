#pragma once
// Panels and the alignment rule that makes them follow their parent's size:
// top and bottom children take their height across the free area, left and
// right ones their width, and the client-aligned child takes what remains.

#include <QFrame>

namespace platform {

enum class TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

void SetAlign(QWidget* control, TAlign align);
TAlign Align(const QWidget* control);

// Places the aligned children of parent inside its client rectangle, in the
// order top, bottom, left, right, client; unaligned children stay put.
void ArrangeAligned(QWidget* parent, const QRect& client);

// A raised panel with a one-pixel bevel, arranging its aligned children.
class TPanel : public QFrame {
public:
    explicit TPanel(QWidget* parent);

protected:
    void resizeEvent(QResizeEvent* event) override;
};

} // namespace platform
