/*
 * Classifies the recording action states and maps a collection phase onto one of them.
 * isCollecting picks out the six collecting states. blocksRecordAction names six states itself and
 * passes every other state to isCollecting. recordingActionState converts a phase of an original's
 * collection into the state the screens show.
 */
#include "recording/KavroRecordingActionState.h"

namespace kavro {

bool isCollecting(KavroRecordingActionState state)
{
    using S = KavroRecordingActionState;
    switch (state) {
    case S::stopping:
    case S::finalizing:
    case S::preparingTransfer:
    case S::transferring:
    case S::verifying:
    case S::saving:
        return true;
    case S::ready:
    case S::starting:
    case S::recording:
    case S::stopped:
    case S::retaking:
    case S::recover:
        return false;
    }
    // Reached only for a value outside the listed enumerators, which then counts as not
    // collecting.
    return false;
}

bool blocksRecordAction(KavroRecordingActionState state)
{
    using S = KavroRecordingActionState;
    switch (state) {
    case S::ready:
    case S::recording:
    case S::recover:
        return false;
    case S::starting:
    case S::stopped:
    case S::retaking:
        return true;
    default:
        // Only the six collecting states reach this branch, so stopping through saving block the
        // record control.
        return isCollecting(state);
    }
}

KavroRecordingActionState recordingActionState(KavroOriginalCollectionProgress::Phase collectionPhase)
{
    using P = KavroOriginalCollectionProgress::Phase;
    using S = KavroRecordingActionState;
    switch (collectionPhase) {
    case P::stopping:
        return S::stopping;
    case P::finalizing:
        return S::finalizing;
    case P::preparingTransfer:
        return S::preparingTransfer;
    case P::transferring:
        return S::transferring;
    case P::verifying:
        return S::verifying;
    case P::saving:
    // awaitingCommit has no state of its own, so a commit still waiting shows as saving.
    case P::awaitingCommit:
        return S::saving;
    case P::failed:
        return S::recover;
    }
    // Reached only for a phase value outside the listed cases; such a value reads as recover.
    return S::recover;
}

} // namespace kavro
