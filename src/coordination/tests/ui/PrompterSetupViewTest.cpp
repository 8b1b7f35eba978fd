/*
 * Drives the prompter setup view against a link coordinator fixture whose fake engine supplies
 * peer rows. It checks which teleprompters appear as choice cards, and that choosing by mouse or
 * keyboard goes through the coordinator's selection and shows its refusals as plain text. It also
 * checks that the view locks its controls while another project records. SetUp builds the
 * coordinator and signs in with a fresh ID before any view is made. setPeers both replaces the
 * rows and announces them, while writing engine->rows alone leaves the view on its old list.
 */
#include "coordination/ui/KavroPrompterSetupView.h"

#include "coordination/tests/LinkCoordinatorTestSupport.h"
#include "coordination/tests/ui/PrompterCanvasTestSupport.h"
#include "coordination/ui/KavroNearbyDevicesView.h"
#include "coordination/ui/KavroPrompterCanvas.h"
#include "coordination/ui/KavroPrompterChoiceCard.h"
#include "coordination/ui/KavroPrompterControls.h"

#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSlider>

#include <thread>

namespace kavro {
namespace {

using testing::LinkCoordinatorFixture;
using testing::newID;

const QString kScript = QStringLiteral("One line\nTwo lines\nThree\nFour\nFive\nSix\nSeven\nEight\nNine\nTen");

// Builds a connected, available peer in the prompter role that supports session control. Only the
// account-verified flag follows eligible, so passing false isolates that one check.
VrelLinkPeer teleprompter(const QString& id, const QString& name, const QString& platform, bool eligible = true)
{
    VrelLinkPeer peer;
    peer.id = id;
    peer.name = name;
    peer.platform = platform;
    peer.role = VrelLinkRole::prompter;
    peer.connectionState = QStringLiteral("connected");
    peer.isConnected = true;
    peer.isAvailable = true;
    peer.isAccountVerified = eligible;
    peer.supportsSessionControl = true;
    return peer;
}

class PrompterSetupViewTest : public LinkCoordinatorFixture {
protected:
    void SetUp() override
    {
        makeCoordinator();
        signIn(newID());
    }
    // The view is shown and exposed before returning, because showing it is when the project
    // becomes active and its script reaches the prompter, as the second test checks.
    std::unique_ptr<KavroPrompterSetupView> showView(const QUuid& project, const QString& script = kScript)
    {
        auto view = std::make_unique<KavroPrompterSetupView>(project, script, *coordinator);
        view->resize(760, 1400);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        return view;
    }
    // Emits changed after replacing the rows so listeners re-read them; the refusal case relies on
    // skipping this step.
    void setPeers(QList<VrelLinkPeer> peers)
    {
        engine->rows = std::move(peers);
        emit engine->changed();
    }
    // Returns the titles of checked cards in card order, so an empty list means no card is marked
    // and two entries would mean a double mark.
    static QStringList marked(const KavroPrompterSetupView& view)
    {
        QStringList titles;
        for (KavroPrompterChoiceCard* card : view.choiceCards())
            if (card->isChecked())
                titles << card->title();
        return titles;
    }
    // Sends a real mouse click at the widget's centre rather than calling click(), so disabled
    // cards and sliders ignore it as they would a user's click.
    static void click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center()); }
    // Advances the preview a few frames; true when its text moved.
    static bool previewScrolls(KavroPrompterCanvas& canvas)
    {
        // Layout is waited for before the baseline is read, so the offset belongs to laid-out
        // text. The short sleeps give each tick elapsed time, so six ticks at a playing speed move
        // the offset measurably.
        testing::waitForLayout(canvas);
        const double before = canvas.scroll().offset();
        for (int i = 0; i < 6; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            canvas.tick();
        }
        return canvas.scroll().offset() > before;
    }

    QUuid project = QUuid::createUuid();
};

// Choices start with the local This device card, followed by one card per eligible teleprompter.
// Here an unverified prompter and a verified camera both stay out.
TEST_F(PrompterSetupViewTest, ChoicesFollowTheEligibleTeleprompters)
{
    // Only connected, verified teleprompters are choices: none here.
    VrelLinkPeer camera = teleprompter(newID(), QStringLiteral("Phone"), QStringLiteral("iPhone"));
    camera.role = VrelLinkRole::camera;
    setPeers({teleprompter(newID(), QStringLiteral("Unverified"), QStringLiteral("iPad"), false), camera});
    auto view = showView(project);
    ASSERT_EQ(view->choiceCards().size(), 1);
    EXPECT_EQ(view->choiceCards()[0]->title(), QStringLiteral("This device"));
    EXPECT_EQ(view->choiceCards()[0]->subtitle(), QStringLiteral("Read your script beside the recording preview."));
    EXPECT_EQ(view->choiceCards()[0]->markSymbol(), QStringLiteral("checkmark.circle.fill"));
    EXPECT_EQ(marked(*view), QStringList{QStringLiteral("This device")});
    // The hint shows while no remote card exists and hides once one appears further on.
    EXPECT_TRUE(view->noRemoteHint()->isVisible());
    EXPECT_EQ(view->noRemoteHint()->text(),
              QStringLiteral("Open Kavro Vrel on the other device and select the Teleprompter role in Account settings."));

    const QString studio = newID();
    const QString tablet = newID();
    setPeers({teleprompter(studio, QStringLiteral("Studio"), QStringLiteral("Mac")),
              teleprompter(tablet, QStringLiteral("Tablet"), QStringLiteral("iPad"))});
    const auto cards = view->choiceCards();
    ASSERT_EQ(cards.size(), 3);
    EXPECT_EQ(cards[1]->title(), QStringLiteral("Studio"));
    // Subtitles join the platform and the connection state with a middle dot.
    EXPECT_EQ(cards[1]->subtitle(), QStringLiteral("Mac \u00B7 connected"));
    EXPECT_EQ(cards[2]->subtitle(), QStringLiteral("iPad \u00B7 connected"));
    // Unselected cards show the empty circle mark, while the selected one shows
    // checkmark.circle.fill.
    EXPECT_EQ(cards[1]->markSymbol(), QStringLiteral("circle"));
    EXPECT_FALSE(view->noRemoteHint()->isVisible());

    // The mark follows the coordinator's selection, whoever changed it.
    coordinator->selectPrompter(tablet);
    EXPECT_EQ(marked(*view), QStringList{QStringLiteral("Tablet")});

    // The selected teleprompter goes away: no card is marked until the
    // selection changes.
    setPeers({teleprompter(studio, QStringLiteral("Studio"), QStringLiteral("Mac"))});
    // The coordinator still holds the vanished ID, so the view has no card to mark and marks none
    // rather than falling back to This device.
    ASSERT_EQ(view->choiceCards().size(), 2);
    ASSERT_EQ(coordinator->selectedPrompterID(), std::optional<QString>(tablet));
    EXPECT_TRUE(marked(*view).isEmpty());
    // Clearing the selection to nullopt is what marks This device again.
    coordinator->selectPrompter(std::nullopt);
    EXPECT_EQ(marked(*view), QStringList{QStringLiteral("This device")});
}

TEST_F(PrompterSetupViewTest, ChoosingACardSelectsItAndARefusalShowsTheCoordinatorsSentence)
{
    const QString studio = newID();
    setPeers({teleprompter(studio, QStringLiteral("Studio"), QStringLiteral("Mac"))});
    auto view = showView(project);
    // Shown: the project's script became the teleprompter's.
    EXPECT_EQ(coordinator->activeProjectID(), std::optional<QUuid>(project));
    EXPECT_EQ(coordinator->prompter().state().script, kScript);
    EXPECT_FALSE(view->errorLine()->isVisible());

    // Card 0 is This device in every list here, so index 1 is the first remote card.
    KavroPrompterChoiceCard* remote = view->choiceCards()[1];
    click(remote);
    EXPECT_EQ(coordinator->selectedPrompterID(), std::optional<QString>(studio));
    EXPECT_EQ(marked(*view), QStringList{QStringLiteral("Studio")});
    // The keyboard chooses too.
    view->choiceCards()[0]->setFocus();
    // Space on the focused local card selects it, which the coordinator records as no selected
    // prompter.
    QTest::keyClick(view->choiceCards()[0], Qt::Key_Space);
    EXPECT_EQ(coordinator->selectedPrompterID(), std::nullopt);
    QTest::keyClick(remote, Qt::Key_Return);
    EXPECT_EQ(coordinator->selectedPrompterID(), std::optional<QString>(studio));

    // The device left before the list was redrawn: the coordinator refuses
    // and its sentence shows in the error line.
    coordinator->selectPrompter(std::nullopt);
    // Rows are cleared without emitting changed, so the card stays on screen while the coordinator
    // no longer knows the peer. The click then reaches the coordinator, which refuses it.
    engine->rows.clear();
    click(remote);
    EXPECT_EQ(coordinator->selectedPrompterID(), std::nullopt);
    ASSERT_TRUE(view->errorLine()->isVisible());
    EXPECT_EQ(view->errorLine()->text(), QStringLiteral("Choose a connected, same-account teleprompter."));

    // An error can carry a peer's text: shown as it is, never as markup.
    coordinator->setError(QStringLiteral("<b>Busy</b> &amp; away"));
    EXPECT_EQ(view->errorLine()->text(), QStringLiteral("<b>Busy</b> &amp; away"));
    // PlainText keeps the tags and the entity literal; rich text would render them.
    EXPECT_EQ(view->errorLine()->textFormat(), Qt::PlainText);

    // A script the teleprompter cannot take is refused when the screen shows.
    auto empty = showView(QUuid::createUuid(), QString());
    EXPECT_EQ(empty->errorLine()->text(), QStringLiteral("Use a nonempty script of no more than 40,000 characters."));
}

TEST_F(PrompterSetupViewTest, WhileAnotherProjectRecordsNothingChangesButThePreviewRuns)
{
    const QString studio = newID();
    setPeers({teleprompter(studio, QStringLiteral("Studio"), QStringLiteral("Mac"))});
    const QUuid recordingProject = QUuid::createUuid();
    // Another project takes the teleprompter and starts a take before the view exists, so the view
    // opens in its locked state.
    ASSERT_TRUE(coordinator->preparePrompter(recordingProject, kScript));
    coordinator->setRecording(true);
    // The take's teleprompter is running.
    TeleprompterState state = coordinator->prompter().state();
    state.isPlaying = true;
    state.speed = 400;
    coordinator->prompter().setState(state);

    // The view's project differs from the recording one, so its script must not replace the
    // take's, and the active project stays the recording project.
    auto view = showView(project, QStringLiteral("Another script"));
    ASSERT_TRUE(view->warning()->isVisible());
    EXPECT_EQ(view->errorLine()->text(), QString::fromUtf8(KavroPrompterSetupView::kWarningText));
    EXPECT_EQ(coordinator->activeProjectID(), std::optional<QUuid>(recordingProject));

    // Every input tried below must leave the prompter state exactly as before and the selection
    // empty: card clicks, play, restart, and a click then End on the text size slider.
    const TeleprompterState before = coordinator->prompter().state();
    for (KavroPrompterChoiceCard* card : view->choiceCards()) {
        EXPECT_FALSE(card->isEnabled());
        click(card);
    }
    click(view->playButton());
    click(view->restartButton());
    QSlider* textSize = view->appearance()->slider(KavroPrompterControls::Slider::textSize);
    // Clicking the slider first gives it focus, so the End key would reach it if it were enabled.
    click(textSize);
    QTest::keyClick(textSize, Qt::Key_End);
    EXPECT_EQ(coordinator->selectedPrompterID(), std::nullopt);
    EXPECT_EQ(coordinator->prompter().state(), before);

    // The button reads what the state does, whoever started it.
    EXPECT_EQ(view->playButton()->text(), QStringLiteral("Pause"));
    EXPECT_EQ(view->playSymbol(), QStringLiteral("pause.fill"));
    // The preview keeps scrolling at the take's speed of 400 while its controls are locked.
    EXPECT_TRUE(previewScrolls(*view->preview()));
    // The nearby panel stays usable.
    EXPECT_TRUE(view->nearby()->refreshButton()->isEnabled());

    // The take ends: everything is live again.
    coordinator->setRecording(false);
    EXPECT_FALSE(view->warning()->isVisible());
    EXPECT_TRUE(view->choiceCards()[1]->isEnabled());
    EXPECT_TRUE(view->appearance()->isEnabled());
}

// Hiding a view while its test scroll plays pauses playback. Once this project records, the same
// hide leaves playback on.
TEST_F(PrompterSetupViewTest, LeavingStopsATestScrollButNeverATake)
{
    auto view = showView(project);
    EXPECT_EQ(view->playButton()->text(), QStringLiteral("Test scroll"));
    click(view->playButton());
    ASSERT_TRUE(coordinator->prompter().state().isPlaying);
    EXPECT_EQ(view->playButton()->text(), QStringLiteral("Pause"));
    EXPECT_TRUE(previewScrolls(*view->preview()));
    view->hide();
    EXPECT_FALSE(coordinator->prompter().state().isPlaying);

    // This project records: leaving leaves its teleprompter running.
    view->show();
    click(view->playButton());
    // Recording starts after play, so the hide sees a running take of this same project, which has
    // been active since the view first showed.
    coordinator->setRecording(true);
    view->hide();
    EXPECT_TRUE(coordinator->prompter().state().isPlaying);
}

TEST_F(PrompterSetupViewTest, LongAndOddNamesNeitherWidenTheScreenNorReadAsMarkup)
{
    QList<VrelLinkPeer> peers;
    for (int i = 0; i < 12; ++i)
        peers.append(teleprompter(newID(), QString(60, QChar(u'W')), QStringLiteral("<i>x</i>")));
    peers.append(teleprompter(newID(), QStringLiteral("<i>x</i>"), QString(20, QChar(u'M'))));
    setPeers(peers);
    auto view = std::make_unique<KavroPrompterSetupView>(project, kScript, *coordinator);
    view->resize(420, 6000); // the screen that embeds it scrolls it
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    // Processing events lets the layouts settle before any size is read.
    QCoreApplication::processEvents();

    // The minimum width hint must fit in 420, so no label's text forces the view wider.
    EXPECT_LE(view->minimumSizeHint().width(), 420);
    const auto cards = view->choiceCards();
    // Thirteen peers plus This device.
    ASSERT_EQ(cards.size(), 14);
    EXPECT_EQ(cards.last()->title(), QStringLiteral("<i>x</i>"));
    // A name longer than the line is broken over lines, not cut off.
    const QLabel* longTitle = cards[1]->findChild<QLabel*>(QStringLiteral("choiceTitle"));
    // A height of at least two font lines shows the title wrapped; an elided or clipped title
    // would stay one line tall.
    EXPECT_GE(longTitle->height(), 2 * longTitle->fontMetrics().height());
    for (KavroPrompterChoiceCard* card : cards) {
        // The card, and the selection mark at its trailing edge, stay inside the screen.
        const QRect inView(card->mapTo(view.get(), QPoint(0, 0)), card->size());
        EXPECT_LE(inView.right(), view->width()) << card->title().toStdString();
        // Every label in every card must be PlainText, so markup in names and platforms shows
        // exactly as typed.
        for (QLabel* label : card->findChildren<QLabel*>())
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    // The nearby panel's refresh button must also stay within the 420-pixel width.
    const QRect refresh(view->nearby()->refreshButton()->mapTo(view.get(), QPoint(0, 0)),
                        view->nearby()->refreshButton()->size());
    EXPECT_LE(refresh.right(), view->width());
}

} // namespace
} // namespace kavro
