// The window as a screen reader and a keyboard user meet it: every control
// has a name that says what it does, the lists are tied to their captions,
// the buttons press through the accessible interface, and the speed
// buttons, which take no focus, through their keys.

#include "WindowFixture.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QtTest>

namespace {

// Returns the interface Qt's accessibility layer gives a screen reader for `control`;
// namesAndRoles checks that it is valid, while the other tests use it directly.
QAccessibleInterface* Accessible(QObject* control)
{
    return QAccessible::queryAccessibleInterface(control);
}

} // namespace

class TestAccessibility : public QObject {
    Q_OBJECT
    WindowFixture fixture;

private slots:
    // Runs before every test function and every data row, so no row inherits state that the
    // fixture holds from the row before it.
    void init() { fixture.Reset(); }
    void namesAndRoles_data();
    void namesAndRoles();
    void listsAreLabelledByTheirCaptions();
    void buttonsPressThroughTheAccessibleAction_data();
    void buttonsPressThroughTheAccessibleAction();
    void speedButtonKeysWorkWithTheFocusInEitherList_data();
    void speedButtonKeysWorkWithTheFocusInEitherList();
};

void TestAccessibility::namesAndRoles_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description"); // empty: none wanted
    // The data tag is the control's object name; namesAndRoles finds the widget with
    // findChild(currentDataTag()), so a tag that matches no objectName yields no interface and
    // fails the validity check.
    auto row = [](const char* control, QAccessible::Role role, const char* name, const char* description) {
        QTest::newRow(control) << int(role) << name << description;
    };
    row("SrcLabel", QAccessible::StaticText, "Active connect:", "");
    row("RemoteHostMemo", QAccessible::List, "Active connect", "connected now");
    row("IncludeBtn", QAccessible::Button, "Add selected", "Add the selected connections to the Working Stations");
    row("IncAllBtn", QAccessible::Button, "Add all", "Add every active connection to the Working Stations");
    row("ExcludeBtn", QAccessible::Button, "Remove selected", "Remove the selected addresses from the Working Stations");
    row("DstLabel", QAccessible::StaticText, "Working Stations:", "");
    row("DstList", QAccessible::List, "Working Stations", "receive relayed messages");
    row("StartBtn", QAccessible::Button, "Start", "port 7322");
    row("StopBtn", QAccessible::Button, "Stop", "close every connection");
    row("MessageMemo", QAccessible::EditableText, "Message log", "newest first");
}

void TestAccessibility::namesAndRoles()
{
    QFETCH(int, role);
    QFETCH(QString, name);
    QFETCH(QString, description);
    TfmServer& form = fixture.OpenWindow();
    // Looked up by the row's tag, so each row tests exactly the control it names.
    QAccessibleInterface* control = Accessible(form.findChild<QWidget*>(QTest::currentDataTag()));
    QVERIFY(control && control->isValid());
    QCOMPARE(int(control->role()), role);
    QCOMPARE(control->text(QAccessible::Name), name);
    // A containment check, not equality: the empty description of the labels passes against any
    // text, and "port 7322" only has to appear somewhere in the Start button's description.
    QVERIFY2(control->text(QAccessible::Description).contains(description),
             qPrintable(control->text(QAccessible::Description)));
}

void TestAccessibility::listsAreLabelledByTheirCaptions()
{
    TfmServer& form = fixture.OpenWindow();
    // For each caption and its list, both the widget buddy and the accessible Labelled relation
    // must point at the list; a screen reader reads the relation, not the buddy.
    for (auto [label, list] : {std::pair{form.SrcLabel, form.RemoteHostMemo}, {form.DstLabel, form.DstList}}) {
        QCOMPARE(label->buddy(), list);
        const auto labelled = Accessible(label)->relations(QAccessible::Labelled);
        // Exactly one relation, so a caption tied to a second control would fail here.
        QCOMPARE(labelled.size(), 1);
        QCOMPARE(labelled.first().first, Accessible(list));
    }
}

void TestAccessibility::buttonsPressThroughTheAccessibleAction_data()
{
    QTest::addColumn<QList<int>>("selectedActive");   // rows of Active connect
    QTest::addColumn<QList<int>>("selectedStations"); // rows of Working Stations
    QTest::addColumn<QList<QByteArray>>("stations");  // Working Stations afterwards
    // Active connect holds .2, .3 and .4; Working Stations .3 and .5.
    QTest::newRow("IncludeBtn") << QList<int>{0, 2} << QList<int>{}
                                << QList<QByteArray>{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    // Adding all three to .3 and .5 expects .3 only once and the four addresses in ascending
    // order, so adding must neither duplicate a station already listed nor change that order.
    QTest::newRow("IncAllBtn") << QList<int>{} << QList<int>{}
                               << QList<QByteArray>{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    // Row 1 of Working Stations is .5; removing it leaves .3.
    QTest::newRow("ExcludeBtn") << QList<int>{} << QList<int>{1} << QList<QByteArray>{"127.0.0.3"};
    // Stop leaves the stations as they were; the branch for this tag then checks that the server
    // socket closes and that Start opens it again.
    QTest::newRow("StopBtn") << QList<int>{} << QList<int>{} << QList<QByteArray>{"127.0.0.3", "127.0.0.5"};
}

void TestAccessibility::buttonsPressThroughTheAccessibleAction()
{
    QFETCH(QList<int>, selectedActive);
    QFETCH(QList<int>, selectedStations);
    QFETCH(QList<QByteArray>, stations);
    TfmServer& form = fixture.OpenWindow();
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
        form.RemoteHostMemo->AddItem(address);
    for (const char* address : {"127.0.0.3", "127.0.0.5"})
        form.DstList->AddItem(address);
    for (int row : selectedActive)
        form.RemoteHostMemo->item(row)->setSelected(true);
    for (int row : selectedStations)
        form.DstList->item(row)->setSelected(true);

    // The tag names the button, so each row presses a different control through the same path.
    QAccessibleActionInterface* actions =
        Accessible(form.findChild<QWidget*>(QTest::currentDataTag()))->actionInterface();
    QVERIFY(actions);
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    actions->doAction(QAccessibleActionInterface::pressAction());
    // QTRY_COMPARE polls until the list matches or the default timeout passes, so an effect that
    // lands a little after the press still counts.
    QTRY_COMPARE(WindowFixture::Items(*form.DstList), stations);
    if (QTest::currentDataTag() == QByteArray("StopBtn")) {
        QTRY_VERIFY(!form.ServerSocket1->Active());
        QVERIFY(form.StartBtn->Enabled());
        Accessible(form.StartBtn)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QTRY_VERIFY(form.ServerSocket1->Active());
    }
}

void TestAccessibility::speedButtonKeysWorkWithTheFocusInEitherList_data()
{
    QTest::addColumn<QString>("focus");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("keys"); // as a screen reader announces them
    QTest::addColumn<QList<QByteArray>>("stations");
    // Active connect holds .2 (selected) and .3, and Working Stations holds .5 (selected): Include
    // adds .2, giving .2,.5; Add all adds both, giving .2,.3,.5; Remove drops the selected .5,
    // leaving none.
    const QList<QByteArray> withSelected{"127.0.0.2", "127.0.0.5"};
    const QList<QByteArray> withAll{"127.0.0.2", "127.0.0.3", "127.0.0.5"};
    const QList<QByteArray> withoutSelected{};
    for (const char* focus : {"RemoteHostMemo", "DstList"}) {
        QTest::addRow("IncludeBtn from %s", focus) << focus << "IncludeBtn" << "Alt+Right" << withSelected;
        QTest::addRow("IncAllBtn from %s", focus) << focus << "IncAllBtn" << "Alt+Shift+Right" << withAll;
        QTest::addRow("ExcludeBtn from %s", focus) << focus << "ExcludeBtn" << "Alt+Left" << withoutSelected;
    }
}

void TestAccessibility::speedButtonKeysWorkWithTheFocusInEitherList()
{
    QFETCH(QString, focus);
    QFETCH(QString, button);
    QFETCH(QString, keys);
    QFETCH(QList<QByteArray>, stations);
    TfmServer& form = fixture.OpenWindow();
    // The window must be active for the key click to reach the list that has the focus.
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.RemoteHostMemo->AddItem("127.0.0.2");
    form.RemoteHostMemo->AddItem("127.0.0.3");
    form.RemoteHostMemo->item(0)->setSelected(true);
    form.DstList->AddItem("127.0.0.5");
    form.DstList->item(0)->setSelected(true);

    QWidget* speedButton = form.findChild<QWidget*>(button);
    // Speed buttons take no focus, so their key binding is the only way a keyboard user can reach
    // them.
    QCOMPARE(speedButton->focusPolicy(), Qt::NoFocus);
    QAccessibleActionInterface* actions = Accessible(speedButton)->actionInterface();
    // The binding must be exactly this one combination, as a screen reader announces it.
    QCOMPARE(actions->keyBindingsForAction(QAccessibleActionInterface::pressAction()), QStringList{keys});

    QWidget* list = form.findChild<QWidget*>(focus);
    list->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), list);
    // The announced text is parsed into one combination; for "Alt+Shift+Right", sequence[0] gives
    // Key_Right with Alt and Shift as modifiers, and that is the click sent to the list.
    const QKeySequence sequence(keys);
    QTest::keyClick(list, Qt::Key(sequence[0].key()), sequence[0].keyboardModifiers());
    QTRY_COMPARE(WindowFixture::Items(*form.DstList), stations);
    QCOMPARE(QApplication::focusWidget(), list); // the focus stays where the user was
}

QTEST_MAIN(TestAccessibility)
#include "test_accessibility.moc"
