/*
 * Keeps every status and refusal sentence of the camera service as static functions that build a
 * QString from a literal, so the wording lives in one place and nothing here holds state. Because
 * KavroCameraService inherits the struct, its methods call these unqualified: startOver sets
 * retainedTakeStatus() as the status, and the setting changes throw the camera-settings sentences
 * through KavroCameraError::message.
 */
#pragma once

// The texts the recording camera service shows, exactly as the user reads
// them: its statuses and the sentences of its refusals and failures.
// KavroCameraService inherits them, so they read KavroCameraService::x().

#include <QtCore/QString>

namespace kavro {

struct KavroCameraServiceSentences {
    // ---- Statuses ----
    static QString initialStatus() { return QStringLiteral("Choose your recording camera."); }
    static QString checkingStatus() { return QStringLiteral("Checking the recording camera…"); }
    static QString awaitingAcknowledgementStatus() { return QStringLiteral("Waiting for camera REC acknowledgement…"); }
    static QString recordingStatus() { return QStringLiteral("Recording original video and audio."); }
    static QString notStartedStatus()
    {
        return QStringLiteral("Recording did not start. Adjust the camera setup and try again.");
    }
    static QString uncertainStatus()
    {
        return QStringLiteral("A retained capture needs Stop / Recover before another recording.");
    }
    static QString takeStoppedStatus()
    {
        return QStringLiteral("Recording stopped. Choose Next to use this take, or Start Over to record again.");
    }
    static QString stoppedStatus() { return QStringLiteral("Recording stopped. Choose Next or Start Over."); }
    static QString finishingStatus() { return QStringLiteral("Finishing and verifying the camera original…"); }
    static QString verifiedStatus() { return QStringLiteral("Original verified and ready for editing."); }
    static QString savedStatus() { return QStringLiteral("Original saved in its project."); }
    // Becomes the status in startOver once the stopped take is written under Retained Takes and
    // the pending file is removed or found already gone.
    static QString retainedTakeStatus()
    {
        return QStringLiteral("Previous take retained. Ready to record a new take.");
    }

    // ---- REC ----
    static QString recGuardSentence()
    {
        return QStringLiteral("Recover the current capture and sign in before recording.");
    }
    static QString retiredIdentitySentence()
    {
        return QStringLiteral("This REC identity was retired before dispatch. Start a new recording identity.");
    }

    // ---- Finishing, Next and Stop / Recover ----
    static QString noCaptureSentence() { return QStringLiteral("No capture is retained for this account."); }
    static QString otherProjectSentence()
    {
        return QStringLiteral("This recording belongs to another project. Open its project to Stop / Recover.");
    }
    static QString chooseSonyOriginalSentence()
    {
        return QStringLiteral("Choose the Sony original belonging to this recording.");
    }
    static QString chooseBeforeNextSentence()
    {
        // The claim that nothing was picked automatically matches chooseSonyOriginal, which
        // records only a movie the user chose from the published candidates and marks it as
        // userReviewedSonyObject.
        return QStringLiteral("Choose the Sony original for this stopped take before Next. No file has been selected automatically.");
    }
    static QString sonyNotFinalizedSentence()
    {
        return QStringLiteral("The Sony original is not finalized yet. Keep the camera connected and tap Stop / Recover again.");
    }
    static QString sonyOriginalPendingSentence()
    {
        return QStringLiteral("The Sony is stopped but its original is not available yet. Keep it connected and retry Stop / Recover.");
    }
    static QString localRecoverySentence()
    {
        return QStringLiteral("The original from this computer's camera needs recovery before it can be used.");
    }

    // ---- Camera settings ----
    static QString controlUnavailableSentence()
    {
        // applyControl throws this for every refusal before it starts: account deletion, other
        // settings work, a Sony source, a phase other than ready or recording, a device switch
        // while recording, or a command the controls do not accept.
        return QStringLiteral("This camera setting is unavailable in the current recording state.");
    }
    static QString sonySettingUnavailableSentence()
    {
        return QStringLiteral("This Sony setting is not currently adjustable.");
    }
    static QString sonyModeWhileRecordingSentence()
    {
        // Thrown by applySonySetting only while recording, for a property code outside its seven
        // allowed codes.
        return QStringLiteral("Stop recording before changing this Sony camera mode.");
    }
    // selectFormat uses this one sentence for each of its refusals, including a Sony source,
    // account deletion or no session.
    static QString qualityWhileBusySentence() { return QStringLiteral("Stop recording before changing quality."); }
    static QString orientationRefusedSentence()
    {
        return QStringLiteral("Sign in and collect the current original before changing recording orientation.");
    }
    static QString restoreFailurePrefix()
    {
        // Ends in a colon and a space, so the reason is appended directly after it.
        return QStringLiteral("Saved camera settings could not all be restored: ");
    }
};

} // namespace kavro
