/*
 * Maps each recording action state to the title, symbol name and optional explanatory sentence the
 * recording screens show, and sorts the collecting states into the four checklist stages. Each
 * function is a switch over its enum. The returns after the switches cover only values outside the
 * declared enumerators.
 */
#include "recording/KavroCapturePresentationPolicy.h"

namespace kavro {

using Stage = KavroCapturePresentationPolicy::CollectionStage;
using State = KavroRecordingActionState;

const QList<Stage>& KavroCapturePresentationPolicy::allCollectionStages()
{
    // Built once, on the first call, and returned by reference afterwards. The order camera,
    // transfer, verify, save matches the raw values 0…3, so the list and
    // collectionStageFromRawValue agree index for index.
    static const QList<Stage> stages {Stage::camera, Stage::transfer, Stage::verify, Stage::save};
    return stages;
}

std::optional<Stage> KavroCapturePresentationPolicy::collectionStageFromRawValue(int rawValue)
{
    // Checking the range keeps the cast below from producing a value that is not an enumerator.
    // For example, 2 yields verify, while -1 or 4 yields nothing.
    if (rawValue < 0 || rawValue > 3)
        return std::nullopt;
    return static_cast<Stage>(rawValue);
}

QString KavroCapturePresentationPolicy::title(CollectionStage stage)
{
    switch (stage) {
    case Stage::camera:
        return QStringLiteral("Camera");
    case Stage::transfer:
        return QStringLiteral("Transfer");
    case Stage::verify:
        return QStringLiteral("Verify");
    case Stage::save:
        return QStringLiteral("Save");
    }
    // Reached only when the stage holds a value outside the four enumerators. The title is then
    // empty.
    return QString();
}

QString KavroCapturePresentationPolicy::title(State state)
{
    switch (state) {
    case State::ready:
        return QStringLiteral("Start recording");
    case State::starting:
        return QStringLiteral("Starting recording…");
    case State::recording:
        return QStringLiteral("Stop recording");
    case State::stopped:
        return QStringLiteral("Recording stopped");
    case State::retaking:
        return QStringLiteral("Preparing a new take…");
    case State::recover:
        return QStringLiteral("Stop / Recover recording");
    case State::stopping:
        return QStringLiteral("Stopping recording…");
    case State::finalizing:
        return QStringLiteral("Finalizing original…");
    case State::preparingTransfer:
        return QStringLiteral("Preparing original transfer…");
    case State::transferring:
        return QStringLiteral("Receiving original…");
    case State::verifying:
        return QStringLiteral("Verifying original…");
    case State::saving:
        return QStringLiteral("Saving original…");
    }
    // Reached only for a value outside the enumerators. Such a state reads like the ready state,
    // so the control still offers to start.
    return QStringLiteral("Start recording");
}

QString KavroCapturePresentationPolicy::icon(State state)
{
    switch (state) {
    case State::ready:
        return QStringLiteral("record.circle");
    case State::starting:
    // Both are waits for the camera, so they share one symbol.
    case State::stopping:
        return QStringLiteral("hourglass");
    case State::recording:
        return QStringLiteral("stop.circle.fill");
    case State::stopped:
        return QStringLiteral("checkmark.circle");
    case State::retaking:
        return QStringLiteral("arrow.counterclockwise");
    case State::recover:
        return QStringLiteral("arrow.clockwise.circle");
    case State::finalizing:
        return QStringLiteral("film");
    case State::preparingTransfer:
    // Preparing a transfer and receiving the original share the download symbol.
    case State::transferring:
        return QStringLiteral("arrow.down.circle");
    case State::verifying:
        return QStringLiteral("checkmark.shield");
    case State::saving:
        return QStringLiteral("square.and.arrow.down");
    }
    return QStringLiteral("record.circle");
}

std::optional<QString> KavroCapturePresentationPolicy::detail(State state)
{
    switch (state) {
    case State::stopping:
        return QStringLiteral("Waiting for the camera to acknowledge Stop.");
    case State::finalizing:
        return QStringLiteral("The camera is finishing its video file. Keep both devices open.");
    case State::preparingTransfer:
        return QStringLiteral("Preparing the camera original for transfer.");
    case State::transferring:
        return QStringLiteral("Receiving the full original from the camera device.");
    case State::verifying:
        return QStringLiteral("Checking the complete original before adding it to your project.");
    case State::saving:
        return QStringLiteral("Adding the verified original to this project.");
    // Covers ready, starting, recording, stopped, retaking and recover. None of these states
    // carries a detail sentence.
    default:
        return std::nullopt;
    }
}

std::optional<Stage> KavroCapturePresentationPolicy::collectionStage(State state)
{
    switch (state) {
    // Stopping and finalizing both count as the camera step. For example, finalizing maps to
    // camera (raw value 0), so transfer, verify and save are all still ahead on the checklist.
    case State::stopping:
    case State::finalizing:
        return Stage::camera;
    case State::preparingTransfer:
    case State::transferring:
        return Stage::transfer;
    case State::verifying:
        return Stage::verify;
    case State::saving:
        return Stage::save;
    // States outside collection have no checklist step, so the checklist is hidden.
    default:
        return std::nullopt;
    }
}

} // namespace kavro
