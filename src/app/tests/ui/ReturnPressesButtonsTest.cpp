/*
 * Tests KavroReturnPressesButtons, an event filter installed on the whole application. A table of
 * keys sent to a push button, a tool button and a check box shows which keys push the focused
 * button down at once and click it a moment later. Further checks cover a disabled button and a
 * dialog, where Return must still reach the default button. Clicks are counted per button through
 * connections to clicked.
 */
#include "app/KavroReturnPressesButtons.h"

#include "testing/WaitUntil.h"

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>
#include <gtest/gtest.h>

#include <map>

namespace kavro {
namespace {

// Return and Enter press the focused button of a window as Space does; with
// a modifier, or in a dialog (whose own rule gives Return to its default
// button), they do not.
TEST(KavroReturnPressesButtons, ReturnPressesTheFocusedButtonOutsideDialogs)
{
    KavroReturnPressesButtons filter;
    // Installed on the application, so it sees key events for every widget in this test.
    qApp->installEventFilter(&filter);

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* push = new QPushButton(QStringLiteral("Push"));
    auto* tool = new QToolButton;
    tool->setText(QStringLiteral("Tool"));
    tool->setFocusPolicy(Qt::StrongFocus);
    auto* check = new QCheckBox(QStringLiteral("Check"));
    for (QWidget* widget : {static_cast<QWidget*>(push), static_cast<QWidget*>(tool), static_cast<QWidget*>(check)})
        layout->addWidget(widget);
    // operator[] adds a zero entry for a button that was never clicked, so reading a count right
    // after clear() gives 0.
    std::map<QAbstractButton*, int> clicks;
    for (QAbstractButton* button : {static_cast<QAbstractButton*>(push), static_cast<QAbstractButton*>(tool),
                                    static_cast<QAbstractButton*>(check)})
        QObject::connect(button, &QAbstractButton::clicked, [&clicks, button] { ++clicks[button]; });
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    // presses says whether the key should push the button down and produce exactly one click.
    const struct {
        const char* name;
        QAbstractButton* button;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool presses;
    } cases[] = {
        {"Return on a push button", push, Qt::Key_Return, Qt::NoModifier, true},
        {"Enter on the keypad", push, Qt::Key_Enter, Qt::KeypadModifier, true},
        {"Return on a tool button", tool, Qt::Key_Return, Qt::NoModifier, true},
        {"Return on a check box", check, Qt::Key_Return, Qt::NoModifier, true},
        {"Shift+Return", push, Qt::Key_Return, Qt::ShiftModifier, false},
        {"Ctrl+Return", push, Qt::Key_Return, Qt::ControlModifier, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clicks.clear();
        // Focus is given with the tab reason, as if the user had reached the button by keyboard.
        c.button->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(c.button->hasFocus());
        QTest::keyClick(c.button, c.key, c.modifiers);
        // A press shows at once (the button goes down) and clicks a moment later.
        EXPECT_EQ(c.button->isDown(), c.presses);
        if (c.presses) {
            WAIT_UNTIL(clicks[c.button] == 1);
        }
        // Waits for the button to come back up, so a press still in progress cannot leak into the
        // next row.
        WAIT_UNTIL(!c.button->isDown());
        EXPECT_EQ(clicks[c.button], c.presses ? 1 : 0);
    }
    // Only the check box row clicked the check box, once, so it ends checked.
    EXPECT_TRUE(check->isChecked());

    // A disabled button takes no focus and no press.
    push->setFocus(Qt::TabFocusReason);
    // Disabling the focused button takes the focus from it. Return is therefore sent to the
    // window, and the button must neither go down nor click.
    push->setEnabled(false);
    clicks.clear();
    QTest::keyClick(&window, Qt::Key_Return);
    EXPECT_FALSE(push->isDown());
    EXPECT_EQ(clicks[push], 0);

    // In a dialog Return keeps its own meaning: the default button.
    QDialog dialog;
    auto* dialogLayout = new QVBoxLayout(&dialog);
    auto* accept = new QPushButton(QStringLiteral("OK"));
    // The dialog's default button, which the dialog itself clicks on Return.
    accept->setDefault(true);
    auto* other = new QPushButton(QStringLiteral("Other"));
    // Without this, focusing the button would make it the dialog's current default, and the dialog
    // would click it on Return.
    other->setAutoDefault(false);
    dialogLayout->addWidget(accept);
    dialogLayout->addWidget(other);
    int accepted = 0;
    int others = 0;
    QObject::connect(accept, &QPushButton::clicked, [&accepted] { ++accepted; });
    QObject::connect(other, &QPushButton::clicked, [&others] { ++others; });
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    other->setFocus(Qt::TabFocusReason);
    // Return on a focused button other than the default clicks the default button once and leaves
    // the focused button untouched.
    QTest::keyClick(other, Qt::Key_Return);
    EXPECT_EQ(accepted, 1);
    EXPECT_FALSE(other->isDown());
    EXPECT_EQ(others, 0);
}

} // namespace
} // namespace kavro
