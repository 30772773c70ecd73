// Each station's state in the real window, with real stations on loopback:
// the marks, tooltips and screen-reader descriptions of the lists' entries
// (texts unchanged), entries kept after Stop shown closed, and what waits
// in the spool on the caption's tooltip.

#include "Station.h"
#include "StationStates.h"
#include "TestBytes.h"
#include "WindowFixture.h"

#include <QAccessible>
#include <QDeadlineTimer>

#include <memory>

namespace {

// What an entry tells: its tooltip.
QString Details(const platform::TListBox& list, int index)
{
    return list.item(index)->data(Qt::ToolTipRole).toString();
}

// What a screen reader is told of an entry. (Without a reader running, the
// toolkit keeps its rows' interfaces by index through inserts: ask only
// while the list stays as it is.)
QString Description(platform::TListBox& list, int index)
{
    QAccessibleInterface* row = QAccessible::queryAccessibleInterface(&list)->child(index);
    return row ? row->text(QAccessible::Description) : QString();
}

bool Greyed(const platform::TListBox& list, int index)
{
    return list.item(index)->data(Qt::ForegroundRole).isValid();
}

// The mark before an entry: equal keys, the same mark.
qint64 Mark(const platform::TListBox& list, int index)
{
    const QIcon icon = list.item(index)->icon();
    return icon.isNull() ? 0 : icon.cacheKey();
}

// Whether the entry's details come to begin with `state`, within the deadline.
bool Shows(const platform::TListBox& list, int index, const QString& state)
{
    return QTest::qWaitFor([&] { return Details(list, index).startsWith(state); }, 10000);
}

} // namespace

class TestStationStates : public QObject {
    Q_OBJECT
    WindowFixture fixture;

    // The window open on a Working Stations file of `stations`.
    TfmServer& OpenWith(const QByteArray& stations)
    {
        QFile file(QString::fromLocal8Bit(WindowFixture::ClientNamesPath()));
        if (!file.open(QIODevice::WriteOnly) || file.write(stations) != stations.size())
            qFatal("cannot write the list file");
        file.close();
        return fixture.OpenWindow();
    }

private slots:
    void init() { fixture.Reset(); }

    // A reader keeping up, a station that stopped reading behind, an
    // unlisted sender; the figures against what went through.
    void liveStationsShowTheirState()
    {
        TfmServer& form = OpenWith("127.0.0.2\r\n127.0.0.3\r\n127.0.0.5\r\n");
        Station reader("127.0.0.2");
        LoopbackClient paused("127.0.0.3", {.receiveBuffer = 4096});
        Station sender("127.0.0.4");
        QTRY_COMPARE(WindowFixture::Items(*form.RemoteHostMemo), (QList<QByteArray>{"127.0.0.4", "127.0.0.3", "127.0.0.2"}));

        // More than the kernel's buffers take: the rest waits in the relay.
        // Read as it comes, so the sender is never held for the reader.
        const QByteArray block = RandomBytes(1 << 20, 3);
        const QByteArray payload = block.repeated(16);
        for (int i = 0; i < 16; ++i) {
            QVERIFY(sender.Send(block));
            QCOMPARE(reader.Receive(block.size()), block);
        }
        QVERIFY(Shows(*form.RemoteHostMemo, 1, "Connected, behind"));
        QVERIFY(Shows(*form.RemoteHostMemo, 2, "Connected, keeping up"));
        QVERIFY(Shows(*form.RemoteHostMemo, 0, "Connected, keeping up"));
        const QString readerDetails = Details(*form.RemoteHostMemo, 2);
        QVERIFY2(readerDetails.contains("\nReceived from it: 0 bytes\nSent to it: 16777216 bytes\n"
                                        "Waiting for it: 0 bytes in memory, 0 bytes on disk"),
                 qPrintable(readerDetails));
        QVERIFY2(Details(*form.RemoteHostMemo, 0).contains("\nReceived from it: 16777216 bytes\nSent to it: 0 bytes\n"),
                 qPrintable(Details(*form.RemoteHostMemo, 0)));
        QVERIFY(readerDetails.contains("\nConnected at " + QDateTime::currentDateTime().toString("yyyy-MM-dd ")));
        const platform::TCustomWinSocket* stalled = form.ServerSocket1->ConnectionAt(1);
        const qint64 waiting = stalled->OutputQueue()->Size();
        QVERIFY(waiting > platform::Rule(platform::TBacklogMark::Window).bytes);
        QVERIFY2(Details(*form.RemoteHostMemo, 1).contains(
                     "\nSent to it: " + QString::number(stalled->Counters().bytesSent) +
                     " bytes\nWaiting for it: " + QString::number(waiting) + " bytes in memory, 0 bytes on disk"),
                 qPrintable(Details(*form.RemoteHostMemo, 1)));
        QCOMPARE(stalled->Counters().bytesSent + waiting, qint64(payload.size()));
        // The marks follow at the next look.
        QTRY_VERIFY(Mark(*form.RemoteHostMemo, 2) != 0 && Mark(*form.RemoteHostMemo, 1) != 0 &&
                    Mark(*form.RemoteHostMemo, 2) != Mark(*form.RemoteHostMemo, 1));
        const qint64 keepingUp = Mark(*form.RemoteHostMemo, 2);
        const qint64 behind = Mark(*form.RemoteHostMemo, 1);
        QCOMPARE(Mark(*form.RemoteHostMemo, 0), keepingUp);
        for (int i = 0; i < 3; ++i) {
            QVERIFY(!Greyed(*form.RemoteHostMemo, i));
            QCOMPARE(Description(*form.RemoteHostMemo, i), Details(*form.RemoteHostMemo, i));
        }

        // Working Stations: sorted, the two connected and the one that is not.
        QCOMPARE(WindowFixture::Items(*form.DstList), (QList<QByteArray>{"127.0.0.2", "127.0.0.3", "127.0.0.5"}));
        QCOMPARE(Details(*form.DstList, 0), QString("Connected now: 1 connection"));
        QCOMPARE(Details(*form.DstList, 1), QString("Connected now: 1 connection"));
        QCOMPARE(Details(*form.DstList, 2), QString("Not connected now"));
        QTRY_COMPARE(Mark(*form.DstList, 1), behind);
        QCOMPARE(Mark(*form.DstList, 0), keepingUp);
        QVERIFY(Mark(*form.DstList, 2) != 0 && Mark(*form.DstList, 2) != keepingUp && Mark(*form.DstList, 2) != behind);
        for (int i = 0; i < 3; ++i) {
            QVERIFY(!Greyed(*form.DstList, i));
            QCOMPARE(Description(*form.DstList, i), Details(*form.DstList, i));
        }

        // Reading again, it catches up: all of it sent, nothing waiting.
        QByteArray caught;
        for (QDeadlineTimer deadline(30000); caught.size() < payload.size() && !deadline.hasExpired();)
            if (!paused.ReadAvailable(caught))
                Station::Pump();
        QCOMPARE(caught, payload);
        QVERIFY(Shows(*form.RemoteHostMemo, 1, "Connected, keeping up"));
        QVERIFY2(Details(*form.RemoteHostMemo, 1).contains("\nSent to it: 16777216 bytes\nWaiting for it: 0 bytes in "
                                                           "memory, 0 bytes on disk"),
                 qPrintable(Details(*form.RemoteHostMemo, 1)));
        QVERIFY(fixture.errors.isEmpty());
    }

    // Past the memory bound the spool takes the rest, and the caption says so.
    void spoolUseOnTheCaption()
    {
        TfmServer& form = OpenWith("127.0.0.2\r\n127.0.0.3\r\n");
        Station reader("127.0.0.2");
        LoopbackClient paused("127.0.0.3", {.receiveBuffer = 4096});
        Station sender("127.0.0.4");
        QTRY_COMPARE(form.RemoteHostMemo->ItemCount(), 3);
        QTRY_VERIFY(form.SrcLabel->toolTip().startsWith("Waiting for stations: 0 bytes in memory (of 32.0 MiB), "
                                                        "0 bytes in the spool on disk (of 1024.0 MiB)"));
        // A reader beside it, so the sender is not held back for it.
        const QByteArray block = RandomBytes(1 << 20, 5);
        for (int i = 0; i < 48; ++i) {
            QVERIFY(sender.Send(block));
            QCOMPARE(reader.Receive(block.size()), block);
        }
        const platform::TSpool& spool = form.ServerSocket1->Spool();
        QTRY_VERIFY(spool.DiskBytes() >= 8 << 20);
        QTRY_VERIFY2(form.SrcLabel->toolTip().endsWith(" MiB in the spool on disk (of 1024.0 MiB)") &&
                         !form.SrcLabel->toolTip().contains("0 bytes in the spool"),
                     qPrintable(form.SrcLabel->toolTip()));
        QCOMPARE(form.SrcLabel->accessibleDescription(), form.SrcLabel->toolTip());
        QVERIFY2(!Details(*form.RemoteHostMemo, 1).endsWith(" 0 bytes on disk"), qPrintable(Details(*form.RemoteHostMemo, 1)));
        QVERIFY(fixture.errors.isEmpty());
    }

    // The design keeps every entry after Stop: they are shown closed. After
    // Start, the entries of an address show its new connections, newest on
    // top; an error close takes its address's top entry away.
    void closedEntriesAreGreyed()
    {
        TfmServer& form = fixture.OpenWindow();
        Station first("127.0.0.2");
        Station second("127.0.0.3");
        QTRY_COMPARE(form.RemoteHostMemo->ItemCount(), 2);
        QVERIFY(Shows(*form.RemoteHostMemo, 0, "Connected"));
        QVERIFY(!Greyed(*form.RemoteHostMemo, 0) && !Greyed(*form.RemoteHostMemo, 1));

        QTest::mouseClick(form.StopBtn, Qt::LeftButton);
        QVERIFY(Shows(*form.RemoteHostMemo, 0, "Closed"));
        QVERIFY(Shows(*form.RemoteHostMemo, 1, "Closed"));
        QTRY_VERIFY(Greyed(*form.RemoteHostMemo, 0) && Greyed(*form.RemoteHostMemo, 1));

        QTest::mouseClick(form.StartBtn, Qt::LeftButton);
        Station again("127.0.0.2");
        QTRY_COMPARE(form.RemoteHostMemo->ItemCount(), 3);
        auto newest = std::make_unique<Station>("127.0.0.2");
        QVERIFY(newest->Send("12345"));
        QTRY_COMPARE(WindowFixture::Items(*form.RemoteHostMemo),
                     (QList<QByteArray>{"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.2"}));
        QVERIFY(Shows(*form.RemoteHostMemo, 0, "Connected"));
        QTRY_VERIFY(Details(*form.RemoteHostMemo, 0).contains("\nReceived from it: 5 bytes\n"));
        QVERIFY(Details(*form.RemoteHostMemo, 1).contains("\nReceived from it: 0 bytes\n"));
        QTRY_VERIFY(!Greyed(*form.RemoteHostMemo, 0) && !Greyed(*form.RemoteHostMemo, 1));
        QVERIFY(Details(*form.RemoteHostMemo, 3).startsWith("Closed"));
        QVERIFY(Greyed(*form.RemoteHostMemo, 2) && Greyed(*form.RemoteHostMemo, 3));
        QTRY_VERIFY(Mark(*form.RemoteHostMemo, 0) != 0 && Mark(*form.RemoteHostMemo, 3) != 0 &&
                    Mark(*form.RemoteHostMemo, 3) != Mark(*form.RemoteHostMemo, 0));

        newest->Reset();
        QTRY_COMPARE(WindowFixture::Items(*form.RemoteHostMemo),
                     (QList<QByteArray>{"127.0.0.2", "127.0.0.3", "127.0.0.2"}));
        QVERIFY(Shows(*form.RemoteHostMemo, 0, "Connected"));
        QVERIFY(Details(*form.RemoteHostMemo, 0).contains("\nReceived from it: 0 bytes\n"));
        QVERIFY(Shows(*form.RemoteHostMemo, 2, "Closed"));
        QTRY_VERIFY(!Greyed(*form.RemoteHostMemo, 0) && Greyed(*form.RemoteHostMemo, 1) && Greyed(*form.RemoteHostMemo, 2));
        QCOMPARE(fixture.errors.size(), 1);
    }
};

QTEST_MAIN(TestStationStates)
#include "test_station_states.moc"
