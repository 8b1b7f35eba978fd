#pragma once

#include "base/Json.h"
#include "model/KavroOriginalCollectionProgress.h"

#include <array>

namespace kavro {

// The visible states of a take and of the collection of its original, as every
// recording screen shows them (the record control, the overlay, the progress
// panel). The six states from stopping to saving are the collecting states,
// in the order one collection passes through them. Raw values are the case
// names; parsing is exact, letter case included.
enum class KavroRecordingActionState {
    ready,
    starting,
    recording,
    stopped,
    retaking,
    recover,
    stopping,
    finalizing,
    preparingTransfer,
    transferring,
    verifying,
    saving,
};

constexpr auto rawValueTable(KavroRecordingActionState)
{
    using S = KavroRecordingActionState;
    return std::to_array<RawValue<S>>({
        {S::ready, "ready"},
        {S::starting, "starting"},
        {S::recording, "recording"},
        {S::stopped, "stopped"},
        {S::retaking, "retaking"},
        {S::recover, "recover"},
        {S::stopping, "stopping"},
        {S::finalizing, "finalizing"},
        {S::preparingTransfer, "preparingTransfer"},
        {S::transferring, "transferring"},
        {S::verifying, "verifying"},
        {S::saving, "saving"},
    });
}

// True for stopping, finalizing, preparingTransfer, transferring, verifying and
// saving: the collection panel is shown.
bool isCollecting(KavroRecordingActionState state);

// True while the record control has nothing to do: starting, stopped,
// retaking and the collecting states. Ready (start), recording (stop) and
// recover (Stop / Recover) leave it available.
bool blocksRecordAction(KavroRecordingActionState state);

// The state that stands for a phase of an original's collection. A commit
// still waiting reads as saving; a failed collection leaves the collecting
// states and reads as recover.
KavroRecordingActionState recordingActionState(KavroOriginalCollectionProgress::Phase collectionPhase);

} // namespace kavro
