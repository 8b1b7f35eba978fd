// The auto-edit run: the request to the engine, its progress on the screen,
// and the review built from its result.

#include "editor/KavroEditModel.h"

#include "account/KavroOwnedAutoEditBackend.h"
#include "autoedit/PhoneAutoEdit.h"
#include "autoedit/PhoneAutoEditError.h"
#include "base/Async.h"
#include "base/UuidText.h"
#include "editor/KavroEditModelInternal.h"
#include "projects/ProjectStore.h"

#include <QtCore/QDir>
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <exception>
#include <limits>

namespace kavro {

using editmodel::describe;
using editmodel::isCancellation;

// ---- auto edit ------------------------------------------------------------------------------

ReviewClip KavroEditModel::reviewClip(const PhoneAutoEditClip& clip)
{
    ReviewClip review;
    review.id = clip.id;
    review.start = clip.trimmedStart ? *clip.trimmedStart : clip.start;
    review.end = clip.end;
    review.transcript = clip.transcript;
    review.keep = clip.verdict == QLatin1String("keep");
    review.reason = clip.why;
    if (clip.trimmedStart)
        review.originalStart = clip.start;
    review.flag = clip.flag;
    review.words = clip.words;
    return review;
}

void KavroEditModel::startAutoEdit()
{
    // Like a delivery request: while busy nothing changes, so the running
    // work keeps its cancellation.
    if (m_isBusy)
        return;
    setShowAutoEditSettings(false);
    m_playback->pause();
    // The held work is replaced, not cancelled: an older run is voided by
    // the new run token instead.
    const CancellationToken cancellation;
    m_work = cancellation;
    runAutoEdit(cancellation);
}

QCoro::Task<bool> KavroEditModel::isAutoEditRunCurrent(QString accountID, QUuid runID, KavroProject project,
                                                       QString originalURL)
{
    const std::optional<QString>& signedIn = m_projects->accountID();
    if (!signedIn || *signedIn != accountID || m_editRunID != runID)
        co_return false;
    const std::optional<KavroProject> now = m_projects->project(m_projectID);
    if (!now || now->originalFileName != project.originalFileName)
        co_return false;
    const QString path = m_projects->originalURL(m_projectID);
    co_return !path.isEmpty() && QDir::cleanPath(path) == QDir::cleanPath(originalURL);
}

void KavroEditModel::showAutoEditProgress(const QString& text, const QString& accountID, const QUuid& runID)
{
    // Always through the event loop: the engine reports from any thread and
    // expects the call to return at once.
    QPointer<KavroEditModel> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, text, accountID, runID] {
            if (!self || !self->stillCurrent(accountID, runID))
                return;
            self->m_status = text;
            emit self->changed();
        },
        Qt::QueuedConnection);
}

void KavroEditModel::finishAutoEdit(const QString& owner, const QUuid& runID)
{
    // A newer run or a reload owns isBusy otherwise.
    if (stillCurrent(owner, runID))
        m_isBusy = false;
    emit changed();
}

QCoro::Task<void> KavroEditModel::runAutoEdit(CancellationToken cancellation)
{
    QPointer<KavroEditModel> self(this);
    if (!canEdit() || !m_analysis)
        co_return;
    const std::optional<QString> signedIn = m_projects->accountID();
    if (!signedIn)
        co_return;
    const QString owner = *signedIn;
    const std::optional<KavroProject> snapshot = m_projects->project(m_projectID);
    if (!snapshot)
        co_return;
    const QString original = m_projects->originalURL(m_projectID);

    const QUuid runID = QUuid::createUuid();
    m_editRunID = runID;
    m_isBusy = true;
    m_status = preparingAutoEditStatus;
    m_analysisFailure.reset();
    emit changed();

    if (!saveSettings()) {
        m_isBusy = false;
        emit changed();
        co_return;
    }

    const KavroEditPreferences settings = currentSettings();
    // Bound to the account captured now: the script and transcript never go
    // out under another signed-in account's session.
    std::optional<KavroOwnedAutoEditBackend> ownedBackend;
    if (m_account)
        ownedBackend.emplace(*m_account, owner);
    struct NoAccount final : PhoneAutoEditBackend {
        QCoro::Task<QByteArray> performAutoEditRequestData(QString, QByteArray, double) override
        {
            throw AutoEditAccountChangedError();
            co_return {};
        }
    } noAccount;
    PhoneAutoEditBackend* backend = ownedBackend ? static_cast<PhoneAutoEditBackend*>(&*ownedBackend) : &noAccount;

    KavroAutoEditRequest request;
    request.analysis = *m_analysis;
    request.source = original;
    request.script = snapshot->scriptSnapshot;
    request.backend = backend;
    request.transcriptionFolder =
        QDir(m_projects->root()).filePath(uuidUpperString(m_projectID) + QLatin1Char('/') + transcriptionFolderName);
    request.params.threshold = settings.thresholdDB + 60;
    request.params.minimumSilence = settings.minimumSilence;
    request.params.minimumClip = PhoneAutoEdit::customMinimumClip;
    request.params.padding = settings.clipPadding;
    request.automaticSilence = settings.pausePacing != KavroPausePacing::custom;
    request.pausePacing = settings.pausePacing;
    const KavroProject captured = *snapshot;
    request.isCurrent = [self, owner, runID, captured, original]() -> QCoro::Task<bool> {
        if (!self)
            co_return false;
        QCoro::Task<bool> asking = self->isAutoEditRunCurrent(owner, runID, captured, original);
        co_return co_await std::move(asking);
    };
    request.progress = [self, owner, runID](const QString& text) {
        if (self)
            self->showAutoEditProgress(text, owner, runID);
    };
    request.cancellation = cancellation;

    std::optional<PhoneAutoEditResult> result;
    std::exception_ptr failure;
    try {
        // The run holds its own copy of the engine: the screen (and with it
        // m_autoEdit) may go away while the engine works, and an engine that
        // is a coroutine lambda keeps its captures in the function object.
        const KavroEditCollaborators::AutoEditEngine engine = m_autoEdit;
        QCoro::Task<PhoneAutoEditResult> running = engine(std::move(request));
        result = co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (!failure && cancellation.isCancelled())
        failure = std::make_exception_ptr(CancellationError());

    if (!failure) {
        // Also discarded when the original was replaced meanwhile: the
        // sections were measured on the old one.
        const std::optional<KavroProject> now = m_projects->project(m_projectID);
        if (!stillCurrent(owner, runID) || !now || now->originalFileName != captured.originalFileName ||
            currentOriginal() != QDir::cleanPath(original)) {
            finishAutoEdit(owner, runID);
            co_return;
        }
        QList<ReviewClip> planned;
        planned.reserve(result->clips.size());
        for (const PhoneAutoEditClip& clip : result->clips)
            planned.append(reviewClip(clip));
        std::optional<KavroTimelineDocument> document;
        try {
            // The plan itself must be a valid review (ids unique, times
            // finite and in order) and keep something, the engine's own
            // promise, before saved choices are laid over it: laying them
            // over could hide a broken plan. Both grow with the plan and the
            // saved choices, so they run on a worker.
            const auto build = [planned, analysis = m_analysis, saved = m_decisions.clips,
                                identity = timelineSourceIdentity(), words = result->sourceWords,
                                duration = effectiveSourceDuration(), frame = frameDuration()] {
                if (std::none_of(planned.cbegin(), planned.cend(), [](const ReviewClip& c) { return c.keep; }))
                    throw PhoneAutoEditError(PhoneAutoEditError::Kind::noClips);
                KavroTimelineDocument::build(planned, identity, words, duration, frame);
                const QList<ReviewClip> applied = KavroReviewDecisions::apply(planned, analysis, saved);
                return KavroTimelineDocument::build(applied, identity, words, duration, frame);
            };
            QCoro::Task<KavroTimelineDocument> building = runOnWorker(build);
            document = co_await building;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        if (!failure) {
            const std::optional<KavroProject> again = m_projects->project(m_projectID);
            if (!stillCurrent(owner, runID) || !again || again->originalFileName != captured.originalFileName ||
                currentOriginal() != QDir::cleanPath(original)) {
                finishAutoEdit(owner, runID);
                co_return;
            }
        }
        if (!failure) {
            if (m_timelineDocument)
                recordUndoStep(*m_timelineDocument);
            m_timelineDocument = std::move(document);
            m_reviewCreated = true;
            m_projects->setReviewFlags(result->flags, m_projectID);
            if (m_pausePacing == KavroPausePacing::custom)
                m_projects->setAutomaticThresholdDB(std::nullopt, m_projectID);
            else
                m_projects->setAutomaticThresholdDB(static_cast<int>(std::clamp<qint64>(
                                                        result->thresholdDBFS, std::numeric_limits<int>::min(),
                                                        std::numeric_limits<int>::max())),
                                                    m_projectID);
            saveReview();
            preparePlayback(true);
            finishAutoEdit(owner, runID);
            co_return;
        }
    }

    if (!isCancellation(failure) && stillCurrent(owner, runID)) {
        m_analysisFailure = describe(failure) + autoEditRetainedSuffix;
    }
    finishAutoEdit(owner, runID);
}

} // namespace kavro
