#pragma once

#include "autoedit/KavroAutomaticSilence.h"
#include "autoedit/KavroScriptTakePlanner.h"
#include "autoedit/PhoneAutoEditResult.h"
#include "autoedit/PhoneAutoEditWording.h"
#include "autoedit/PhoneSilenceAnalysis.h"
#include "autoedit/PhoneSilenceParams.h"
#include "model/KavroPausePacing.h"
#include "model/PhoneAutoEditBackend.h"
#include "transcription/AlternatePassages.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace kavro::PhoneAutoEdit {

// The longest script a run takes, in UTF-16 code units.
inline constexpr qsizetype maximumScriptLength = 40000;
// The shortest kept section with the user's own pause settings.
inline constexpr double customMinimumClip = 0.2;
// A calibration less sure than this explains itself in the result's notices.
inline constexpr double confidentCalibration = 0.5;

// What the refinement made: the planner's result and, unless the pacing was
// custom, the calibration whose settings it used.
struct Refinement {
    PhoneAutoEditResult result;
    // The settings the plan was made with.
    PhoneSilenceParams settings;
    std::optional<KavroAutomaticSilence::Calibration> calibration;
};

// Reports "Refining pauses in the selected takes…", then, on a worker, takes
// the silence settings (custom: the user's, with a minimum clip of 0.2 s;
// natural or tight: calibrated from the levels and words) and plans the
// sections. Does not throw.
QCoro::Task<Refinement> refine(KavroScriptTakePlanner::Prepared prepared, QList<float> levels, double fps,
                               QList<PhoneAutoEditWord> words, PhoneSilenceParams params, KavroPausePacing preset,
                               KavroScriptTakePlanner::Scores scores, KavroScriptTakePlanner::Alternates alternates,
                               Progress progress);

// Turns the project's original at `source` and its script into proposed
// sections: checks its inputs (invalidSettings, noAnalysis, emptyScript,
// scriptTooLong, in that order, before anything else), fingerprints and
// transcribes the original (the transcript cached in `transcriptionFolder`),
// prepares the readings, has the doubtful wording judged by `backend` and
// heard again on this computer, refines the pauses and writes the wording
// diagnostics next to the transcripts.
//
// `isCurrent` is asked between the stages; a false answer ends the run with
// CancellationError (before the diagnostics it only skips the file).
// `progress` receives the run's status texts and those of the transcriber and
// the recheck, from any thread; it must return at once and reach the user
// interface by itself. `services`, `backend` and the closures must outlive
// the task; everything else is taken by value.
//
// Throws PhoneAutoEditError (the four above and noClips when nothing is
// kept), CancellationError, the identity's, the transcriber's and the
// planner's errors unchanged, and KavroRecordingTranscriber::Failure
// (sourceChanged) from the recheck. Every other failure of the wording steps
// is a notice in the result's flags.
QCoro::Task<PhoneAutoEditResult> run(KavroRecordingTranscriber::AlternateRecheckServices services,
                                     PhoneSilenceAnalysis analysis, QString source, QString script,
                                     PhoneAutoEditBackend& backend, QString transcriptionFolder,
                                     PhoneSilenceParams params, bool automaticSilence,
                                     std::optional<KavroPausePacing> pausePacing,
                                     QList<KavroScriptTakePlanner::SecondsRange> restarted, IsCurrent isCurrent,
                                     std::optional<KavroRecordingTranscriber::WindowTranscriber> transcriber,
                                     Progress progress, CancellationToken cancellation = {});

} // namespace kavro::PhoneAutoEdit
