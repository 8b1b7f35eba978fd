// Review edits: saving the review and its choices, keeping and trimming
// sections, undo, and the review of silence cuts only.

#include "editor/KavroEditModel.h"

#include "autoedit/KavroAutomaticSilence.h"
#include "autoedit/KavroTranscriptLabels.h"
#include "autoedit/PhoneSilenceAnalyzer.h"
#include "base/Async.h"
#include "base/Files.h"
#include "base/Json.h"
#include "editor/KavroEditModelInternal.h"
#include "projects/ProjectStore.h"

#include <QtCore/QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <exception>

namespace kavro {

using editmodel::describe;

// ---- review saves --------------------------------------------------------------------------

void KavroEditModel::saveReview()
{
    // The review is written only while the loaded account is still signed in, the original is
    // unchanged, a timeline exists and was built from the current source, and the project still
    // exists. If any of these fails, nothing is written and no save state or error changes.
    if (m_loadedOwner != m_projects->accountID())
        return;
    if (!m_loadedOriginal || m_loadedOriginal->isEmpty() || *m_loadedOriginal != currentOriginal())
        return;
    if (!m_timelineDocument)
        return;
    if (m_timelineDocument->sourceIdentity() != timelineSourceIdentity())
        return;
    if (!m_projects->project(m_projectID))
        return;

    // If the damaged review cannot be kept aside, the index failure is flagged and the method
    // stops before any decision or index write. That leaves the damaged data untouched on disk.
    try {
        // What a damaged review held is kept beside before anything replaces
        // it; without that copy nothing is replaced. (Only after a damaged
        // load, once: no work that grows with the review.)
        keepDamagedReviewAside();
    } catch (const std::exception& error) {
        m_indexSaveFailed = true;
        m_error = reviewHistoryFailedPrefix + describe(error);
        publishReviewSaveState();
        emit changed();
        return;
    }
    // Encoding and writing the choices grow with the review: both run on the
    // save worker. The copy shares the clips until one side changes them.
    const quint64 generation = ++m_reviewSaveGeneration;
    m_newestReviewSave->store(generation, std::memory_order_release);
    // The count goes up before the write starts. writeDecisions lowers it once that write's result
    // comes back, and the returned task is not awaited here.
    ++m_reviewSavesInFlight;
    writeDecisions(generation, decisionsPath(), m_decisions);

    // The project store writes the clips, source words and duration right away on this thread,
    // unlike the decisions.
    const KavroTimelineDocument document = *m_timelineDocument;
    const QList<ReviewClip> clips = document.clips();
    m_projects->saveReview(m_projectID, clips, document.sourceWords(), document.sourceDuration());

    // The write is judged by reading the project back. It holds only if the clips, duration and
    // source words equal what was passed. Otherwise the store's error, or the default text, is
    // shown.
    const auto saved = m_projects->project(m_projectID);
    const bool held = saved && saved->clips && *saved->clips == clips && saved->duration &&
                      *saved->duration == document.sourceDuration() &&
                      saved->reviewSourceWords == document.sourceWords();
    m_indexSaveFailed = !held;
    if (!held)
        m_error = m_projects->error() ? *m_projects->error() : reviewNotSavedText;
    publishReviewSaveState();
    // This records what is now shown, so noticeSaving emits only when the saving state really
    // flips.
    m_savingShown = reviewSaving();
    emit changed();
}

// The path and decisions are taken by value because the coroutine keeps using them after the
// caller returns.
QCoro::Task<void> KavroEditModel::writeDecisions(quint64 generation, QString path, KavroReviewDecisions decisions)
{
    // The model may be destroyed while the write runs. The guard is checked after co_await, before
    // any member is touched.
    QPointer<KavroEditModel> self(this);
    struct Outcome {
        bool written = false;
        std::optional<QString> failure;
    };
    // The lambda captures the shared newest-generation counter, not the model, so it can tell it
    // was superseded without touching the model.
    QFuture<Outcome> writing = QtConcurrent::run(
        &m_reviewSaves,
        [generation, newest = m_newestReviewSave, path = std::move(path), decisions = std::move(decisions)] {
            Outcome outcome;
            // A newer state queued behind this one replaces the file anyway.
            if (generation < newest->load(std::memory_order_acquire))
                return outcome;
            try {
                writeFileAtomically(path, JsonWriter::encode(decisions));
                outcome.written = true;
            } catch (const std::exception& error) {
                outcome.failure = describe(error);
            } catch (...) {
                outcome.failure = QString();
            }
            return outcome;
        });
    const Outcome outcome = co_await writing;
    if (!self)
        co_return;
    // The count falls for every finished write, including superseded ones, so reviewSaving clears
    // once all writes are back.
    --m_reviewSavesInFlight;
    // A newer save (or a new load) decides what the screen says.
    if (generation != m_reviewSaveGeneration || generation < m_reviewSavesCountFrom ||
        (!outcome.written && !outcome.failure)) {
        noticeSaving();
        co_return;
    }
    // A successful newest write clears only the decisions failure. Any index failure stays until
    // the next index save or check.
    m_decisionsSaveFailed = outcome.failure.has_value();
    if (outcome.failure)
        m_error = reviewHistoryFailedPrefix + *outcome.failure;
    publishReviewSaveState();
    m_savingShown = reviewSaving();
    emit changed();
}

bool KavroEditModel::reviewSaving() const
{
    // Saving counts as pending while any decisions write is outstanding or the project store is
    // writing its index.
    return m_reviewSavesInFlight > 0 || m_projects->indexWriting();
}

void KavroEditModel::noticeSaving()
{
    const bool saving = reviewSaving();
    if (saving == m_savingShown)
        return;
    m_savingShown = saving;
    emit changed();
}

void KavroEditModel::indexWriteFailed(const QUuid& projectID)
{
    // Failures of another project's index, or arriving while no owner is loaded, are ignored.
    if (projectID != m_projectID || !m_loadedOwner)
        return;
    m_indexSaveFailed = true;
    m_error = m_projects->error() ? *m_projects->error() : reviewNotSavedText;
    publishReviewSaveState();
    emit changed();
}

void KavroEditModel::publishReviewSaveState()
{
    // Either failure keeps the combined flag set until both are cleared.
    m_reviewSaveFailed = m_indexSaveFailed || m_decisionsSaveFailed;
}

// ---- review actions ------------------------------------------------------------------------

void KavroEditModel::recordUndoStep(const KavroTimelineDocument& replaced)
{
    // The step keeps the review flags as they were then. A missing project stores none, and undo
    // then restores an empty list.
    const std::optional<KavroProject> project = m_projects->project(m_projectID);
    m_undo.append({replaced, m_decisions, project ? project->reviewFlags : std::optional<QStringList>()});
}

bool KavroEditModel::moved(const KavroClipTrimming::Change& change)
{
    // A change that leaves both start and end where they were is no edit, and callers then add no
    // undo step.
    return !(change.before.start == change.after.start) || !(change.before.end == change.after.end);
}

void KavroEditModel::setSectionKeep(qint64 id, bool keep)
{
    if (!canEdit() || !m_timelineDocument)
        return;
    std::optional<KavroTimelineDocument> updated;
    // setKeep throws for an id the document does not hold.
    try {
        updated = m_timelineDocument->setKeep(id, keep);
    } catch (const std::exception&) {
        // A stale panel may name a section that is gone: nothing to change.
        return;
    }
    // An unchanged document adds no undo step and no save.
    if (*updated == *m_timelineDocument)
        return;
    // The clip is read from the updated document so the decision records its new keep state. If
    // the clip is not found, nothing is applied.
    const QList<ReviewClip> clips = updated->clips();
    const auto clip = std::find_if(clips.cbegin(), clips.cend(), [id](const ReviewClip& c) { return c.id == id; });
    if (clip == clips.cend())
        return;
    // The undo step must capture the old document before it is replaced.
    recordUndoStep(*m_timelineDocument);
    m_timelineDocument = std::move(updated);
    m_decisions.record(*clip);
    saveReview();
    m_playback->updateClips(clips);
    emit changed();
}

void KavroEditModel::restoreSectionStart(qint64 id)
{
    if (!canEdit() || !m_timelineDocument)
        return;
    const QList<ReviewClip> clips = m_timelineDocument->clips();
    const auto clip = std::find_if(clips.cbegin(), clips.cend(), [id](const ReviewClip& c) { return c.id == id; });
    // Only a section that still carries its original start can be restored. The restore is an
    // ordinary boundary move, so it can be undone.
    if (clip == clips.cend() || !clip->originalStart)
        return;
    moveSectionBoundary(id, KavroClipTrimming::Boundary::start, *clip->originalStart);
}

void KavroEditModel::moveSectionBoundary(qint64 id, KavroClipTrimming::Boundary boundary, double time)
{
    if (!canEdit() || !m_timelineDocument)
        return;
    // A copy is kept so the undo step holds the document as it was before the move.
    const KavroTimelineDocument previous = *m_timelineDocument;
    std::optional<KavroTimelineDocument::Transaction> transaction;
    try {
        transaction = previous.moveBoundary(id, boundary, m_analysis, true, time);
    } catch (const std::exception&) {
        return;
    }
    if (!moved(transaction->change))
        return;
    applyBoundaryEdit(*transaction, previous);
}

// A session's commit applies only if it began from exactly this document and source, and the move
// still yields the sections the session showed. False tells the session it was refused.
bool KavroEditModel::commitBoundaryEdit(const KavroTimelineEditSession::Commit& commit)
{
    if (!canEdit() || !m_timelineDocument)
        return false;
    if (m_timelineDocument->sourceIdentity() != timelineSourceIdentity())
        return false;
    if (!(commit.before == *m_timelineDocument))
        return false;
    if (!moved(commit.change))
        return false;
    const KavroClipTrimming::Change& change = commit.change;
    // The target is the moved edge. For example, an end move from 4.0 s to 3.5 s sends 3.5.
    const double target = change.boundary == KavroClipTrimming::Boundary::end ? change.after.end : change.after.start;
    const KavroTimelineDocument previous = *m_timelineDocument;
    std::optional<KavroTimelineDocument::Transaction> transaction;
    try {
        transaction = previous.moveBoundary(change.before.id, change.boundary, m_analysis, true, target);
    } catch (const std::exception&) {
        return false;
    }
    // If the analysis-based move now lands differently from the session's preview, the commit is
    // refused instead of applying a result the user did not see.
    if (transaction->document.sections() != commit.after.sections())
        return false;
    applyBoundaryEdit(*transaction, previous);
    return true;
}

void KavroEditModel::applyBoundaryEdit(const KavroTimelineDocument::Transaction& transaction,
                                       const KavroTimelineDocument& previous)
{
    // Playback is paused before its clips are replaced under it.
    m_playback->pause();
    recordUndoStep(previous);
    m_timelineDocument = transaction.document;
    m_decisions.recordTrim(transaction.change);
    saveReview();
    m_playback->updateClips(transaction.document.clips());
    emit changed();
}

void KavroEditModel::undoReviewEdit()
{
    if (!canEdit() || m_undo.isEmpty())
        return;
    ReviewUndo step = m_undo.takeLast();
    m_timelineDocument = std::move(step.document);
    m_decisions = std::move(step.decisions);
    // The flags are restored before saveReview, so the saved project matches the restored review.
    m_projects->setReviewFlags(step.flags.value_or(QStringList()), m_projectID);
    saveReview();
    m_playback->updateClips(m_timelineDocument->clips());
    emit changed();
}

void KavroEditModel::reviewSilenceCutsOnly()
{
    // This requires an analysis and allows only one build at a time.
    if (!canEdit() || !m_analysis || m_silenceOnlyRunning)
        return;
    buildSilenceOnlyReview();
}

QCoro::Task<void> KavroEditModel::buildSilenceOnlyReview()
{
    QPointer<KavroEditModel> self(this);
    // State is taken now so the result can be compared after the worker finishes.
    const QString owner = *m_projects->accountID();
    const QUuid runID = m_editRunID;
    const QString original = currentOriginal();
    const KavroEditPreferences settings = currentSettings();
    const std::optional<QList<PhoneAutoEditWord>> sourceWords =
        m_timelineDocument ? m_timelineDocument->sourceWords() : std::nullopt;
    const std::optional<KavroTimelineDocument> replaced = m_timelineDocument;
    const KavroReviewDecisions decisions = m_decisions;

    // Measuring the pauses, laying the saved choices over them, labelling and
    // building grow with the recording and the choices: a worker does them.
    QCoro::Task<KavroTimelineDocument> building = runOnWorker(
        [analysis = *m_analysis, settings, sourceWords, saved = decisions.clips, identity = timelineSourceIdentity(),
         duration = effectiveSourceDuration(), frame = frameDuration()] {
            const double fps = analysis.fps;
            PhoneSilenceParams params;
            if (settings.pausePacing == KavroPausePacing::custom) {
                params.threshold = settings.thresholdDB + 60.0;
                params.minimumSilence = settings.minimumSilence;
                // A shorter burst still counts as speech here, whatever the setting.
                params.minimumClip = 0.2;
                params.padding = settings.clipPadding;
            } else {
                params = KavroAutomaticSilence::calibrate(analysis.levels,
                                                          sourceWords.value_or(QList<PhoneAutoEditWord>()),
                                                          settings.pausePacing, fps)
                             .params;
            }
            // An invalid frame rate or level gives no ranges, so no division by it below.
            const PhoneSilenceAnalyzer::KeptRanges kept = PhoneSilenceAnalyzer::keptRanges(
                analysis.levels, fps, params.threshold, params.minimumSilence, params.minimumClip, params.padding);

            QList<ReviewClip> sections;
            sections.reserve(kept.ranges.size());
            // Ids start at 1 in range order, and frame indices are divided by the frame rate. For
            // example, frames 30 to 90 at 30 fps become 1.0 to 3.0 s.
            qint64 nextID = 1;
            for (const PhoneSilenceAnalyzer::FrameRange& range : kept.ranges) {
                ReviewClip clip;
                clip.id = nextID++;
                clip.start = static_cast<double>(range.lower) / fps;
                clip.end = static_cast<double>(range.upper) / fps;
                clip.keep = true;
                clip.reason = silenceOnlyReason;
                sections.append(clip);
            }
            const std::optional<PhoneSilenceAnalysis> measured = analysis;
            // Saved choices are laid over the fresh sections before transcript labels are added.
            const QList<ReviewClip> applied = KavroReviewDecisions::apply(sections, measured, saved);
            const QList<ReviewClip> labelled =
                KavroTranscriptLabels::labelClips(applied, sourceWords, fps, analysis.levels);
            return KavroTimelineDocument::build(labelled, identity, sourceWords, duration, frame);
        });
    // The flag is set before the await, so a second request made meanwhile is refused.
    m_silenceOnlyRunning = true;
    std::optional<KavroTimelineDocument> document;
    std::optional<QString> failure;
    try {
        document = co_await building;
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    if (!self)
        co_return;
    // The flag clears even when the result is then thrown away, so a new request can run.
    m_silenceOnlyRunning = false;
    // Only what it was built from may take it: the same screen and original,
    // and no choice made or review replaced meanwhile.
    if (!stillCurrent(owner, runID) || currentOriginal() != original || !canEdit() ||
        !(m_decisions == decisions) || !(m_timelineDocument == replaced)) {
        emit changed();
        co_return;
    }
    // A failure is shown only when the build is still current.
    if (failure) {
        m_error = *failure;
        emit changed();
        co_return;
    }

    // There is an undo step only when a review is being replaced.
    if (m_timelineDocument)
        recordUndoStep(*m_timelineDocument);
    m_timelineDocument = std::move(document);
    m_reviewCreated = true;
    // The flags are replaced with the silence-only flag before the save, so the saved project
    // records how this review was made.
    m_projects->setReviewFlags({silenceOnlyFlag}, m_projectID);
    saveReview();
    m_analysisFailure.reset();
    preparePlayback(true);
    emit changed();
}

} // namespace kavro
