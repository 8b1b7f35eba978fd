/*
 * Tests the full-page teleprompter view built on the coordinator's prompter model. It covers when
 * the on-page buttons show, that they drive the model and follow changes made elsewhere, that
 * showing the view restarts the link engine and reports the canvas height, and that the buttons
 * never hide text at any scroll position. It also checks that the settings button opens a single
 * dialog holding the appearance controls. Tests change the model by copying its current state and
 * calling setState, so only the fields they name change.
 */
#include "coordination/ui/KavroTeleprompterView.h"

#include "coordination/tests/LinkCoordinatorTestSupport.h"
#include "coordination/tests/ui/PrompterCanvasTestSupport.h"
#include "coordination/ui/KavroPrompterCanvas.h"
#include "coordination/ui/KavroPrompterControls.h"

#include <QtWidgets/QDialog>
#include <QtWidgets/QToolButton>
#include <QtTest/QTest>

#include <thread>

namespace kavro {
namespace {

using testing::LinkCoordinatorFixture;

class TeleprompterViewTest : public LinkCoordinatorFixture {
protected:
    void SetUp() override
    {
        makeCoordinator();
        signIn(testing::newID());
    }
    // Each call builds a new 800×600 view and waits until its window is exposed, so layout and
    // painting work at a real size.
    std::unique_ptr<KavroTeleprompterView> showView()
    {
        auto view = std::make_unique<KavroTeleprompterView>(*coordinator);
        view->resize(800, 600);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        return view;
    }
    // Copies the whole state and changes only the script, so playback and appearance fields keep
    // their values.
    void setScript(const QString& script)
    {
        TeleprompterState state = coordinator->prompter().state();
        state.script = script;
        coordinator->prompter().setState(state);
    }
};

// The row shows on a Control device, and on a teleprompter until a prompt owner is set. Emitting
// changed makes the view re-read the owner written through the test access.
TEST_F(TeleprompterViewTest, TheButtonsHideWhileAControllerOwnsThisTeleprompter)
{
    auto view = showView();
    EXPECT_TRUE(view->buttonRow()->isVisible());
    coordinator->setRole(KavroDeviceRole::teleprompter);
    EXPECT_TRUE(view->buttonRow()->isVisible()); // nobody owns it yet: the buttons drive it here

    const QString owner = testing::newID();
    KavroLinkCoordinatorTestAccess::setPromptOwner(*coordinator, owner);
    emit coordinator->changed();
    EXPECT_FALSE(view->buttonRow()->isVisible());

    // The canvas still scrolls and reports to the owner.
    setScript(QStringLiteral("One\nTwo\nThree\nFour\nFive\nSix\nSeven"));
    testing::waitForLayout(*view->canvas());
    TeleprompterState state = coordinator->prompter().state();
    state.isPlaying = true;
    state.speed = 400;
    // Sent messages are cleared just before play starts, so every report counted below comes from
    // this playback.
    engine->sent.clear();
    coordinator->prompter().setState(state);
    // Twelve ticks spaced by 5 ms sleeps give the scroll elapsed time to advance.
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        view->canvas()->tick();
    }
    EXPECT_GT(view->canvas()->scroll().offset(), 0);
    int progressReports = 0;
    // Only promptProgress messages addressed to the owner count; other kinds, or messages to other
    // peers, are ignored.
    for (const auto& [message, peer] : engine->sent)
        if (message.kind == VrelV2PeerMessage::Kind::promptProgress && peer == owner)
            ++progressReports;
    EXPECT_GE(progressReports, 2); // the play change, then every sixth tick

    // Only a Control device drives it itself.
    coordinator->setRole(KavroDeviceRole::control);
    // The owner is set again after the role change, so the visible row is checked with an owner
    // still present.
    KavroLinkCoordinatorTestAccess::setPromptOwner(*coordinator, owner);
    emit coordinator->changed();
    EXPECT_TRUE(view->buttonRow()->isVisible());
}

TEST_F(TeleprompterViewTest, TheButtonsDriveTheModelAndThePlaySymbolFollowsIt)
{
    auto view = showView();
    setScript(QStringLiteral("Hello"));
    KavroPrompterModel& prompter = coordinator->prompter();
    EXPECT_EQ(view->playSymbol(), QStringLiteral("play.fill"));
    view->playButton()->click();
    EXPECT_TRUE(prompter.state().isPlaying);
    EXPECT_EQ(view->playSymbol(), QStringLiteral("pause.fill"));
    EXPECT_EQ(view->playButton()->accessibleName(), QStringLiteral("Pause"));

    // A pause from elsewhere shows too.
    TeleprompterState state = prompter.state();
    state.isPlaying = false;
    prompter.setState(state);
    EXPECT_EQ(view->playSymbol(), QStringLiteral("play.fill"));

    // Restart is signalled by raising restartToken by exactly one per press rather than by a flag.
    const qint64 token = prompter.state().restartToken;
    view->restartButton()->click();
    EXPECT_EQ(prompter.state().restartToken, token + 1);
}

TEST_F(TeleprompterViewTest, ShowingItCatchesUpWithTheAccountAndItsHeightReachesTheModel)
{
    setScript(QStringLiteral("One line\nAnother line"));
    // Stopping the coordinator halts the fake engine first, so a running engine afterwards can
    // only come from showing the view.
    coordinator->stop();
    ASSERT_FALSE(engine->running);
    auto view = showView();
    EXPECT_TRUE(engine->running); // syncAccount restarted the stopped engine
    testing::waitForLayout(*view->canvas());

    // On a Control device with no remote teleprompter the report lands in the model.
    ASSERT_GT(view->canvas()->laidOutHeight(), 1);
    EXPECT_DOUBLE_EQ(coordinator->prompter().measuredHeight(), view->canvas()->laidOutHeight());
}

// The text pixels of the canvas's own picture that the page shows differently:
// something is drawn over them.
int coveredTextPixels(KavroTeleprompterView& view)
{
    // finishCanvas runs before the grabs so both images show the same settled frame. Both images
    // are converted to RGB32 so raw pixel() values compare equal whenever the colours match.
    testing::finishCanvas(*view.canvas());
    const QImage canvas = view.canvas()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage page = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // origin maps each canvas pixel to its place in the page image.
    const QPoint origin = view.canvas()->mapTo(&view, QPoint(0, 0));
    int covered = 0;
    int textPixels = 0;
    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
            const QColor pixel = canvas.pixelColor(x, y);
            // White type on black; the yellow reading line has no blue.
            if (pixel.blue() < 96)
                continue;
            ++textPixels;
            const QPoint at = origin + QPoint(x, y);
            // A text pixel counts as covered when it falls outside the page or the page shows a
            // different colour there. Background pixels are skipped, so overlaps on empty space
            // pass.
            if (!page.rect().contains(at) || page.pixel(at) != canvas.pixel(x, y))
                ++covered;
        }
    }
    // Every position the test looks at shows text.
    EXPECT_GT(textPixels, 0);
    return covered;
}

TEST_F(TeleprompterViewTest, TheButtonsNeverCoverTheTextAtAnyScrollPosition)
{
    setScript(QStringLiteral("Welcome back to the studio.\nToday we look at three things.\n"
                             "First, the light.\nThen the sound.\nThanks for watching."));
    // Three window sizes from narrow to wide, each with a fresh view.
    const QSize sizes[] = {{420, 500}, {800, 600}, {1280, 720}};
    for (const QSize size : sizes) {
        auto view = showView();
        view->resize(size);
        QCoreApplication::processEvents();
        ASSERT_TRUE(view->buttonRow()->isVisible());
        // The buttons are wholly on the page.
        const QRect buttons(view->buttonRow()->mapTo(view.get(), QPoint(0, 0)), view->buttonRow()->size());
        EXPECT_TRUE(view->rect().contains(buttons));
        // Every position of the text, from the start (the last line low on a
        // short script) to the end.
        for (int step = 0; step <= 20; ++step) {
            SCOPED_TRACE(QStringLiteral("%1x%2 at %3%").arg(size.width()).arg(size.height()).arg(step * 5).toStdString());
            TeleprompterState state = coordinator->prompter().state();
            // seekToken rises with each new seekProgress, the pair the state uses to move the
            // text. Progress runs 0, 0.05, … 1.0 over 21 steps, so step 3 seeks to 0.15.
            state.seekToken += 1;
            state.seekProgress = step / 20.0;
            coordinator->prompter().setState(state);
            EXPECT_EQ(coveredTextPixels(*view), 0);
        }
    }
}

TEST_F(TeleprompterViewTest, TheSettingsDialogHoldsTheAppearancePanel)
{
    auto view = showView();
    EXPECT_FALSE(view->showingSettings());
    // The first click opens the dialog, and showingSettings turns true with it.
    view->settingsButton()->click();
    ASSERT_TRUE(view->showingSettings());
    QDialog* dialog = view->settingsDialog();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Teleprompter"));
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_GE(dialog->minimumWidth(), 340);
    EXPECT_GE(dialog->minimumHeight(), 420);
    // The appearance panel is found as a child of the dialog. Its mirror switch writes to the
    // model, and the page's canvas shows the change.
    auto* controls = dialog->findChild<KavroPrompterControls*>();
    ASSERT_TRUE(controls);
    controls->mirrorSwitch()->click();
    EXPECT_TRUE(coordinator->prompter().state().mirror);
    EXPECT_TRUE(view->canvas()->state().mirror);

    view->settingsButton()->click(); // a second click keeps the one dialog
    EXPECT_EQ(view->settingsDialog(), dialog);
    dialog->close();
    // Deferred deletes are flushed so a dialog deleted after closing is gone before
    // showingSettings is read.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(view->showingSettings());
}

} // namespace
} // namespace kavro
