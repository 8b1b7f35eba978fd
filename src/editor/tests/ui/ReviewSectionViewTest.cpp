// The editor's review section and analysis-failure block offscreen, over a
// loaded model: counts, "Undo", the script checks, and the fallback button.
#include "editor/tests/EditTestSupport.h"

#include "autoedit/PhoneAutoEditError.h"
#include "editor/ui/KavroEditView.h"
#include "editor/ui/KavroReviewSection.h"
#include "review/ui/KavroReviewTimeline.h"
#include "review/ui/KavroSectionDetailsView.h"
#include "style/KavroDisclosure.h"

#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <qcoro/qcorotimer.h>

namespace kavro {
namespace {

using namespace edittest;

// Fields not set here keep their defaults.
ReviewClip clip(qint64 id, double start, double end, bool keep)
{
    ReviewClip made;
    made.id = id;
    made.start = start;
    made.end = end;
    made.keep = keep;
    return made;
}

// An engine that waits until released, then fails as auto edit does when it
// finds nothing to keep.
QCoro::Task<PhoneAutoEditResult> failingEngine(bool* released)
{
    // Polls the flag every 5 ms, so the model stays busy for as long as the test leaves released
    // false. This lets the tests check the busy state before letting the run fail.
    while (!*released)
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    throw PhoneAutoEditError(PhoneAutoEditError::Kind::noClips);
}

// store, makeModel and makeProject are used through EditFixture.
class ReviewSectionViewTest : public ::testing::Test, public EditFixture {
protected:
    // Touches the shared original once before any test, so reviewedProject can read its duration.
    static void SetUpTestSuite() { Original::shared(); }

    // The model gets a word callback that returns an empty optional and an engine that waits for
    // released. The view is shown at 900×700, and the helper waits up to 60 s for loading and busy
    // to end. The final processEvents flushes queued updates so the widgets reflect the loaded
    // model.
    std::unique_ptr<KavroEditView> shownView(const QUuid& id)
    {
        auto view = std::make_unique<KavroEditView>(makeModel(
            id, [](auto&&...) { return std::optional<QList<PhoneAutoEditWord>>(); },
            [this](KavroAutoEditRequest) { return failingEngine(&released); }));
        view->resize(900, 700);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !view->model().isLoading() && !view->model().isBusy(); }, 60000));
        EXPECT_TRUE(view->model().canEdit());
        QCoreApplication::processEvents();
        return view;
    }

    // Keeps 0.2–1.0, cuts 1.0–1.6 and keeps 1.6 to the end. Together with the cut gap from 0 to
    // 0.2, that yields "2 kept · 2 cut". The flags become the script checks.
    QUuid reviewedProject(const QStringList& flags)
    {
        return makeProject([&](KavroProject& project) {
            const double end = Original::shared().duration;
            project.clips = QList<ReviewClip>{clip(1, 0.2, 1.0, true), clip(2, 1.0, 1.6, false), clip(3, 1.6, end, true)};
            project.duration = end;
            project.reviewFlags = flags;
        });
    }

    // Shared by failingEngine and the tests. While it is false, any auto edit the tests start
    // stays busy.
    bool released = false;
};

TEST_F(ReviewSectionViewTest, CountsUndoAndScriptChecksFollowTheReview)
{
    // The markup is expected back unchanged in a PlainText label, so its tags are shown literally
    // and never rendered. The label is also found by an object name equal to this text.
    const QString markup = QStringLiteral("<b>Check</b> the <a href=\"x\">second</a> line");
    const QUuid id = reviewedProject({markup, QStringLiteral("Second check")});
    auto view = shownView(id);
    KavroReviewSection* section = view->reviewSection();
    KavroEditModel& model = view->model();

    // The gap the document adds before the first section counts as cut.
    EXPECT_TRUE(section->isVisible());
    EXPECT_EQ(section->counts()->text(), QStringLiteral("2 kept \u00b7 2 cut"));
    EXPECT_TRUE(section->undoButton()->isHidden());
    ASSERT_TRUE(section->checks());
    EXPECT_EQ(section->checks()->titleButton()->text(), QStringLiteral("2 script checks"));
    EXPECT_FALSE(section->checks()->isExpanded());
    EXPECT_FALSE(section->checks()->content()->isVisible());
    const auto* flag = section->checks()->findChild<QLabel*>(markup);
    ASSERT_TRUE(flag);
    EXPECT_EQ(flag->text(), markup);
    EXPECT_EQ(flag->textFormat(), Qt::PlainText);
    section->checks()->titleButton()->click();
    EXPECT_TRUE(section->checks()->isExpanded());
    // Once expanded, the list is capped by its scroll area at flagsHeight.
    EXPECT_LE(section->checks()->findChild<QScrollArea*>()->maximumHeight(), KavroReviewSection::flagsHeight);

    // A change reaches the section after the call that made it has returned.
    model.setSectionKeep(2, true);
    EXPECT_EQ(section->counts()->text(), QStringLiteral("2 kept \u00b7 2 cut"));
    WAIT_UNTIL((section->counts()->text()) == (QStringLiteral("3 kept \u00b7 1 cut")));
    EXPECT_FALSE(section->undoButton()->isHidden());
    EXPECT_TRUE(section->undoButton()->isEnabled());
    EXPECT_FALSE(section->undoButton()->icon().isNull());

    // Busy: "Undo" stays but cannot be pressed.
    model.startAutoEdit();
    // With released still false, the failing engine keeps the model busy here.
    WAIT_UNTIL(!section->undoButton()->isEnabled());
    EXPECT_FALSE(section->undoButton()->isHidden());
    released = true;
    WAIT_UNTIL(!model.isBusy());
    WAIT_UNTIL(section->undoButton()->isEnabled());

    // Undo restores "2 kept · 2 cut", and the button hides again once nothing is left to undo.
    section->undoButton()->click();
    WAIT_UNTIL((section->counts()->text()) == (QStringLiteral("2 kept \u00b7 2 cut")));
    WAIT_UNTIL(section->undoButton()->isHidden());

    // Thousands of checks, then none.
    QStringList many;
    for (int i = 0; i < 3000; ++i)
        many.append(QStringLiteral("Check %1").arg(i));
    // Flags written to the store reach the section only through the explicit sync(). The
    // disclosure stays expanded from the earlier click, and with no flags the checks widget is
    // removed altogether.
    store.setReviewFlags(many, id);
    section->sync();
    EXPECT_EQ(section->checks()->titleButton()->text(), QStringLiteral("3000 script checks"));
    EXPECT_TRUE(section->checks()->isExpanded());
    store.setReviewFlags({}, id);
    section->sync();
    EXPECT_FALSE(section->checks());
}

TEST_F(ReviewSectionViewTest, TheKeepSwitchInThePanelChangesTheReview)
{
    const QUuid id = reviewedProject({});
    auto view = shownView(id);
    KavroReviewSection* section = view->reviewSection();
    KavroReviewTimeline* panel = section->panel();
    ASSERT_TRUE(panel);
    EXPECT_FALSE(panel->editingDisabled());
    EXPECT_EQ(panel->document(), *view->model().timelineDocument());

    // The details card is rebuilt from the new document after the switch's
    // own handler has returned.
    const auto clips = view->model().timelineDocument()->clips();
    // Index 2 of the document is a cut section, as the unchecked switch shows.
    panel->selectSection(clips[2]);
    WAIT_UNTIL(panel->details() && panel->details()->keepSwitch()->isVisible());
    EXPECT_FALSE(panel->details()->keepSwitch()->isChecked());
    panel->details()->keepSwitch()->click();
    // The document changes at once, while the counts, the panel's document and the stored clips
    // catch up later.
    EXPECT_TRUE(view->model().timelineDocument()->sections()[2].keep);
    WAIT_UNTIL((section->counts()->text()) == (QStringLiteral("3 kept \u00b7 1 cut")));
    WAIT_UNTIL((panel->document()) == (*view->model().timelineDocument()));
    EXPECT_EQ(store.project(id)->clips, view->model().timelineDocument()->clips());
    WAIT_UNTIL(panel->details() && panel->details()->keepSwitch()->isChecked());

    // Busy: the panel is told it cannot edit, and a flip changes nothing.
    view->model().startAutoEdit();
    WAIT_UNTIL(panel->editingDisabled());
    const KavroTimelineDocument before = *view->model().timelineDocument();
    // While busy, the panel's request leaves the document exactly as it was.
    panel->setSectionKept(clips[2].id, false);
    EXPECT_EQ(*view->model().timelineDocument(), before);
    released = true;
    WAIT_UNTIL(!view->model().isBusy());
    WAIT_UNTIL(!panel->editingDisabled());
}

TEST_F(ReviewSectionViewTest, TheFailureBlockOffersSilenceCutsOnlyWithoutSections)
{
    for (const bool reviewed : {false, true}) {
        SCOPED_TRACE(reviewed);
        // Set before each view is built, so every auto edit fails at once.
        released = true;
        // A project from makeProject has no sections, so its review section starts hidden.
        auto view = shownView(reviewed ? reviewedProject({}) : makeProject());
        KavroAnalysisFailureBlock* block = view->analysisFailureBlock();
        EXPECT_TRUE(block->isHidden());
        EXPECT_EQ(view->reviewSection()->isHidden(), !reviewed);

        view->model().startAutoEdit();
        WAIT_UNTIL(view->model().analysisFailure());
        WAIT_UNTIL(!block->isHidden());
        EXPECT_EQ(block->text()->text(), *view->model().analysisFailure());
        EXPECT_EQ(block->text()->textFormat(), Qt::PlainText);
        // The silence-only fallback is offered only when there are no sections.
        EXPECT_EQ(block->silenceOnlyButton()->isHidden(), reviewed);
        if (reviewed)
            continue;

        EXPECT_TRUE(block->silenceOnlyButton()->isEnabled());
        // The fallback builds a review, then the failure block hides and the review section
        // appears with one script check.
        block->silenceOnlyButton()->click();
        WAIT_UNTIL(!view->model().buildingSilenceOnlyReview());
        ASSERT_TRUE(view->model().timelineDocument());
        WAIT_UNTIL(block->isHidden());
        WAIT_UNTIL(!view->reviewSection()->isHidden());
        ASSERT_TRUE(view->reviewSection()->checks());
        EXPECT_EQ(view->reviewSection()->checks()->titleButton()->text(), QStringLiteral("1 script check"));
    }
}

} // namespace
} // namespace kavro
