/*
 * Checks the capture presentation policy against one table that lists each recording action state
 * with its raw text, title, icon, detail sentence, collection stage and the two flags, collecting
 * and blocking the record action. The same rows also check that raw text converts both ways
 * exactly, and that titles of states under way end in a single ellipsis character. A second test
 * maps each original-collection phase onto the state the screens show for it. A third pins the
 * four collection stages: their order, raw integers 0 to 3 and titles.
 */
#include "recording/KavroCapturePresentationPolicy.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

using Policy = KavroCapturePresentationPolicy;
using Stage = Policy::CollectionStage;
using State = KavroRecordingActionState;

// One line of the table. A null detail means the state has no detail sentence, and an empty stage
// means the state is not part of collecting an original.
struct Row {
    State state;
    const char* raw;
    const char* title;
    const char* icon;
    const char* detail; // null: none
    std::optional<Stage> stage;
    bool collecting;
    bool blocks;
};

// Every state in declaration order, with what each screen shows for it.
const Row kRows[] = {
    {State::ready, "ready", "Start recording", "record.circle", nullptr, {}, false, false},
    {State::starting, "starting", "Starting recording…", "hourglass", nullptr, {}, false, true},
    {State::recording, "recording", "Stop recording", "stop.circle.fill", nullptr, {}, false, false},
    {State::stopped, "stopped", "Recording stopped", "checkmark.circle", nullptr, {}, false, true},
    {State::retaking, "retaking", "Preparing a new take…", "arrow.counterclockwise", nullptr, {}, false, true},
    {State::recover, "recover", "Stop / Recover recording", "arrow.clockwise.circle", nullptr, {}, false, false},
    {State::stopping, "stopping", "Stopping recording…", "hourglass", "Waiting for the camera to acknowledge Stop.",
     Stage::camera, true, true},
    {State::finalizing, "finalizing", "Finalizing original…", "film",
     "The camera is finishing its video file. Keep both devices open.", Stage::camera, true, true},
    {State::preparingTransfer, "preparingTransfer", "Preparing original transfer…", "arrow.down.circle",
     "Preparing the camera original for transfer.", Stage::transfer, true, true},
    {State::transferring, "transferring", "Receiving original…", "arrow.down.circle",
     "Receiving the full original from the camera device.", Stage::transfer, true, true},
    {State::verifying, "verifying", "Verifying original…", "checkmark.shield",
     "Checking the complete original before adding it to your project.", Stage::verify, true, true},
    {State::saving, "saving", "Saving original…", "square.and.arrow.down",
     "Adding the verified original to this project.", Stage::save, true, true},
};

TEST(PresentationPolicyTest, EveryStateReadsTheSameEverywhere)
{
    int order = 0;
    // SCOPED_TRACE adds the raw name to every failure inside this row.
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.raw);
        // The running counter pins each state's integer to its row position. A state inserted out
        // of order therefore fails here, not only in the texts.
        EXPECT_EQ(static_cast<int>(row.state), order++);
        // Each state's raw text must match the row and must read back to the same state.
        EXPECT_EQ(rawValue(row.state), QString::fromLatin1(row.raw));
        EXPECT_EQ(fromRawValue<State>(QString::fromLatin1(row.raw)), row.state);
        // Another letter case is another text.
        EXPECT_EQ(fromRawValue<State>(QString::fromLatin1(row.raw).toUpper()), std::nullopt);

        const QString title = Policy::title(row.state);
        EXPECT_EQ(title, QString::fromUtf8(row.title));
        EXPECT_EQ(Policy::icon(row.state), QString::fromLatin1(row.icon));
        EXPECT_EQ(Policy::detail(row.state),
                  row.detail ? std::optional<QString>(QString::fromUtf8(row.detail)) : std::nullopt);
        EXPECT_EQ(Policy::collectionStage(row.state), row.stage);
        EXPECT_EQ(isCollecting(row.state), row.collecting);
        EXPECT_EQ(blocksRecordAction(row.state), row.blocks);
        // Texts of states under way end in the one-character ellipsis, never in full stops.
        EXPECT_FALSE(title.endsWith(QStringLiteral("...")));
        // stopped blocks the record action but is finished, so its title "Recording stopped" has
        // no ellipsis. Every other blocking state is under way, and its title must end in U+2026.
        const bool underWay = row.blocks && row.state != State::stopped;
        EXPECT_EQ(title.endsWith(QChar(0x2026)), underWay);
    }
    // Twelve rows, so the integers checked run from 0 to 11.
    EXPECT_EQ(order, 12);
    // Reading raw text is exact: an empty string, a lower-cased "preparingtransfer" and a leading
    // space are all rejected.
    EXPECT_EQ(fromRawValue<State>(u""), std::nullopt);
    EXPECT_EQ(fromRawValue<State>(u"preparingtransfer"), std::nullopt);
    EXPECT_EQ(fromRawValue<State>(u" ready"), std::nullopt);
}

TEST(PresentationPolicyTest, CollectionPhasesReadAsStates)
{
    using Phase = KavroOriginalCollectionProgress::Phase;
    // Six phases map one to one onto states of the same name. awaitingCommit shares the saving
    // state, and failed becomes recover, the state that offers Stop / Recover.
    const std::pair<Phase, State> cases[] = {
        {Phase::stopping, State::stopping},
        {Phase::finalizing, State::finalizing},
        {Phase::preparingTransfer, State::preparingTransfer},
        {Phase::transferring, State::transferring},
        {Phase::verifying, State::verifying},
        {Phase::saving, State::saving},
        {Phase::awaitingCommit, State::saving},
        {Phase::failed, State::recover},
    };
    for (const auto& [phase, state] : cases) {
        SCOPED_TRACE(rawValue(phase).toStdString());
        EXPECT_EQ(recordingActionState(phase), state);
    }
    // A failed collection is no longer collecting: no step is in progress.
    EXPECT_FALSE(isCollecting(recordingActionState(Phase::failed)));
    EXPECT_EQ(Policy::collectionStage(recordingActionState(Phase::failed)), std::nullopt);
    // awaitingCommit reads as saving, so the screens show it under the save stage.
    EXPECT_EQ(Policy::collectionStage(recordingActionState(Phase::awaitingCommit)), Stage::save);
}

TEST(PresentationPolicyTest, CollectionStages)
{
    const QList<Stage> expected {Stage::camera, Stage::transfer, Stage::verify, Stage::save};
    EXPECT_EQ(Policy::allCollectionStages(), expected);
    const char* titles[] = {"Camera", "Transfer", "Verify", "Save"};
    // The loop runs from two below to two above the valid raw values 0 to 3, so both out-of-range
    // sides are checked.
    for (int raw = -2; raw <= 5; ++raw) {
        SCOPED_TRACE(raw);
        const std::optional<Stage> stage = Policy::collectionStageFromRawValue(raw);
        if (raw < 0 || raw > 3) {
            EXPECT_EQ(stage, std::nullopt);
            continue;
        }
        // ASSERT_TRUE ends the test if the stage is empty, so the dereferences below only run on a
        // value.
        ASSERT_TRUE(stage);
        EXPECT_EQ(static_cast<int>(*stage), raw);
        EXPECT_EQ(*stage, expected[raw]);
        EXPECT_EQ(Policy::title(*stage), QString::fromLatin1(titles[raw]));
    }
}

} // namespace
} // namespace kavro
