// Loading the screen's project: measuring the original, rebuilding the saved
// review over its word timing, keeping a damaged review aside, and preparing
// playback.

#include "editor/KavroEditModel.h"

#include "base/Async.h"
#include "base/Files.h"
#include "base/Json.h"
#include "editor/KavroEditModelInternal.h"
#include "editor/KavroExportDestinationStore.h"
#include "editor/VideoExport.h"
#include "media/MediaProbe.h"
#include "projects/ProjectStore.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cmath>
#include <exception>

namespace kavro {

using editmodel::describe;
using editmodel::isCancellation;

namespace {

// The original's media duration in seconds, read by the probe on a worker.
QCoro::Task<double> mediaDuration(QString path)
{
    QCoro::Task<MediaProbeResult> probing = probePlayableMovieOffMain(path);
    const MediaProbeResult result = co_await probing;
    co_return result.duration;
}

// The sentence of a failure while measuring. A movie without a valid duration
// reads the same whichever of the two measurements found it.
QString measuringFailure(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const MediaProbeError& error) {
        if (error.kind() == MediaProbeError::Kind::noDuration)
            return KavroTimelineDocument::ValidationError::invalidSourceDuration().message();
        return error.message();
    } catch (const Error& error) {
        return error.message();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return KavroTimelineDocument::ValidationError::invalidSourceDuration().message();
    }
}

// Something, of any kind, is at `path` (a dangling link included).
bool entryExists(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

// ---- lifecycle -------------------------------------------------------------------------

void KavroEditModel::appeared()
{
    m_shown = true;
    restartLoadIfNeeded();
}

void KavroEditModel::disappeared()
{
    m_shown = false;
    m_editRunID = QUuid::createUuid();
    if (m_work)
        m_work->cancel();
    m_playback->reset();
    // Going away cancels the load task too; showing the screen again loads anew.
    if (m_loadCancellation)
        m_loadCancellation->cancel();
    m_loadCancellation.reset();
    m_loadIdentity.reset();
    emit changed();
}

void KavroEditModel::restartLoadIfNeeded()
{
    if (!m_shown)
        return;
    const LoadIdentity identity = loadIdentity();
    if (m_loadIdentity == identity)
        return;
    if (m_loadCancellation)
        m_loadCancellation->cancel();
    m_loadIdentity = identity;
    m_loadCancellation = CancellationToken();
    load(*m_loadCancellation);
}

bool KavroEditModel::stillCurrent(const QString& owner, const QUuid& runToken) const
{
    const std::optional<QString>& account = m_projects->accountID();
    return account && *account == owner && m_editRunID == runToken;
}

bool KavroEditModel::loadGoesOn(const QString& owner, const QUuid& runToken, const QString& original)
{
    if (stillCurrent(owner, runToken) && currentOriginal() == original)
        return true;
    // Only the original changed (same account, same run): this load set
    // isBusy, and nothing else would clear it before the next load.
    if (stillCurrent(owner, runToken)) {
        m_isBusy = false;
        emit changed();
    }
    return false;
}

void KavroEditModel::failAfterMeasuring(const QString& owner, const QUuid& runToken,
                                        const std::optional<QString>& description)
{
    // A cancellation shows nothing; only the load that is still current writes.
    if (!stillCurrent(owner, runToken))
        return;
    if (description) {
        if (m_reviewCreated)
            m_initialized = false;
        m_error = preparePrefix + *description + retainedSuffix;
    }
    m_isBusy = false;
    emit changed();
}

QCoro::Task<void> KavroEditModel::load(CancellationToken cancellation)
{
    QPointer<KavroEditModel> self(this);
    // Counts the loads in flight and announces each end, however it ends.
    struct Running {
        QPointer<KavroEditModel> model;
        explicit Running(KavroEditModel* m) : model(m) { ++model->m_loadsRunning; }
        ~Running()
        {
            if (!model)
                return;
            --model->m_loadsRunning;
            emit model->loadEnded();
        }
    };
    const Running running(this);

    // Reset.
    m_initialized = false;
    const QUuid runToken = QUuid::createUuid();
    m_editRunID = runToken;
    if (m_work)
        m_work->cancel();
    m_playback->reset();
    m_loadedOwner.reset();
    m_loadedOriginal.reset();
    m_reviewSaveFailed = false;
    m_indexSaveFailed = false;
    m_decisionsSaveFailed = false;
    m_reviewSavesCountFrom = m_reviewSaveGeneration + 1;
    m_analysis.reset();
    m_timelineDocument.reset();
    m_undo.clear();
    m_decisions = {};
    m_lastSavedSettings.reset();
    m_duration = 0;
    m_reviewCreated = false;
    m_settingsExpanded = false;
    m_exportURL.reset();
    m_deliveryStatus.clear();
    m_analysisFailure.reset();
    m_isBusy = false;
    m_delivering = false;
    m_error.reset();
    m_damagedClips.reset();
    m_decisionsDamaged = false;
    m_showDestination = false;
    m_showVideoPreview = false;
    m_destinationAction.reset();
    m_destinationChoiceConfirmed = false;
    m_destination->bind(m_projects->accountID());
    emit changed();

    const std::optional<QString> signedIn = m_projects->accountID();
    if (!signedIn)
        co_return;
    const QString owner = *signedIn;
    const std::optional<KavroProject> found = m_projects->project(m_projectID);
    if (!found || !found->originalFileName)
        co_return;
    const KavroProject project = *found;
    // A saved name that is not one safe file name names no original here.
    const QString original = currentOriginal();
    if (original.isEmpty())
        co_return;
    const QString decisionsFile = decisionsPath();
    m_loadedOwner = owner;
    m_loadedOriginal = original;

    const KavroEditPreferences settings = project.editPreferences().sanitized();
    m_thresholdDB = settings.thresholdDB;
    m_minimumSilence = settings.minimumSilence;
    m_minimumClip = settings.minimumClip;
    m_clipPadding = settings.clipPadding;
    m_pausePacing = settings.pausePacing;
    m_settingsExpanded = settings.pausePacing == KavroPausePacing::custom;
    m_lastSavedSettings = settings;
    // The observers see the loaded values while nothing may be saved.
    m_observedSettings = currentSettings();
    m_observedPacing = m_pausePacing;

    m_reviewCreated = project.clips.has_value();
    const QList<ReviewClip> clips = project.clips.value_or(QList<ReviewClip>());
    if (project.duration) {
        m_duration = *project.duration;
    } else {
        m_duration = 0;
        for (qsizetype i = 0; i < clips.size(); ++i)
            m_duration = i == 0 ? clips[i].end : std::max(m_duration, clips[i].end);
    }
    const QStringList exports = m_projects->exportedURLs(project);
    if (!exports.isEmpty())
        m_exportURL = exports.last();

    if (m_reviewCreated && m_duration > 0) {
        try {
            m_timelineDocument = KavroTimelineDocument::build(clips, timelineSourceIdentity(),
                                                              project.reviewSourceWords, m_duration, frameDuration());
        } catch (const std::exception& error) {
            // Not a dead end: the screen goes on as for a project without a
            // review, so that auto edit can make a new one. The damaged
            // sections are kept beside when that replaces them.
            m_error = timelineOpenFailedPrefix + describe(error) + retainedSuffix;
            setReviewDamaged(clips);
        }
    }
    if (!(m_reviewCreated && !m_timelineDocument))
        preparePlayback(m_reviewCreated);

    KavroReviewDecisions choices;
    // A save still on its way is on disk before the file is read back.
    m_reviewSaves.waitForDone();
    if (entryExists(decisionsFile)) {
        try {
            choices = KavroReviewDecisions::decode(readSmallFile(decisionsFile, KavroReviewDecisions::maximumBytes));
        } catch (...) {
            // The screen goes on without saved choices; the unreadable file
            // is moved aside before anything replaces it.
            m_error = decisionsUnreadableText;
            m_decisionsDamaged = true;
        }
    }
    m_decisions = choices;
    m_initialized = true;
    m_isBusy = true;
    m_status = measuringStatus;
    emit changed();

    // The silence analysis and the media duration, measured at the same time.
    std::optional<PhoneSilenceAnalysis> measured;
    double measuredDuration = 0;
    std::exception_ptr failure;
    {
        // Meanwhile the staging files of renders a killed process left in
        // the project folder go. The hidden copies of this install's
        // deliveries that did not finish go on the sweep thread, awaited by
        // nothing: only folders their records name are touched, and such a
        // folder may be on a share that stopped answering.
        const QString projectFolder = m_projects->projectFolder(m_projectID);
        KavroExportDestinationStore::sweepInBackground();
        QCoro::Task<QStringList> sweeping =
            runOnWorker([projectFolder] { return VideoExport::removeStaleStaging(projectFolder); });
        QCoro::Task<PhoneSilenceAnalysis> analysing = m_measureLevels(original, cancellation);
        QCoro::Task<double> timing = mediaDuration(original);
        try {
            measured = co_await analysing;
        } catch (...) {
            failure = std::current_exception();
        }
        // The duration task is always awaited, also after a failed analysis.
        try {
            measuredDuration = co_await timing;
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
        try {
            co_await sweeping;
        } catch (...) {
            // A leftover only wastes space.
        }
    }
    if (!self)
        co_return;
    if (!failure && (!std::isfinite(measuredDuration) || measuredDuration <= 0))
        failure = std::make_exception_ptr(KavroTimelineDocument::ValidationError::invalidSourceDuration());
    if (!failure && cancellation.isCancelled())
        failure = std::make_exception_ptr(CancellationError());
    if (failure) {
        failAfterMeasuring(owner, runToken,
                           isCancellation(failure) ? std::nullopt : std::optional<QString>(measuringFailure(failure)));
        co_return;
    }
    if (!loadGoesOn(owner, runToken, original))
        co_return;

    m_analysis = measured;
    m_duration = measuredDuration;
    emit changed();

    if (m_reviewCreated) {
        std::optional<QList<PhoneAutoEditWord>> words;
        if (m_timelineDocument && m_timelineDocument->sourceWords()) {
            words = m_timelineDocument->sourceWords();
        } else if (project.reviewSourceWords) {
            words = project.reviewSourceWords;
        } else {
            QStringList others;
            if (project.originalSHA256) {
                for (const KavroProject& other : m_projects->projects()) {
                    if (other.id != m_projectID && other.originalSHA256 &&
                        *other.originalSHA256 == *project.originalSHA256)
                        others.append(m_projects->projectFolder(other.id) + QLatin1Char('/') +
                                      transcriptionFolderName);
                }
            }
            m_status = wordTimingStatus;
            emit changed();
            const QString ownFolder = m_projects->projectFolder(m_projectID) + QLatin1Char('/') + transcriptionFolderName;
            if (!cancellation.isCancelled()) {
                const auto lookup = m_savedWordTiming;
                const double length = m_duration;
                const std::optional<QString> sha256 = project.originalSHA256;
                const auto job = [lookup, original, ownFolder, length, others, sha256, cancellation] {
                    return lookup(original, ownFolder, length, others, sha256, cancellation);
                };
                try {
                    QCoro::Task<std::optional<QList<PhoneAutoEditWord>>> looking = runOnWorker(job);
                    words = co_await looking;
                } catch (...) {
                    // Without saved word timing the document is built without words.
                    words.reset();
                }
                if (!self)
                    co_return;
            }
            if (cancellation.isCancelled()) {
                failAfterMeasuring(owner, runToken, std::nullopt);
                co_return;
            }
            if (!loadGoesOn(owner, runToken, original))
                co_return;
        }

        const QList<ReviewClip> base = m_timelineDocument ? m_timelineDocument->clips() : clips;
        std::optional<KavroTimelineDocument> rebuilt;
        try {
            rebuilt = KavroTimelineDocument::build(base, timelineSourceIdentity(), words, m_duration, frameDuration());
        } catch (const std::exception& error) {
            // Saved sections the measured recording cannot hold: as damaged
            // as those that failed before measuring, and no dead end either.
            m_error = preparePrefix + describe(error) + retainedSuffix;
            setReviewDamaged(clips);
            preparePlayback(false);
            if (stillCurrent(owner, runToken))
                m_isBusy = false;
            emit changed();
            co_return;
        }
        const bool hadDocument = m_timelineDocument.has_value();
        m_timelineDocument = std::move(rebuilt);
        if (hadDocument)
            m_playback->updateClips(m_timelineDocument->clips());
        else
            preparePlayback(true);
    }

    if (stillCurrent(owner, runToken))
        m_isBusy = false;
    emit changed();
}

void KavroEditModel::setReviewDamaged(const QList<ReviewClip>& saved)
{
    m_damagedClips = saved;
    m_timelineDocument.reset();
    m_reviewCreated = false;
}

QString KavroEditModel::damagedName(const QString& fileName)
{
    // "review-decisions.json" → "review-decisions.damaged-20261215-051500.json"
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return fileName.left(dot) + QStringLiteral(".damaged-") +
           QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")) + fileName.mid(dot);
}

void KavroEditModel::keepDamagedReviewAside()
{
    const QString folder = m_projects->projectFolder(m_projectID);
    // The first free name of `fileName`'s damaged form: "…-2", "…-3" after it.
    const auto freeName = [&folder](const QString& fileName, int attempt) {
        QString name = damagedName(fileName);
        if (attempt > 1) {
            const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
            name = name.left(dot) + QLatin1Char('-') + QString::number(attempt) + name.mid(dot);
        }
        return folder + QLatin1Char('/') + name;
    };
    constexpr int attempts = 100;
    if (m_decisionsDamaged) {
        const QString path = decisionsPath();
        for (int attempt = 1;; ++attempt) {
            try {
                if (entryExists(path))
                    renameNoReplace(path, freeName(decisionsFileName, attempt));
                break;
            } catch (const FileError& error) {
                if (error.kind() != FileError::Kind::alreadyExists || attempt == attempts)
                    throw;
            }
        }
        m_decisionsDamaged = false;
    }
    if (m_damagedClips) {
        for (int attempt = 1;; ++attempt) {
            const QString path = freeName(damagedReviewFileName, attempt);
            if (entryExists(path) && attempt < attempts)
                continue;
            // The sections in the saved choices' own form, so they can be read back.
            writeFileAtomically(path, JsonWriter::encode(KavroReviewDecisions{*m_damagedClips}));
            break;
        }
        m_damagedClips.reset();
    }
}

// ---- playback ------------------------------------------------------------------------------

void KavroEditModel::preparePlayback(bool polished)
{
    const std::optional<QString> account = m_projects->accountID();
    if (!account) {
        m_playback->reset();
        return;
    }
    const QString source = currentOriginal();
    const QList<ReviewClip> clips = fromTimelineDocument([](const KavroTimelineDocument& d) { return d.clips(); });
    m_playback->reset();
    const KavroCutPlayback::Owner owner{*account, m_projectID, source};
    m_playback->setOwner(owner);
    const ProjectStore* store = m_projects;
    const QUuid projectID = m_projectID;
    m_playback->setOwnershipIsCurrent([store, projectID, owner] {
        const std::optional<QString>& signedIn = store->accountID();
        if (!signedIn || *signedIn != owner.accountID)
            return false;
        const auto project = store->project(projectID);
        if (!project || !project->originalFileName)
            return false;
        const QString path = store->originalURL(projectID);
        return !path.isEmpty() && QDir::cleanPath(path) == owner.source;
    });
    m_playback->setClips(clips);
    m_playback->assignMode(polished ? KavroCutPlayback::Mode::polished : KavroCutPlayback::Mode::original);
    m_playback->setSourceDuration(std::isfinite(m_duration) && m_duration >= 0 ? m_duration : 0);
    m_playback->load(false, 0);
}

} // namespace kavro
