/*
 * Drives the teleprompter control pad through synthetic mouse and wheel events and checks what
 * they do to the coordinator's prompter model. The fixture signs in, makes its project active and
 * loads a playing script. It then watches the model's stateChanged signal and turns each change
 * into a "restart", "pause" or "resume" entry in actions. A click only resolves once the
 * double-click interval has passed, so every test waits three intervals before reading actions.
 * The later tests cover the controller that owns the single floating panel, and the labels its
 * content shows.
 */
#include "coordination/ui/KavroPrompterControlPadController.h"

#include "coordination/tests/LinkCoordinatorTestSupport.h"
#include "coordination/ui/KavroPrompterPadContent.h"
#include "coordination/ui/KavroPrompterPadInputView.h"
#include "coordination/ui/KavroPrompterPadPanel.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QStyleHints>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtTest/QTest>

#include <limits>

namespace kavro {
namespace {

using testing::LinkCoordinatorFixture;

// The double-click interval used throughout: short, so that waiting past it keeps the tests quick.
constexpr int kClickIntervalMs = 60;

class PrompterControlPadTest : public LinkCoordinatorFixture {
protected:
    void SetUp() override
    {
        // Clicks are grouped by this system interval. Shortening it lets waitPastInterval resolve
        // a pending click in 180 ms.
        QGuiApplication::styleHints()->setMouseDoubleClickInterval(kClickIntervalMs);
        makeCoordinator();
        signIn(testing::newID());
        // Without an active project matching project, the pad's actions would be refused. Two
        // tests rely on exactly that, by switching to another project.
        KavroLinkCoordinatorTestAccess::setActiveProject(*coordinator, project);
        TeleprompterState state = coordinator->prompter().state();
        state.script = QStringLiteral("One two three four five six");
        state.isPlaying = true;
        // The state is set before connect() reads the tokens, so this setup change is never
        // recorded as an action.
        coordinator->prompter().setState(state);
        connect();
    }
    void TearDown() override { QGuiApplication::styleHints()->setMouseDoubleClickInterval(400); }

    // Records each action as the model shows it.
    void connect()
    {
        QObject::connect(&coordinator->prompter(), &KavroPrompterModel::stateChanged, &coordinator->prompter(),
                         [this] {
                             const TeleprompterState& s = coordinator->prompter().state();
                             // A restart wins over a play change made in the same update, so a
                             // restart that also resumes is recorded once, as "restart".
                             if (s.restartToken != lastToken)
                                 actions << QStringLiteral("restart");
                             else if (s.isPlaying != lastPlaying)
                                 actions << (s.isPlaying ? QStringLiteral("resume") : QStringLiteral("pause"));
                             lastToken = s.restartToken;
                             lastPlaying = s.isPlaying;
                         });
        // Starts from the current state, so only later changes count as actions.
        lastToken = coordinator->prompter().state().restartToken;
        lastPlaying = coordinator->prompter().state().isPlaying;
    }
    static void mouse(QWidget* view, QEvent::Type type)
    {
        const QPointF at(100, 100);
        // A release event reports no buttons held, because the left button has just gone up.
        QMouseEvent event(type, at, view->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view, &event);
    }
    static void click(QWidget* view)
    {
        mouse(view, QEvent::MouseButtonPress);
        mouse(view, QEvent::MouseButtonRelease);
    }
    static void wheel(QWidget* view, QPoint pixels, QPoint angle)
    {
        // Pixel and angle deltas are passed separately, so each test chooses between a precise
        // scroll and a notched wheel scroll.
        QWheelEvent event(QPointF(100, 100), view->mapToGlobal(QPointF(100, 100)), pixels, angle, Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view, &event);
    }
    // Three intervals, 180 ms, so any pending click has resolved by the time actions is checked.
    static void waitPastInterval() { QTest::qWait(kClickIntervalMs * 3); }

    QUuid project = QUuid::createUuid();
    QStringList actions;
    qint64 lastToken = 0;
    bool lastPlaying = false;
};

TEST_F(PrompterControlPadTest, ClicksResolveByTheirCountOneIntervalAfterTheLastRelease)
{
    struct Case {
        int clicks;
        bool playing;
        QStringList actions;
    };
    const Case cases[] = {
        { 1, true, { QStringLiteral("pause") } },
        { 2, false, { QStringLiteral("resume") } },
        { 3, true, { QStringLiteral("restart") } },
        { 5, true, { QStringLiteral("restart") } },
    };
    // Each case builds a fresh view, so no pending click or count carries over from the previous
    // case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clicks);
        // The play state is set before actions is cleared, so that setting it is not counted. One
        // click while playing pauses, two while paused resume, and three or more restart.
        TeleprompterState state = coordinator->prompter().state();
        state.isPlaying = c.playing;
        coordinator->prompter().setState(state);
        lastPlaying = c.playing;
        actions.clear();
        KavroPrompterPadInputView view(project, *coordinator);
        mouse(&view, QEvent::MouseButtonPress);
        EXPECT_TRUE(actions.isEmpty()); // nothing at the press
        mouse(&view, QEvent::MouseButtonRelease);
        for (int i = 1; i < c.clicks; ++i)
            click(&view);
        // Even the last release acts at once; the count only resolves one interval later.
        EXPECT_TRUE(actions.isEmpty());
        waitPastInterval();
        EXPECT_EQ(actions, c.actions);
    }
}

TEST_F(PrompterControlPadTest, ScrollsActAtOnceAndDropAPendingClick)
{
    // With a height of 1000 points, 20 points of scroll is a progress of 20 / 1000 = 0.02.
    coordinator->prompter().setMeasuredHeight(1000);
    KavroPrompterPadInputView view(project, *coordinator);
    click(&view);
    // A wheel event with no movement neither scrolls nor drops the pending click.
    wheel(&view, QPoint(), QPoint(0, 0)); // zero: the click stays pending
    EXPECT_TRUE(view.clickPending());
    wheel(&view, QPoint(), QPoint(0, -120)); // one line towards the user: 20 points forward
    EXPECT_FALSE(view.clickPending());
    EXPECT_DOUBLE_EQ(coordinator->prompter().playheadProgress(), 0.02);
    waitPastInterval();
    // The scroll paused the playing script itself. The dropped click would have paused it too, yet
    // only one pause appears.
    EXPECT_EQ(actions, QStringList{ QStringLiteral("pause") }); // the scroll's pause, no click

    // The wheel table, through the policy the view feeds.
    struct Case {
        QPoint pixels;
        QPoint angle;
        double points;
    };
    // Angle deltas count as notches of 120, at 20 points each, with the sign flipped: 120 gives
    // -20 and -360 gives 60. Pixel deltas pass through with the sign flipped: 2 gives -2. Either
    // way the result is capped at 600 points, so 4800 (40 notches) gives -600 and -700 pixels give
    // 600.
    const Case cases[] = { { {}, { 0, 120 }, -20 },        { {}, { 0, -360 }, 60 },  { {}, { 0, 4800 }, -600 },
                           { { 0, 2 }, { 0, 0 }, -2 },     { { 0, -700 }, {}, 600 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.points);
        KavroPrompterGesturePolicy policy;
        // A non-null pixel delta marks a precise device; otherwise the angle is turned into
        // notches.
        const bool precise = !c.pixels.isNull();
        const auto action = policy.scroll(precise ? c.pixels.y() : c.angle.y() / 120.0, precise);
        ASSERT_TRUE(action);
        EXPECT_EQ(action->points, c.points);
    }
}

TEST_F(PrompterControlPadTest, PressAndHoldPausesOnceAfterTheRelease)
{
    KavroPrompterPadInputView view(project, *coordinator);
    mouse(&view, QEvent::MouseButtonPress);
    // A long hold acts at neither the press nor during the hold. It counts as one click once
    // released.
    QTest::qWait(kClickIntervalMs * 3);
    EXPECT_TRUE(actions.isEmpty());
    mouse(&view, QEvent::MouseButtonRelease);
    waitPastInterval();
    EXPECT_EQ(actions, QStringList{ QStringLiteral("pause") });
    EXPECT_EQ(view.accessibleName(), QStringLiteral("Teleprompter control pad"));
}

TEST_F(PrompterControlPadTest, TheControllerKeepsOnePanelAndMakesAnInputViewPerTarget)
{
    InMemorySettingsStore padSettings;
    KavroPrompterControlPadController pad(*coordinator, padSettings);
    // The panel must not take focus and stays on top of other windows, so the active window keeps
    // the keyboard.
    pad.show(project);
    KavroPrompterPadPanel* panel = pad.panel();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("Teleprompter controls"));
    EXPECT_TRUE(panel->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(panel->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_NE(QApplication::activeWindow(), panel);
    // First show with nothing saved: centred.
    EXPECT_EQ(panel->geometry().center(), QGuiApplication::primaryScreen()->availableGeometry().center());

    QPointer<KavroPrompterPadInputView> first = pad.input();
    click(first);
    // Showing the same project again reuses both the panel and the input view, and the pending
    // click survives.
    pad.show(project);
    EXPECT_EQ(pad.panel(), panel);
    EXPECT_EQ(pad.input(), first);
    EXPECT_TRUE(first->clickPending());

    const QUuid other = QUuid::createUuid();
    // A hide for a project other than the one shown is ignored.
    pad.hide(other); // another project's hide: no change
    EXPECT_TRUE(panel->isVisible());
    pad.show(other);
    // The old input view is removed by deferred delete. Running those events lets the QPointer
    // observe its destruction.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first); // the old view is gone with its click
    EXPECT_EQ(pad.input()->projectID(), other);
    waitPastInterval();
    // The click pending on the replaced view never fires.
    EXPECT_TRUE(actions.isEmpty());

    QPointer<KavroPrompterPadInputView> second = pad.input();
    // A hide for the shown project hides the panel and clears its project. The next show builds a
    // new input view.
    pad.hide(other);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(pad.projectID());
    pad.show(other);
    EXPECT_NE(pad.input(), second.data());

    // Moved, closed by the user, shown again: the same panel where it was left.
    panel->move(panel->pos() + QPoint(37, 23));
    const QPoint moved = panel->pos();
    // Closing the panel by hand also clears the project, but keeps the panel and its position for
    // the next show.
    panel->close();
    EXPECT_FALSE(pad.projectID());
    pad.show(other);
    EXPECT_EQ(pad.panel(), panel);
    EXPECT_EQ(panel->pos(), moved);

    // A new run restores the saved place.
    KavroPrompterControlPadController next(*coordinator, padSettings);
    next.show(project);
    EXPECT_EQ(next.panel()->pos(), moved);
}

// With nothing saved the pad opens beside the window in use, not over it.
TEST_F(PrompterControlPadTest, TheFirstPadOpensBesideTheActiveWindow)
{
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget window;
    // The window sits near the top-left corner, so the pad has room to open beside it at the same
    // top edge.
    window.setGeometry(screen.left() + 20, screen.top() + 40, 300, 200);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    InMemorySettingsStore padSettings;
    KavroPrompterControlPadController pad(*coordinator, padSettings);
    pad.show(project);
    const QRect panel = pad.panel()->frameGeometry();
    EXPECT_FALSE(panel.intersects(window.frameGeometry()));
    EXPECT_TRUE(screen.contains(panel));
    EXPECT_EQ(panel.top(), window.frameGeometry().top());
}

TEST_F(PrompterControlPadTest, ALongOneWordNameOrErrorKeepsThePadsWidthAndIsShownWhole)
{
    VrelLinkPeer peer;
    peer.id = testing::newID();
    // No hyphen or other break opportunity: a plain word-wrapped label breaks
    // only between words, so this one would set the pad's minimum width.
    peer.name = QStringLiteral("StudioTeleprompterOnTheTripodLeftOfTheDeskByTheNorthWindowOfRoomEleven");
    // Guards the literal: the test depends on a single unbroken word of this length.
    ASSERT_EQ(peer.name.size(), 70);
    peer.isConnected = true;
    peer.isAvailable = true;
    // These fields make the peer a connected, available, verified teleprompter, so selectPrompter
    // accepts it and the pad shows its name.
    peer.role = VrelLinkRole::prompter;
    peer.supportsSessionControl = true;
    peer.isAccountVerified = true;
    engine->rows = { peer };
    coordinator->selectPrompter(peer.id);

    InMemorySettingsStore padSettings;
    KavroPrompterControlPadController pad(*coordinator, padSettings);
    pad.show(project);
    KavroPrompterPadPanel* panel = pad.panel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    // A refused click shows the coordinator's error under the name.
    KavroLinkCoordinatorTestAccess::setActiveProject(*coordinator, QUuid::createUuid());
    click(pad.input());
    waitPastInterval();
    // Lets the labels and panel re-lay out around the new error text before they are measured.
    QCoreApplication::processEvents();
    EXPECT_EQ(panel->width(), KavroPrompterPadPanel::kSize.width());
    EXPECT_LE(panel->minimumSizeHint().width(), KavroPrompterPadPanel::kSize.width());
    KavroPrompterPadContent* content = pad.input()->content();
    ASSERT_TRUE(content->deviceLabel()->text().startsWith(peer.name));
    for (QLabel* label : { content->deviceLabel(), content->errorLabel() }) {
        SCOPED_TRACE(label->objectName().toStdString());
        EXPECT_TRUE(label->isVisible());
        const QRect onPanel(label->mapTo(panel, QPoint(0, 0)), label->size());
        EXPECT_TRUE(panel->rect().contains(onPanel));
        // Its text fits the width it has (no word wider than the label) and
        // it is tall enough for all of its lines at that width.
        EXPECT_LE(label->minimumSizeHint().width(), label->width());
        EXPECT_LE(label->heightForWidth(label->width()), label->height());
    }
}

TEST_F(PrompterControlPadTest, TheContentShowsStateProgressDeviceAndError)
{
    KavroPrompterPadInputView view(project, *coordinator);
    KavroPrompterPadContent* content = view.content();
    // "Scrolling" follows from the playing state set in SetUp.
    EXPECT_EQ(content->statusLabel()->text(), QStringLiteral("Scrolling"));
    EXPECT_EQ(content->deviceLabel()->text(), QStringLiteral("This computer · waiting for scroll feedback"));
    EXPECT_TRUE(content->errorLabel()->isHidden());

    // 0.999 shows as 99%, so the percentage is not rounded up to 100% before the end.
    const std::pair<double, const char*> progress[] = { { 0.999, "99%" }, { 1.0, "100%" }, { 0, "0%" } };
    for (const auto& [value, text] : progress) {
        coordinator->reportPlayhead(value, 500);
        EXPECT_EQ(content->progressLabel()->text(), QString::fromLatin1(text));
    }
    // The first playhead report switches the device line from waiting to ready.
    EXPECT_EQ(content->deviceLabel()->text(), QStringLiteral("This computer · scroll ready"));

    // A selected teleprompter that left the peer list.
    VrelLinkPeer peer;
    peer.id = testing::newID();
    peer.name = QStringLiteral("<b>Studio iPad</b>");
    peer.isConnected = true;
    peer.isAvailable = true;
    peer.role = VrelLinkRole::prompter;
    peer.supportsSessionControl = true;
    peer.isAccountVerified = true;
    engine->rows = { peer };
    coordinator->selectPrompter(peer.id);
    // The markup in the name is shown literally, because the label uses plain text.
    EXPECT_EQ(content->deviceLabel()->text(), QStringLiteral("<b>Studio iPad</b> · waiting for scroll feedback"));
    EXPECT_EQ(content->deviceLabel()->textFormat(), Qt::PlainText);
    engine->rows.clear();
    // The selected teleprompter is no longer in the peer list, so the label falls back to a
    // generic name.
    emit coordinator->changed();
    EXPECT_EQ(content->deviceLabel()->text(), QStringLiteral("Remote teleprompter · waiting for scroll feedback"));

    // A refused action shows the coordinator's error.
    KavroLinkCoordinatorTestAccess::setActiveProject(*coordinator, QUuid::createUuid());
    click(&view);
    waitPastInterval();
    // The status line describes the same refused state as the error below it.
    EXPECT_EQ(content->statusLabel()->text(), QStringLiteral("Waiting for this project's teleprompter"));
    EXPECT_FALSE(content->errorLabel()->isHidden());
    EXPECT_EQ(content->errorLabel()->text(),
              QStringLiteral("Wait for this project's teleprompter to connect before controlling it."));
}

} // namespace
} // namespace kavro
