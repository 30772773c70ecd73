// The stored placement of the built program in a real X window framed by a
// real window manager (openbox): what is stored at a close is the outer
// frame, and the next run opens with that frame where it was.

#include "ProgramUnderTest.h"
#include "XSession.h"

#include <QSettings>
#include <QtTest>

#include <memory>

namespace {

// The designed window: its frame at 565,188 around a 348 x 342 client area.
const QPoint kDesignedFramePosition(565, 188);
const QSize kDesignedClientSize(348, 342);

struct Stored {
    QString normPos;
    QString panelHeight;
    bool operator==(const Stored&) const = default;
};

QString NormPosText(const QRect& r)
{
    return QString("%1,%2,%3,%4").arg(r.left()).arg(r.top()).arg(r.right() + 1).arg(r.bottom() + 1);
}

} // namespace

namespace QTest {
template <>
char* toString(const Stored& s)
{
    return qstrdup(QString("NormPos %1, MessagePanel_Height %2").arg(s.normPos, s.panelHeight).toUtf8());
}
} // namespace QTest

class PlacementTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        x = std::make_unique<XSession>(XSession::WindowManager::Openbox);
        QVERIFY2(x->Ok(), "Xvfb with openbox did not start");
    }
    void init() { program = std::make_unique<ProgramUnderTest>(); }
    void cleanup() { program.reset(); }

    void untouchedRunsKeepTheirPlacement()
    {
        QRect firstFrame;
        Stored firstStored;
        for (int run = 1; run <= 3; ++run) {
            const QByteArray window = StartAndFindWindow();
            QVERIFY(!window.isEmpty());
            const QRect frame = SettledFrame(window);
            if (run == 1) {
                QCOMPARE(frame.topLeft(), kDesignedFramePosition);
                QCOMPARE(x->Client(window).size(), kDesignedClientSize);
                QVERIFY2(frame != x->Client(window), "openbox framed the window");
            } else {
                QCOMPARE(frame, firstFrame);
            }
            const Stored stored = CloseAndReadStore(window);
            QCOMPARE(stored.normPos, NormPosText(frame));
            if (run == 1) {
                firstFrame = frame;
                firstStored = stored;
            }
            QCOMPARE(stored, firstStored);
        }
    }

    void movedAndResizedComesBack()
    {
        QByteArray window = StartAndFindWindow();
        QVERIFY(!window.isEmpty());
        SettledFrame(window);
        x->MoveAndResize(window, {200, 150}, {500, 420});
        QVERIFY(ProgramUnderTest::WaitFor([&] { return x->Client(window).size() == QSize(500, 420); }, 10000));
        const QRect moved = SettledFrame(window);
        QVERIFY(moved.topLeft() != kDesignedFramePosition);
        const Stored stored = CloseAndReadStore(window);
        QCOMPARE(stored.normPos, NormPosText(moved));

        window = StartAndFindWindow();
        QVERIFY(!window.isEmpty());
        QVERIFY(ProgramUnderTest::WaitFor([&] { return x->Frame(window) == moved; }, 10000));
        QCOMPARE(x->Client(window).size(), QSize(500, 420));
        QCOMPARE(CloseAndReadStore(window), stored);
    }

    // Stored at another pixel density: position and size are not applied.
    void otherDensityOpensAsDesigned()
    {
        {
            QSettings store(program->PlacementPath(), QSettings::IniFormat);
            store.beginGroup("TfmServer");
            store.setValue("PixelsPerInch", "144");
            store.setValue("ShowCmd", "1");
            for (const char* name : {"NormPos", "NormPos(1280x1024)"})
                store.setValue(name, "10,10,610,510");
        }
        const QByteArray window = StartAndFindWindow();
        QVERIFY(!window.isEmpty());
        QCOMPARE(SettledFrame(window).topLeft(), kDesignedFramePosition);
        QCOMPARE(x->Client(window).size(), kDesignedClientSize);
        QVERIFY(x->RequestClose(window));
        QCOMPARE(program->WaitExit(), 0);
    }

    // The stored size waits for the window to be restored; it must not
    // undo the maximised state.
    void maximisedStaysMaximised()
    {
        {
            QSettings store(program->PlacementPath(), QSettings::IniFormat);
            store.beginGroup("TfmServer");
            store.setValue("PixelsPerInch", "96");
            store.setValue("ShowCmd", "3");
            store.setValue("NormPos", "100,100,600,500");
        }
        const QByteArray window = StartAndFindWindow();
        QVERIFY(!window.isEmpty());
        SettledFrame(window);
        const QByteArray state = x->Run("xprop", {"-id", window, "_NET_WM_STATE"});
        QVERIFY2(state.contains("_NET_WM_STATE_MAXIMIZED_VERT") && state.contains("_NET_WM_STATE_MAXIMIZED_HORZ"),
                 state.constData());
        QVERIFY(x->RequestClose(window));
        QCOMPARE(program->WaitExit(), 0);
    }

private:
    QByteArray StartAndFindWindow()
    {
        if (!program->Start("xcb", x->display) || !program->WaitListening())
            return {};
        return x->Windows(program->Pid(), 1).value(0);
    }

    // The frame once it has stayed the same for a while: the window manager
    // frames a new window, and the program may still fit its size to it.
    QRect SettledFrame(const QByteArray& window) const
    {
        QRect last = x->Frame(window);
        QDeadlineTimer deadline(10000);
        for (int steady = 0; steady < 5 && !deadline.hasExpired(); ) {
            QThread::msleep(100);
            const QRect now = x->Frame(window);
            steady = now == last ? steady + 1 : 0;
            last = now;
        }
        return last;
    }

    Stored CloseAndReadStore(const QByteArray& window)
    {
        if (!x->RequestClose(window) || program->WaitExit() != 0)
            return {"program did not close", {}};
        QSettings store(program->PlacementPath(), QSettings::IniFormat);
        store.beginGroup("TfmServer");
        return {store.value("NormPos").toStringList().join(','), store.value("MessagePanel_Height").toString()};
    }

    std::unique_ptr<XSession> x;
    std::unique_ptr<ProgramUnderTest> program;
};

QTEST_GUILESS_MAIN(PlacementTest)
#include "test_placement.moc"
