// The default error report as an operator meets it under a window manager
// on X11: a dialog of the main window (transient for it, so it stays on top
// of it and has no taskbar entry of its own), centred on it, even when it
// comes from the creation handler, before the window was on the screen.

#include "ProgramUnderTest.h"
#include "XSession.h"

#include <QtTest>

#include <memory>

class ErrorReportTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        x = std::make_unique<XSession>(XSession::WindowManager::Openbox);
        QVERIFY2(x->Ok(), "Xvfb with openbox did not start");
    }

    void boxFromTheCreationHandlerIsADialogCentredOnTheWindow()
    {
        ProgramUnderTest program;
        QProcess holder;
        QVERIFY(ProgramUnderTest::HoldPort(holder));
        QVERIFY(program.Start("xcb", x->display));
        const QList<QByteArray> windows = x->Windows(program.Pid(), 2);
        QCOMPARE(windows.size(), 2);
        const bool firstIsBox = !x->TransientFor(windows[0]).isEmpty();
        const QByteArray box = windows[firstIsBox ? 0 : 1];
        const QByteArray window = windows[firstIsBox ? 1 : 0];
        QCOMPARE(x->TransientFor(box), window);
        QVERIFY(x->Property(box, "_NET_WM_WINDOW_TYPE").contains("_NET_WM_WINDOW_TYPE_DIALOG"));
        // Both framed by openbox alike: their client areas' centres.
        const QPoint offCentre = x->Client(box).center() - x->Client(window).center();
        QVERIFY2(qAbs(offCentre.x()) <= 2 && qAbs(offCentre.y()) <= 2,
                 qPrintable(QString("box %1,%2 off the window's centre").arg(offCentre.x()).arg(offCentre.y())));

        x->Keys(box, {"Return"});
        QVERIFY(ProgramUnderTest::WaitFor([&] { return x->Windows(program.Pid(), 1, 0).size() == 1; }, 10000));
        holder.kill();
        holder.waitForFinished();
        QVERIFY(x->RequestClose(window));
        QCOMPARE(program.WaitExit(), 0);
    }

private:
    std::unique_ptr<XSession> x;
};

QTEST_GUILESS_MAIN(ErrorReportTest)
#include "test_error_report.moc"
