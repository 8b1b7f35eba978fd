/*
 * Runs the automatic edit as a chain of stages: check the inputs, fingerprint the original on a
 * worker, transcribe it, prepare the readings on a worker, judge the doubtful wording, recheck it,
 * then choose silence settings and plan the sections. The identity from fingerprinting feeds
 * transcription, recheck and diagnostics, so that step must come first. Between stages the run
 * asks `isCurrent` and tests the cancellation token, so a stale or cancelled run stops before its
 * next costly step. Wording diagnostics are written only when the recheck made checks, and their
 * failure never fails the edit.
 */
#include "autoedit/PhoneAutoEdit.h"

#include "autoedit/PhoneAutoEditError.h"
#include "autoedit/PhoneAutoEditRecheck.h"
#include "base/Async.h"
#include "transcription/KavroRecordingTranscriber.h"

#include <algorithm>
#include <cmath>

namespace kavro::PhoneAutoEdit {

namespace {

using KavroRecordingTranscriber::Identity;
using KavroScriptTakePlanner::Prepared;

// The checks run in a fixed order, so the first failure decides the error: a script of spaces
// combined with a NaN level throws noAnalysis, not emptyScript.
void validate(const PhoneSilenceParams& params, const PhoneSilenceAnalysis& analysis, const QString& script)
{
    using Kind = PhoneAutoEditError::Kind;
    if (!params.isValid())
        throw PhoneAutoEditError(Kind::invalidSettings);
    // A finite, positive fps matters because `run` later derives the duration as levels / fps; for
    // example, 300 levels at 30 fps gives 10 s.
    if (!std::isfinite(analysis.fps) || analysis.fps <= 0 || analysis.levels.isEmpty()
        || !std::all_of(analysis.levels.cbegin(), analysis.levels.cend(), [](float level) { return std::isfinite(level); }))
        throw PhoneAutoEditError(Kind::noAnalysis);
    // Trimming makes a script of only whitespace or newlines count as empty.
    if (script.trimmed().isEmpty())
        throw PhoneAutoEditError(Kind::emptyScript);
    // QString counts UTF-16 code units, as the limit does.
    if (script.size() > maximumScriptLength)
        throw PhoneAutoEditError(Kind::scriptTooLong);
}

// Asks whether the run's context is still the one on screen; false ends the
// run as cancelled.
QCoro::Task<void> requireCurrent(IsCurrent isCurrent)
{
    QCoro::Task<bool> asking = isCurrent();
    const bool current = co_await std::move(asking);
    if (!current)
        throw CancellationError();
}

// The planner's result with the wording flags after its own notices, and the
// calibration's confidence (with its explanation when it is below 0.5).
PhoneAutoEditResult assemble(Refinement refinement, const QStringList& wordingFlags)
{
    // The flags end up in this order: the planner's notices, then the wording flags, then the
    // calibration's explanation.
    PhoneAutoEditResult result = std::move(refinement.result);
    result.flags += wordingFlags;
    // Custom pacing has no calibration, so thresholdConfidence keeps the planner's value. A
    // confidence of 0.4 adds the explanation; a confidence of exactly 0.5 does not.
    if (refinement.calibration) {
        result.thresholdConfidence = refinement.calibration->confidence;
        if (refinement.calibration->confidence < confidentCalibration)
            result.flags.append(refinement.calibration->explanation);
    }
    return result;
}

// One diagnostic for each of the first 32 checks.
WordingDiagnostics diagnose(const Prepared& prepared, const Recheck& recheck,
                            const KavroScriptTakePlanner::Scores& scores, const Identity& identity)
{
    // Only each proof's resolution is kept, keyed as the proofs are, so that every check can look
    // up its own resolution.
    QHash<QString, KavroScriptTakePlanner::WordingResolution> resolutions;
    const KavroScriptTakePlanner::AlternateProofs proofs =
        KavroScriptTakePlanner::alternateProofs(prepared, recheck.alternateWords);
    for (auto it = proofs.cbegin(); it != proofs.cend(); ++it)
        resolutions.insert(it.key(), it.value().resolution);
    WordingDiagnostics diagnostics;
    diagnostics.version = 1;
    diagnostics.sourceSHA256 = identity.sha256;
    diagnostics.sourceBytes = identity.byteCount;
    // With 50 checks, only the first maximumDiagnostics become questions; with fewer, all of them
    // do.
    for (qsizetype i = 0; i < std::min<qsizetype>(recheck.allChecks.size(), maximumDiagnostics); ++i)
        diagnostics.questions.append(wordingResolution(recheck.allChecks[i], scores, recheck.alternateProviders,
                                                       recheck.alternateWords, resolutions));
    return diagnostics;
}

// The verdict must equal "keep" exactly. An empty clip list or any other verdict gives false, and
// `run` turns that into noClips.
bool keepsSomething(const PhoneAutoEditResult& result)
{
    return std::any_of(result.clips.cbegin(), result.clips.cend(),
                       [](const PhoneAutoEditClip& clip) { return clip.verdict == QLatin1String("keep"); });
}

} // namespace

QCoro::Task<Refinement> refine(Prepared prepared, QList<float> levels, double fps, QList<PhoneAutoEditWord> words,
                               PhoneSilenceParams params, KavroPausePacing preset,
                               KavroScriptTakePlanner::Scores scores, KavroScriptTakePlanner::Alternates alternates,
                               Progress progress)
{
    if (progress)
        progress(QStringLiteral("Refining pauses in the selected takes…"));
    // The lambda owns its own copies, so the worker never touches the coroutine's frame while the
    // caller's thread goes on.
    const auto work = [prepared = std::move(prepared), levels = std::move(levels), fps, words = std::move(words),
                       params, preset, scores = std::move(scores), alternates = std::move(alternates)] {
        Refinement refinement;
        PhoneSilenceParams& settings = refinement.settings;
        if (preset == KavroPausePacing::custom) {
            // The user's own settings, except that a kept section is never
            // dropped for being shorter than their minimum clip: the planner
            // keeps whole words, and a long minimum would drop short ones.
            settings = { params.threshold, params.minimumSilence, customMinimumClip, params.padding };
        } else {
            // The calibration is kept in the refinement because `assemble` reads its confidence
            // and explanation later.
            refinement.calibration = KavroAutomaticSilence::calibrate(levels, words, preset, fps);
            settings = refinement.calibration->params;
        }
        // The final argument is true for every calibrated preset and false only for custom
        // settings.
        refinement.result = KavroScriptTakePlanner::plan(prepared, levels, fps, settings, scores, alternates,
                                                         preset != KavroPausePacing::custom);
        return refinement;
    };
    QCoro::Task<Refinement> planning = runOnWorker(work);
    Refinement refinement = co_await std::move(planning);
    co_return refinement;
}

QCoro::Task<PhoneAutoEditResult> run(KavroRecordingTranscriber::AlternateRecheckServices services,
                                     PhoneSilenceAnalysis analysis, QString source, QString script,
                                     PhoneAutoEditBackend& backend, QString transcriptionFolder,
                                     PhoneSilenceParams params, bool automaticSilence,
                                     std::optional<KavroPausePacing> pausePacing,
                                     QList<KavroScriptTakePlanner::SecondsRange> restarted, IsCurrent isCurrent,
                                     std::optional<KavroRecordingTranscriber::WindowTranscriber> transcriber,
                                     Progress progress, CancellationToken cancellation)
{
    // Stages call `progress` without testing it, so an empty callback is replaced by one that does
    // nothing.
    if (!progress)
        progress = [](const QString&) {};
    validate(params, analysis, script);

    // Each awaited task is built in its own statement (g++ 12 destroys
    // temporaries of a co_await expression twice when the task throws).
    QCoro::Task<void> checking = requireCurrent(isCurrent);
    co_await std::move(checking);

    // The source and the token are captured by value, because the lambda runs on a worker thread.
    const auto hash = [source, cancellation] { return KavroRecordingTranscriber::identity(source, cancellation); };
    QCoro::Task<Identity> hashing = runOnWorker(hash);
    const Identity identity = co_await std::move(hashing);

    // Hashing a long recording can take a while, so both the screen context and the token are
    // checked again before transcription starts.
    checking = requireCurrent(isCurrent);
    co_await std::move(checking);
    cancellation.throwIfCancelled();

    QCoro::Task<QList<PhoneAutoEditWord>> transcribing = KavroRecordingTranscriber::transcribe(
        services.whisper, services.workFolders, source, transcriptionFolder, identity, progress, cancellation);
    const QList<PhoneAutoEditWord> words = co_await std::move(transcribing);

    cancellation.throwIfCancelled();
    checking = requireCurrent(isCurrent);
    co_await std::move(checking);

    progress(QStringLiteral("Choosing takes from the full recording…"));
    // The fps > 0 guard keeps the division defined even though `validate` has already rejected fps
    // ≤ 0.
    const double duration = analysis.fps > 0 ? double(analysis.levels.size()) / analysis.fps : 0;
    const auto prepareReadings = [words, script, restarted, duration] {
        return KavroScriptTakePlanner::prepare(words, script, restarted, duration);
    };
    QCoro::Task<Prepared> preparing = runOnWorker(prepareReadings);
    const Prepared prepared = co_await std::move(preparing);

    // The judgement's scores feed the recheck, the refinement and the diagnostics. Its flags go
    // before the recheck's flags in the result.
    QCoro::Task<Judgement> judging = judgeWording(prepared.semanticQuestions, backend, progress, cancellation);
    const Judgement judgement = co_await std::move(judging);

    cancellation.throwIfCancelled();
    checking = requireCurrent(isCurrent);
    co_await std::move(checking);

    QCoro::Task<Recheck> rechecking = recheckWording(services, prepared, judgement.scores, source,
                                                     transcriptionFolder, identity, isCurrent, progress, transcriber,
                                                     cancellation);
    const Recheck recheck = co_await std::move(rechecking);

    cancellation.throwIfCancelled();
    checking = requireCurrent(isCurrent);
    co_await std::move(checking);

    // An explicit pacing always wins. Otherwise automaticSilence chooses tight, and its absence
    // chooses custom, which uses the user's own params.
    const KavroPausePacing preset =
        pausePacing.value_or(automaticSilence ? KavroPausePacing::tight : KavroPausePacing::custom);
    QCoro::Task<Refinement> refining = refine(prepared, analysis.levels, analysis.fps, words, params, preset,
                                              judgement.scores, recheck.alternateWords, progress);
    Refinement refinement = co_await std::move(refining);

    cancellation.throwIfCancelled();
    // The refinement is moved in, because `assemble` takes ownership of its result.
    const PhoneAutoEditResult result = assemble(std::move(refinement), judgement.flags + recheck.flags);

    // No checks means no diagnostics to record, so the worker step and the file write are skipped.
    if (!recheck.allChecks.isEmpty()) {
        const auto build = [prepared, recheck, scores = judgement.scores, identity] {
            return diagnose(prepared, recheck, scores, identity);
        };
        QCoro::Task<WordingDiagnostics> building = runOnWorker(build);
        const WordingDiagnostics diagnostics = co_await std::move(building);
        // Unlike `requireCurrent`, a false answer here only skips writing the file. The
        // CancellationError comes from the check after this block.
        QCoro::Task<bool> asking = isCurrent();
        const bool current = co_await std::move(asking);
        if (current && !cancellation.isCancelled()) {
            // The file is a record for support: failing to write it does not
            // fail the edit.
            try {
                QCoro::Task<void> writing =
                    writeWordingDiagnostics(diagnostics, isCurrent, transcriptionFolder, cancellation);
                co_await std::move(writing);
            } catch (...) {
            }
        }
    }

    // Cancellation or a change of context during the diagnostics still ends the run before it
    // reports success.
    cancellation.throwIfCancelled();
    checking = requireCurrent(isCurrent);
    co_await std::move(checking);

    // noClips is thrown before "Done" is reported, so a run that keeps nothing never shows
    // completion.
    if (!keepsSomething(result))
        throw PhoneAutoEditError(PhoneAutoEditError::Kind::noClips);
    progress(QStringLiteral("Done"));
    // `result` is const and cannot be moved from, so the run returns a non-const copy instead.
    PhoneAutoEditResult finished = result;
    co_return finished;
}

} // namespace kavro::PhoneAutoEdit
