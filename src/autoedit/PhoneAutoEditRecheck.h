#pragma once

#include "autoedit/PhoneAutoEditWording.h"
#include "transcription/AlternatePassages.h"

namespace kavro::PhoneAutoEdit {

struct Recheck {
    // The low-scored questions heard again, with their windows.
    QList<KavroScriptTakePlanner::WordingCheck> recheckChecks;
    // Every question whose reading was found, without limits.
    QList<KavroScriptTakePlanner::WordingCheck> allChecks;
    KavroScriptTakePlanner::Alternates alternateWords;
    QHash<QString, QString> alternateProviders;
    // The recheck flag when it failed softly, for the run's wording flags.
    QStringList flags;
};

// Hears the low-scored questions' windows a second time on this computer.
// A failure other than the ones below gives the recheck flag and no words. Throws CancellationError (also when the
// context stops being current around the recheck) and
// KavroRecordingTranscriber::Failure(sourceChanged).
QCoro::Task<Recheck> recheckWording(KavroRecordingTranscriber::AlternateRecheckServices services,
                                    KavroScriptTakePlanner::Prepared prepared, KavroScriptTakePlanner::Scores scores,
                                    QString source, QString folder, KavroRecordingTranscriber::Identity identity,
                                    IsCurrent isCurrent, Progress progress,
                                    std::optional<KavroRecordingTranscriber::WindowTranscriber> transcriber,
                                    CancellationToken cancellation);

} // namespace kavro::PhoneAutoEdit
