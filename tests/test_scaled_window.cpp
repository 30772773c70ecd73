// The main window at a fractional scale (125 %, Xft.dpi 120; the scale is
// set for this test's process by CMake): every side of each list's and of
// the log's frame is drawn, as at 100 %.

#include "WindowFixture.h"

#include <QImage>

class TestScaledWindow : public QObject {
    Q_OBJECT
    WindowFixture fixture;

private slots:
    void init() { fixture.Reset(); }
    void framesShowOnEverySide_data();
    void framesShowOnEverySide();
};

void TestScaledWindow::framesShowOnEverySide_data()
{
    QTest::addColumn<QString>("control");
    for (const char* name : {"RemoteHostMemo", "DstList", "MessageMemo"})
        QTest::newRow(name) << QString(name);
}

void TestScaledWindow::framesShowOnEverySide()
{
    QFETCH(QString, control);
    TfmServer& form = fixture.OpenWindow();
    const qreal scale = form.devicePixelRatioF();
    QVERIFY2(scale > 1 && scale < 2, "run with QT_SCALE_FACTOR=1.25");
    const QImage image = form.grab().toImage();
    auto* widget = form.findChild<QWidget*>(control);
    QVERIFY(widget);
    const QRect r(widget->mapTo(&form, QPoint()), widget->size());

    // From three device pixels outside each side to three inside its
    // empty content, at three quarters along it (clear of the log's
    // lines): some pixel has neither the colour outside nor the one inside.
    struct Side {
        const char* name;
        QPointF outside;
        QPoint step;
    };
    const qreal along = 0.75;
    const Side sides[] = {
        {"left", {r.left() * scale - 3, (r.top() + r.height() * along) * scale}, {1, 0}},
        {"right", {(r.right() + 1) * scale + 2, (r.top() + r.height() * along) * scale}, {-1, 0}},
        {"top", {(r.left() + r.width() * along) * scale, r.top() * scale - 3}, {0, 1}},
        {"bottom", {(r.left() + r.width() * along) * scale, (r.bottom() + 1) * scale + 2}, {0, -1}},
    };
    const int frameAndInside = qCeil(2 * scale) + 6;
    for (const Side& side : sides) {
        const QPoint start = side.outside.toPoint();
        const QRgb outside = image.pixel(start);
        const QRgb inside = image.pixel(start + side.step * frameAndInside);
        bool border = false;
        for (int i = 1; i < frameAndInside; ++i) {
            const QRgb c = image.pixel(start + side.step * i);
            border = border || (c != outside && c != inside);
        }
        QVERIFY2(border, side.name);
    }
}

QTEST_MAIN(TestScaledWindow)
#include "test_scaled_window.moc"
