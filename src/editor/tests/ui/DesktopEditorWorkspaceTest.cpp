/*
 * Exercises the desktop editor's one-time window growth. expandedFrame is tested as pure geometry
 * over a table of frames and usable areas. isExpanded is tested as the reader of a stored flag,
 * and expandWindowOnce as the step that either grows the window and stores true or reports why it
 * stopped. The last tests put a KavroEditView inside a plain window: the first showing grows the
 * window, later showings leave it alone, full screen postpones the step, and deleting the view
 * before the window is exposed changes nothing.
 */
#include "editor/tests/EditTestSupport.h"

#include "editor/ui/KavroDesktopEditorWorkspace.h"
#include "editor/ui/KavroEditView.h"

#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtTest/QTest>
#include <QtWidgets/QWidget>

namespace kavro {
namespace {

using namespace edittest;
using Workspace = KavroDesktopEditorWorkspace;

// The key as a QString, the form the settings stores take; Workspace::expandedKey itself is used
// raw when the INI text is written by hand.
const QString expandedKey = QString::fromLatin1(Workspace::expandedKey);

// Lets every zero timer queued so far run.
void turnEventLoop()
{
    // Two rounds: each queues its own zero timer and waits for it to fire, and the second round
    // also gives a turn to zero timers that handlers run in the first round queued.
    for (int i = 0; i < 2; ++i) {
        bool turned = false;
        QTimer::singleShot(0, [&turned] { turned = true; });
        WAIT_UNTIL(turned);
    }
}

QRect usableArea(const QWidget& window)
{
    // The window's screen geometry less the parts the platform reserves, such as a menu bar or
    // task bar; this is the area every expected frame is measured against.
    return window.windowHandle()->screen()->availableGeometry();
}

TEST(DesktopEditorWorkspaceTest, TheFrameGrowsAroundItsCentreWithinTheUsableArea)
{
    struct Row {
        const char* name;
        QRectF frame;
        QRectF available;
        QSizeF minimum;
        QRect expected;
    };
    // Traces, row 1: the centre x is 330 + 780 / 2 = 720, so a frame 1280 wide starts at 720 − 640
    // = 80, and the height is capped to 875 and placed at the area's top, 25. Row 4: the centred
    // frame would start at −1250 and so pass the area's right edge at 0; it moves to −1280, and
    // its 900 height moves up to end at 1050, giving 150. Last row: the 484 × 644 minimum beats
    // the 400 × 500 area and sits at its corner.
    const Row rows[] = {
        {"default window under a menu bar", {330, 35, 780, 840}, {0, 25, 1440, 875}, {}, {80, 25, 1280, 875}},
        {"a larger window keeps its size", {2000, 100, 1600, 1000}, {0, 0, 2560, 1415}, {}, {960, 100, 1600, 1000}},
        {"a small screen caps both sides", {100, 50, 780, 600}, {0, 0, 1024, 700}, {}, {0, 0, 1024, 700}},
        {"low on a screen left of the primary one", {-1000, 600, 780, 840}, {-1920, 0, 1920, 1050}, {},
         {-1280, 150, 1280, 900}},
        {"the minimum wins over a smaller area", {50, 40, 780, 840}, {0, 20, 400, 500}, {484, 644},
         {0, 20, 484, 644}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Workspace::expandedFrame(row.frame, row.available, row.minimum), row.expected);
    }
}

TEST(DesktopEditorWorkspaceTest, OnlyABooleanTrueCountsAsExpanded)
{
    struct Row {
        const char* name;
        std::optional<QVariant> stored;
        bool expanded;
    };
    // Only a real boolean true counts: the text yes, the number 1 and even the bytes true all read
    // as not expanded.
    const Row rows[] = {
        {"absent", std::nullopt, false},
        {"true", QVariant(true), true},
        {"false", QVariant(false), false},
        {"the text yes", QVariant(QStringLiteral("yes")), false},
        {"a number", QVariant(1), false},
        {"data", QVariant(QByteArray("true")), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        InMemorySettingsStore settings;
        if (row.stored)
            settings.setValue(expandedKey, *row.stored);
        EXPECT_EQ(Workspace::isExpanded(settings), row.expanded);
    }

    // The INI file keeps a boolean as text, read back as text by a new run
    // (one process reading its own writes gets the boolean from Qt's cache).
    struct FileRow {
        const char* line;
        bool expanded;
    };
    // The file is written by hand so that a fresh IniSettingsStore reads the value as text; the
    // text true still counts as expanded, while false and yes do not.
    for (const FileRow& row : {FileRow{"true", true}, FileRow{"false", false}, FileRow{"yes", false}}) {
        SCOPED_TRACE(row.line);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("settings.ini"));
        QFile ini(file);
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(QByteArray("[General]\n") + Workspace::expandedKey + "=" + row.line + "\n");
        ini.close();
        EXPECT_EQ(Workspace::isExpanded(IniSettingsStore(file)), row.expanded);
    }
}

TEST(DesktopEditorWorkspaceTest, EachStopLeavesTheWindowAndTheFlagAlone)
{
    // Each setup blocks or allows the step in one way, and each row pairs it with the outcome
    // expandWindowOnce must report.
    enum class Setup { none, screenGone, windowGone, screenMoved, fullScreen, flagSet, flagNotBoolean, neverShown, largeMinimum };
    struct Row {
        const char* name;
        Setup setup;
        Workspace::Outcome outcome;
    };
    const Row rows[] = {
        {"screen destroyed", Setup::screenGone, Workspace::Outcome::gone},
        {"window destroyed", Setup::windowGone, Workspace::Outcome::gone},
        {"screen now in another window", Setup::screenMoved, Workspace::Outcome::inAnotherWindow},
        {"full screen", Setup::fullScreen, Workspace::Outcome::fullScreen},
        {"already expanded", Setup::flagSet, Workspace::Outcome::alreadyExpanded},
        {"never shown, so on no screen", Setup::neverShown, Workspace::Outcome::noScreen},
        {"a flag that is not a boolean", Setup::flagNotBoolean, Workspace::Outcome::expanded},
        {"nothing in the way", Setup::none, Workspace::Outcome::expanded},
        {"a minimum larger than the screen", Setup::largeMinimum, Workspace::Outcome::expanded},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        InMemorySettingsStore settings;
        // host is the top-level window and screen a child widget inside it; both are passed
        // through QPointer so the step can notice either one being destroyed.
        auto host = std::make_unique<QWidget>();
        QWidget other;
        auto* screen = new QWidget(host.get());
        host->resize(300, 200);
        host->move(40, 30);
        if (row.setup == Setup::largeMinimum)
            host->setMinimumSize(QGuiApplication::primaryScreen()->availableSize() + QSize(200, 100));
        if (row.setup == Setup::fullScreen)
            host->showFullScreen();
        else if (row.setup != Setup::neverShown)
            host->show();
        if (row.setup != Setup::neverShown) {
            ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        }
        const QRect before = host->frameGeometry();
        const QPointer<QWidget> screenRef(screen);
        const QPointer<QWidget> windowRef(host.get());
        if (row.setup == Setup::screenGone)
            delete screen;
        if (row.setup == Setup::windowGone) {
            // The screen outlives its window.
            screen->setParent(&other);
            host.reset();
        }
        // Moved under a window that is never shown, the screen now belongs to another window than
        // the one passed in.
        if (row.setup == Setup::screenMoved)
            screen->setParent(&other);
        if (row.setup == Setup::flagSet)
            settings.setValue(expandedKey, true);
        // A flag that is not a boolean does not count as set, so the step runs and overwrites it
        // with true.
        if (row.setup == Setup::flagNotBoolean)
            settings.setValue(expandedKey, QStringLiteral("yes"));

        EXPECT_EQ(Workspace::expandWindowOnce(screenRef, windowRef, settings), row.outcome);
        // minimumSize is a client size, so the frame's decoration is added to it before it is
        // compared with frames.
        if (row.outcome == Workspace::Outcome::expanded) {
            EXPECT_EQ(settings.value(expandedKey), std::optional<QVariant>(true));
            const QSize decoration = host->frameGeometry().size() - host->size();
            const QRect expected =
                Workspace::expandedFrame(before, usableArea(*host), QSizeF(host->minimumSize() + decoration));
            EXPECT_EQ(host->frameGeometry(), expected);
            // For this small host at 40, 30, the grown frame reaches the usable area's top-left
            // corner.
            EXPECT_EQ(expected.topLeft(), usableArea(*host).topLeft());
        } else {
            // On every stop the flag is true only if the row stored it beforehand, and a window
            // that still exists keeps the frame it had.
            EXPECT_EQ(settings.value(expandedKey) == std::optional<QVariant>(true), row.setup == Setup::flagSet);
            if (host) {
                EXPECT_EQ(host->frameGeometry(), before);
            }
        }
    }
}

class DesktopEditorWorkspaceViewTest : public ::testing::Test, public EditFixture {
protected:
    // Each test starts with no stored flag in the fixture's settings, a 300 × 200 window at 40,
    // 30, and a minimum of 240 × 180.
    DesktopEditorWorkspaceViewTest()
    {
        settings->remove(expandedKey);
        // No such project: the load ends at once, the screen just shows.
        // Placed without a layout, so the editor's own minimum size does not
        // decide the window's.
        view = new KavroEditView(makeModel(QUuid::createUuid()), &window);
        view->setGeometry(0, 0, 300, 200);
        window.setMinimumSize(240, 180);
        window.resize(300, 200);
        window.move(40, 30);
    }

    QWidget window;
    // A QPointer, because one test deletes the view while its window is still being shown.
    QPointer<KavroEditView> view;
};

TEST_F(DesktopEditorWorkspaceViewTest, TheFirstShowingGrowsTheWindowAndLaterOnesLeaveIt)
{
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The step runs as part of the first showing, and the test waits for the flag that step
    // stores.
    WAIT_UNTIL(Workspace::isExpanded(*settings));
    // The step ran while the window was being exposed: the frame it started
    // from is the one the window was given, decoration included.
    const QSize decoration = window.frameGeometry().size() - window.size();
    const QRect small(QPoint(40, 30), QSize(300, 200) + decoration);
    const QRect expected = Workspace::expandedFrame(small, usableArea(window));
    // Guards the check below: if the small frame already equalled the grown one, the check would
    // prove nothing.
    ASSERT_NE(expected.size(), small.size());
    EXPECT_EQ(window.frameGeometry(), expected);
    // The client area is the frame less the decoration.
    EXPECT_EQ(window.size(), expected.size() - decoration);

    // The user makes it small again; the next showing leaves it so.
    window.resize(300, 200);
    window.move(40, 30);
    turnEventLoop();
    view->hide();
    view->show();
    turnEventLoop();
    EXPECT_EQ(window.frameGeometry(), small);
}

TEST_F(DesktopEditorWorkspaceViewTest, AFullScreenWindowWaitsUntilItLeavesFullScreen)
{
    // In full screen the step stops without storing the flag; after showNormal, the next showing
    // of the view grows the normal frame.
    window.showFullScreen();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    turnEventLoop();
    EXPECT_TRUE(window.isFullScreen());
    EXPECT_FALSE(settings->contains(expandedKey));

    window.showNormal();
    WAIT_UNTIL(!window.isFullScreen());
    turnEventLoop();
    const QRect normal = window.frameGeometry();
    ASSERT_NE(Workspace::expandedFrame(normal, usableArea(window)), normal);
    view->hide();
    view->show();
    WAIT_UNTIL(Workspace::isExpanded(*settings));
    EXPECT_EQ(window.frameGeometry(), Workspace::expandedFrame(normal, usableArea(window)));
}

TEST_F(DesktopEditorWorkspaceViewTest, AScreenClosedBeforeTheStepRunsChangesNothing)
{
    window.show();
    // The view is deleted before the window is exposed, so the step has nothing to act on: the
    // size stays 300 × 200 and no flag is stored.
    delete view;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    turnEventLoop();
    EXPECT_EQ(window.size(), QSize(300, 200));
    EXPECT_FALSE(settings->contains(expandedKey));
}

} // namespace
} // namespace kavro
