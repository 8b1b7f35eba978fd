#include "review/KavroReviewInitialFocus.h"

#include "review/tests/ReviewTestSupport.h"
#include "testing/AsyncTest.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <limits>
#include <memory>

namespace kavro {
namespace {

using State = KavroCutPlayback::State;
using reviewtest::clip;

const std::optional<QString> kSourceA = QStringLiteral("source-a");
const std::optional<QString> kSourceB = QStringLiteral("source-b");

// A ready player inside a section of an idle, enabled panel of source A.
KavroReviewFocusInputs ready(double sourceTime = 1.5)
{
    return {kSourceA, State::ready, true, sourceTime, false, false};
}

TEST(ReviewInitialFocusTest, OwnerRuleArmsANewIdentityAndKeepsTheSame)
{
    KavroReviewInitialFocus record;
    record.adoptOwner(std::nullopt);
    EXPECT_EQ(record, (KavroReviewInitialFocus{std::nullopt, true, false, false}));
    record.applied = true;
    record.adoptOwner(std::nullopt);   // absent again: the same owner
    EXPECT_TRUE(record.applied);
    record.adoptOwner(kSourceA);       // absent against present: different
    EXPECT_EQ(record, (KavroReviewInitialFocus{kSourceA, true, false, false}));
    record.suppressed = true;
    record.adoptOwner(QStringLiteral("source-a"));
    EXPECT_TRUE(record.suppressed);
    record.adoptOwner(kSourceB);
    EXPECT_EQ(record, (KavroReviewInitialFocus{kSourceB, true, false, false}));
}

TEST(ReviewInitialFocusTest, FirstFocusIsIssuedOnlyWhenEverythingAllowsIt)
{
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const auto inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::function<void(KavroReviewFocusState&, KavroReviewFocusInputs&)> arrange;
        bool issued;
    };
    const Case cases[] = {
        {"ready", [](auto&, auto&) {}, true},
        {"negative zero counts as zero", [](auto&, auto& in) { in.sourceTime = -0.0; }, true},
        {"negative time", [](auto&, auto& in) { in.sourceTime = -0.01; }, false},
        {"NaN", [nan](auto&, auto& in) { in.sourceTime = nan; }, false},
        {"infinite", [inf](auto&, auto& in) { in.sourceTime = inf; }, false},
        {"preparing", [](auto&, auto& in) { in.playerState = State::preparing; }, false},
        {"clip not in the document", [](auto&, auto& in) { in.currentClipIsInDocument = false; }, false},
        {"disabled", [](auto&, auto& in) { in.disabled = true; }, false},
        {"interacting", [](auto&, auto& in) { in.interacting = true; }, false},
        {"a selection", [](auto& s, auto&) { s.selectedID = 3; }, false},
        {"a pending focus", [](auto& s, auto&) { s.focus = KavroTimelineFocusRequest::make(4); }, false},
        {"already applied", [](auto& s, auto&) { s.initialFocus = {kSourceA, true, true, false}; }, false},
        {"suppressed", [](auto& s, auto&) { s.suppressInitialFocus(kSourceA); }, false},
        {"suppressed for another source", [](auto& s, auto&) { s.suppressInitialFocus(kSourceB); }, true},
        {"applied for another source", [](auto& s, auto&) { s.initialFocus = {kSourceB, true, true, false}; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KavroReviewFocusState state;
        KavroReviewFocusInputs inputs = ready();
        c.arrange(state, inputs);
        const auto focusBefore = state.focus;
        EXPECT_EQ(state.applyInitialFocus(inputs), c.issued);
        // The owner is adopted whether or not anything is issued.
        EXPECT_TRUE(state.initialFocus.hasOwner);
        EXPECT_EQ(state.initialFocus.owner, kSourceA);
        if (c.issued) {
            ASSERT_TRUE(state.focus);
            EXPECT_EQ(state.focus->time, inputs.sourceTime);
            EXPECT_EQ(state.initialFocusRequestID, state.focus->id);
            EXPECT_TRUE(state.initialFocus.applied);
        } else {
            EXPECT_EQ(state.focus, focusBefore);
        }
    }
}

TEST(ReviewInitialFocusTest, AppliedOrSuppressedStaysUntilADifferentSource)
{
    KavroReviewFocusState state;
    ASSERT_TRUE(state.applyInitialFocus(ready()));
    state.focus.reset();   // the timeline honoured it
    // The cut reloads (ready → preparing → ready) without a user action.
    EXPECT_FALSE(state.applyInitialFocus(ready(2)));

    // The same identity again keeps the record; a new one re-arms it and
    // clears selection and focus.
    state.selectedID = 4;
    state.sourceIdentityChanged(kSourceA);
    EXPECT_TRUE(state.initialFocus.applied);
    state.focus = KavroTimelineFocusRequest::make(1);
    state.initialFocusRequestID = state.focus->id;
    state.sourceIdentityChanged(kSourceB);
    EXPECT_FALSE(state.selectedID);
    EXPECT_FALSE(state.focus);
    EXPECT_FALSE(state.initialFocusRequestID);
    EXPECT_EQ(state.initialFocus, (KavroReviewInitialFocus{kSourceB, true, false, false}));
    KavroReviewFocusInputs b = ready(3);
    b.sourceIdentity = kSourceB;
    EXPECT_TRUE(state.applyInitialFocus(b));

    // A user who acts while the player still prepares: never a first focus
    // for this source, even once it is ready with the selection cleared.
    KavroReviewFocusState early;
    early.suppressInitialFocus(kSourceA);
    early.selectedID = 2;
    early.selectedID.reset();
    EXPECT_FALSE(early.applyInitialFocus(ready()));

    // A document without identity owns the record like any other; another
    // document without identity does not re-arm it.
    KavroReviewFocusState anonymous;
    KavroReviewFocusInputs none = ready();
    none.sourceIdentity.reset();
    ASSERT_TRUE(anonymous.applyInitialFocus(none));
    anonymous.focus.reset();
    anonymous.sourceIdentityChanged(std::nullopt);
    EXPECT_FALSE(anonymous.applyInitialFocus(none));
}

TEST(ReviewInitialFocusTest, SuppressionWithdrawsOnlyTheFirstFocusWhileItIsPending)
{
    KavroReviewFocusState pending;
    ASSERT_TRUE(pending.applyInitialFocus(ready()));
    pending.suppressInitialFocus(kSourceA);
    EXPECT_FALSE(pending.focus);
    EXPECT_FALSE(pending.initialFocusRequestID);
    EXPECT_TRUE(pending.initialFocus.suppressed);
    // The action's own focus, set afterwards, stays.
    pending.focus = KavroTimelineFocusRequest::make(2);
    pending.suppressInitialFocus(kSourceA);
    EXPECT_TRUE(pending.focus);

    KavroReviewFocusState replaced;
    ASSERT_TRUE(replaced.applyInitialFocus(ready()));
    const KavroTimelineFocusRequest own = KavroTimelineFocusRequest::make(7);
    replaced.focus = own;
    replaced.suppressInitialFocus(kSourceA);
    EXPECT_EQ(replaced.focus, own);
    EXPECT_FALSE(replaced.initialFocusRequestID);

    // A first focus the timeline has already consumed leaves nothing to withdraw.
    KavroReviewFocusState consumed;
    ASSERT_TRUE(consumed.applyInitialFocus(ready()));
    consumed.focus.reset();
    consumed.suppressInitialFocus(kSourceA);
    EXPECT_FALSE(consumed.focus);
    EXPECT_FALSE(consumed.initialFocusRequestID);
}

TEST(ReviewInitialFocusTest, ReadinessNeedsAReadyPlayerOnADocumentSectionInAnIdlePanel)
{
    const KavroTimelineDocument document = KavroTimelineDocument::build(
        {clip(1, 0, 2, true), clip(2, 2, 5, false)}, kSourceA, std::nullopt, 5, 1.0 / 30);
    EXPECT_TRUE(currentClipIsInDocument(document, 2));
    EXPECT_FALSE(currentClipIsInDocument(document, 9));
    EXPECT_FALSE(currentClipIsInDocument(document, std::nullopt));

    EXPECT_EQ(initialFocusReadiness(kSourceA, State::ready, true, false, false, std::nullopt),
              (KavroReviewInitialFocusReadiness{kSourceA, true}));
    EXPECT_FALSE(initialFocusReadiness(kSourceA, State::empty, true, false, false, std::nullopt).eligible);
    EXPECT_FALSE(initialFocusReadiness(kSourceA, State::ready, false, false, false, std::nullopt).eligible);
    EXPECT_FALSE(initialFocusReadiness(kSourceA, State::ready, true, true, false, std::nullopt).eligible);
    EXPECT_FALSE(initialFocusReadiness(kSourceA, State::ready, true, false, true, std::nullopt).eligible);
    EXPECT_FALSE(initialFocusReadiness(kSourceA, State::ready, true, false, false, 1).eligible);
    EXPECT_NE((KavroReviewInitialFocusReadiness{std::nullopt, true}),
              (KavroReviewInitialFocusReadiness{QString(), true}));
}

// A panel's worth of state driven through the task: the attempt reads the
// inputs as they are when it runs, not as they were when it was started.
TEST(ReviewInitialFocusTest, AttemptYieldsOnceAndRestartsOnlyWhenTheReadinessChanges)
{
    testing::runTask([]() -> QCoro::Task<> {
        KavroReviewFocusState state;
        KavroReviewFocusInputs inputs = ready(1);
        int attempts = 0;
        auto task = std::make_unique<KavroReviewInitialFocusTask>([&] {
            ++attempts;
            state.applyInitialFocus(inputs);
        });
        const auto settle = [] { return QCoro::sleepFor(std::chrono::milliseconds(20)); };

        task->setReadiness({kSourceA, false});
        task->setReadiness({kSourceA, true});   // cancels the first before its yield
        EXPECT_EQ(attempts, 0);                 // nothing runs before the yield
        inputs.sourceTime = 2.5;                // lands before the attempt reads it
        QCoro::Task<> settling = settle();
        co_await settling;
        EXPECT_EQ(attempts, 1);
        EXPECT_TRUE(state.focus);
        EXPECT_EQ(state.focus ? state.focus->time : -1, 2.5);

        task->setReadiness({kSourceA, true});   // equal: no new attempt
        QCoro::Task<> settlingAgain = settle();
        co_await settlingAgain;
        EXPECT_EQ(attempts, 1);

        task->setReadiness({kSourceB, true});   // a new source restarts it
        task.reset();                           // but the panel goes away first
        QCoro::Task<> settlingLast = settle();
        co_await settlingLast;
        EXPECT_EQ(attempts, 1);
    }());
}

} // namespace
} // namespace kavro
