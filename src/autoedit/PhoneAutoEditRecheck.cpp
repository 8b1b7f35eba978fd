/*
 * Runs an optional second hearing, on this device, of the wording questions the judge scored low.
 * It takes from the planner the checks to recheck and the full list, turns the recheck checks into
 * time windows, asks transcribeAlternates for words in them, and files those words and their
 * providers by check id. Whether the context is still current is asked before, between and after
 * these steps. Every exception is sorted into an outcome that is acted on after the try block:
 * cancellation and a changed source propagate, and anything else falls back to the recheck flag.
 */
#include "autoedit/PhoneAutoEditRecheck.h"

namespace kavro::PhoneAutoEdit {

namespace {

using KavroRecordingTranscriber::Failure;

// Each awaited task is built in its own statement: g++ 12 destroys
// temporaries of a co_await expression twice when the task throws.
QCoro::Task<bool> stillCurrent(IsCurrent isCurrent)
{
    QCoro::Task<bool> asking = isCurrent();
    co_return co_await std::move(asking);
}

} // namespace

QCoro::Task<Recheck> recheckWording(KavroRecordingTranscriber::AlternateRecheckServices services,
                                    KavroScriptTakePlanner::Prepared prepared, KavroScriptTakePlanner::Scores scores,
                                    QString source, QString folder, KavroRecordingTranscriber::Identity identity,
                                    IsCurrent isCurrent, Progress progress,
                                    std::optional<KavroRecordingTranscriber::WindowTranscriber> transcriber,
                                    CancellationToken cancellation)
{
    Recheck recheck;
    recheck.recheckChecks = KavroScriptTakePlanner::localRecheckChecks(prepared, scores);
    recheck.allChecks = KavroScriptTakePlanner::wordingChecks(prepared);
    // Nothing scored low, so the result carries only allChecks, with no transcription, no words
    // and no flags.
    if (recheck.recheckChecks.isEmpty())
        co_return recheck;

    enum class Outcome { done, cancelled, sourceChanged, failed };
    Outcome outcome = Outcome::done;
    try {
        if (progress)
            progress(QStringLiteral("Rechecking a short wording disagreement on this device…"));
        QCoro::Task<bool> asking = stillCurrent(isCurrent);
        if (!co_await std::move(asking))
            throw CancellationError();
        QList<KavroRecordingTranscriber::AlternateWindow> windows;
        for (const KavroScriptTakePlanner::WordingCheck& check : recheck.recheckChecks)
            windows.append({ check.id, check.start, check.end });
        cancellation.throwIfCancelled();
        // A stale context at this point is raised as Failure(staleContext). The handler below maps
        // it to cancellation, the same as the CancellationError thrown by the neighbouring checks.
        asking = stillCurrent(isCurrent);
        if (!co_await std::move(asking))
            throw Failure(Failure::Kind::staleContext);
        QCoro::Task<QList<KavroRecordingTranscriber::AlternateTranscript>> pending =
            KavroRecordingTranscriber::transcribeAlternates(services, source, folder, windows, identity, isCurrent,
                                                            progress, transcriber, cancellation);
        const QList<KavroRecordingTranscriber::AlternateTranscript> transcripts = co_await std::move(pending);
        cancellation.throwIfCancelled();
        asking = stillCurrent(isCurrent);
        if (!co_await std::move(asking))
            throw CancellationError();
        // Entries are keyed by the window id, which was set from the check id when the windows
        // were built, so later lookups by check.id find them.
        for (const KavroRecordingTranscriber::AlternateTranscript& transcript : transcripts) {
            recheck.alternateWords.insert(transcript.window.id, transcript.words);
            recheck.alternateProviders.insert(transcript.window.id, transcript.provider);
        }
    } catch (const CancellationError&) {
        outcome = Outcome::cancelled;
    } catch (const Failure& failure) {
        // Only sourceChanged survives as a Failure; staleContext joins cancellation, and every
        // other kind becomes the soft failure.
        outcome = failure.kind() == Failure::Kind::staleContext    ? Outcome::cancelled
                  : failure.kind() == Failure::Kind::sourceChanged ? Outcome::sourceChanged
                                                                   : Outcome::failed;
    } catch (...) {
        outcome = Outcome::failed;
    }
    switch (outcome) {
    case Outcome::done:
        break;
    case Outcome::cancelled:
        throw CancellationError();
    case Outcome::sourceChanged:
        throw Failure(Failure::Kind::sourceChanged);
    case Outcome::failed:
        // The run goes on without the second hearing.
        recheck.alternateWords.clear();
        recheck.alternateProviders.clear();
        recheck.flags.append(recheckFlag());
        break;
    }
    co_return recheck;
}

} // namespace kavro::PhoneAutoEdit
