#include "editor/KavroEditModel.h"

#include "account/KavroOwnedAutoEditBackend.h"
#include "autoedit/PhoneAutoEdit.h"
#include "autoedit/KavroAutomaticSilence.h"
#include "autoedit/KavroTranscriptLabels.h"
#include "autoedit/PhoneAutoEditError.h"
#include "autoedit/PhoneSilenceAnalyzer.h"
#include "base/Async.h"
#include "base/Files.h"
#include "base/Json.h"
#include "base/UuidText.h"
#include "editor/KavroExportDestinationStore.h"
#include "editor/VideoExport.h"
#include "media/MediaProbe.h"
#include "media/PreviewPlayer.h"
#include "projects/ProjectStore.h"
#include "review/KavroCutComposition.h"
#include "transcription/KavroRecordingTranscriber.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace kavro {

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

bool isCancellation(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

QString describe(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const Error*>(&error))
        return own->message();
    return QString::fromUtf8(error.what());
}

// Something, of any kind, is at `path` (a dangling link included).
bool entryExists(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

QString KavroEditModel::rawValue(DestinationAction action)
{
    switch (action) {
    case DestinationAction::export_:
        return QStringLiteral("export");
    case DestinationAction::delivery:
        return QStringLiteral("delivery");
    }
    return {};
}

std::optional<KavroEditModel::DestinationAction> KavroEditModel::destinationActionFromRawValue(const QString& text)
{
    if (text == QLatin1String("export"))
        return DestinationAction::export_;
    if (text == QLatin1String("delivery"))
        return DestinationAction::delivery;
    return std::nullopt;
}

KavroEditModel::KavroEditModel(QUuid projectID, KavroEditCollaborators collaborators, QObject* parent)
    : QObject(parent)
    , m_projectID(projectID)
    , m_projects(collaborators.projects)
    , m_account(collaborators.account)
    , m_settings(collaborators.settings)
    , m_whisper(collaborators.whisper)
    , m_workFolders(collaborators.workFolders)
    , m_destination(std::move(collaborators.destination))
    , m_player(std::move(collaborators.player))
    , m_savedWordTiming(std::move(collaborators.savedWordTiming))
    , m_cacheWriter(collaborators.cacheWriter)
    , m_autoEdit(std::move(collaborators.autoEdit))
    , m_measureLevels(std::move(collaborators.measureLevels))
    , m_showInFolder(std::move(collaborators.showInFolder))
    , m_render(std::move(collaborators.render))
{
    Q_ASSERT(m_projects && m_settings && m_player);
    // One thread: the saves run in the order they were made.
    m_reviewSaves.setMaxThreadCount(1);
    if (!m_destination)
        m_destination = std::make_unique<KavroExportDestinationStore>(*m_settings);
    KavroCutPlayback::Prepare prepare = collaborators.prepare;
    if (!prepare)
        prepare = &KavroCutComposition::prepare;
    m_playback = std::make_unique<KavroCutPlayback>(m_player.get(), std::move(prepare));
    if (!m_savedWordTiming) {
        m_savedWordTiming = [](const QString& original, const QString& folder, double duration,
                               const QStringList& others, const std::optional<QString>& sha256,
                               const CancellationToken& cancellation) {
            return KavroRecordingTranscriber::savedTranscript(original, folder, duration, others, sha256,
                                                              cancellation);
        };
    }
    if (!m_measureLevels)
        m_measureLevels = &PhoneSilenceAnalyzer::measure;
    if (!m_render) {
        m_render = [](QString source, QList<ClipRange> clips, QString to, CancellationToken cancellation) {
            return VideoExport::export_(std::move(source), std::move(clips), std::move(to), std::move(cancellation));
        };
    }
    if (!m_autoEdit) {
        KavroLocalWhisper* whisper = m_whisper;
        TranscriptionWorkFolders* folders = m_workFolders;
        KavroRecordingTranscriber::AlternateCacheWriter* writer = m_cacheWriter;
        m_autoEdit = [whisper, folders, writer](KavroAutoEditRequest request) -> QCoro::Task<PhoneAutoEditResult> {
            // The application always provides the recognizer side; a screen
            // built without it cannot transcribe.
            if (!whisper || !folders || !writer)
                throw KavroRecordingTranscriber::Failure(KavroRecordingTranscriber::Failure::Kind::localRecognitionUnavailable);
            QCoro::Task<PhoneAutoEditResult> running = PhoneAutoEdit::run(
                {*whisper, *folders, *writer}, std::move(request.analysis), std::move(request.source),
                std::move(request.script), *request.backend, std::move(request.transcriptionFolder), request.params,
                request.automaticSilence, request.pausePacing, {}, std::move(request.isCurrent), std::nullopt,
                std::move(request.progress), std::move(request.cancellation));
            co_return co_await std::move(running);
        };
    }
    m_observedSettings = currentSettings();
    m_observedPacing = m_pausePacing;
    connect(m_projects, &ProjectStore::changed, this, &KavroEditModel::restartLoadIfNeeded);
    connect(m_projects, &ProjectStore::indexWriteFailed, this, &KavroEditModel::indexWriteFailed);
    connect(m_playback.get(), &KavroCutPlayback::changed, this, &KavroEditModel::changed);
}

KavroEditModel::~KavroEditModel()
{
    if (m_loadCancellation)
        m_loadCancellation->cancel();
    if (m_work)
        m_work->cancel();
    // The newest choices reach the disk before the screen is gone.
    m_reviewSaves.waitForDone();
}

// ---- state ------------------------------------------------------------------------

void KavroEditModel::setThresholdDB(int value)
{
    if (m_thresholdDB == value)
        return;
    m_thresholdDB = value;
    settingsMayHaveChanged();
    emit changed();
}

void KavroEditModel::setThresholdDecibels(double value)
{
    if (!std::isfinite(value))
        return;
    // Clamped before rounding so the whole-number conversion cannot overflow;
    // the settings are sanitized to -60...0 anyway.
    setThresholdDB(static_cast<int>(std::lround(std::clamp(value, -1.0e6, 1.0e6))));
}

void KavroEditModel::setMinimumSilence(double value)
{
    if (m_minimumSilence == value)
        return;
    m_minimumSilence = value;
    settingsMayHaveChanged();
    emit changed();
}

void KavroEditModel::setMinimumClip(double value)
{
    if (m_minimumClip == value)
        return;
    m_minimumClip = value;
    settingsMayHaveChanged();
    emit changed();
}

void KavroEditModel::setClipPadding(double value)
{
    if (m_clipPadding == value)
        return;
    m_clipPadding = value;
    settingsMayHaveChanged();
    emit changed();
}

void KavroEditModel::setPausePacing(KavroPausePacing value)
{
    if (m_pausePacing == value)
        return;
    m_pausePacing = value;
    pacingChanged();
    settingsMayHaveChanged();
    emit changed();
}

void KavroEditModel::setSettingsExpanded(bool expanded)
{
    if (m_settingsExpanded == expanded)
        return;
    m_settingsExpanded = expanded;
    emit changed();
}

void KavroEditModel::setShowAutoEditSettings(bool shown)
{
    if (m_showAutoEditSettings == shown)
        return;
    m_showAutoEditSettings = shown;
    emit changed();
}

void KavroEditModel::setShowVideoPreview(bool shown)
{
    if (m_showVideoPreview == shown)
        return;
    m_showVideoPreview = shown;
    if (!shown)
        m_playback->pause();
    emit changed();
}

void KavroEditModel::setVideoPreviewShown(bool shown)
{
    m_playback->pause();
    setShowVideoPreview(shown);
}

void KavroEditModel::setShowDestination(bool shown)
{
    if (m_showDestination == shown)
        return;
    m_showDestination = shown;
    emit changed();
}

void KavroEditModel::setDestinationAction(std::optional<DestinationAction> action)
{
    if (m_destinationAction == action)
        return;
    m_destinationAction = action;
    emit changed();
}

void KavroEditModel::setDestinationChoiceConfirmed(bool confirmed)
{
    if (m_destinationChoiceConfirmed == confirmed)
        return;
    m_destinationChoiceConfirmed = confirmed;
    emit changed();
}

void KavroEditModel::dismissError()
{
    if (!m_error)
        return;
    m_error.reset();
    emit changed();
}

void KavroEditModel::settingsMayHaveChanged()
{
    // The settings observer: not for the first value, and only for a change.
    const KavroEditPreferences settings = currentSettings();
    if (settings == m_observedSettings)
        return;
    m_observedSettings = settings;
    if (m_initialized && !m_isBusy && (!m_lastSavedSettings || *m_lastSavedSettings != settings))
        saveSettings();
}

void KavroEditModel::pacingChanged()
{
    if (m_pausePacing == m_observedPacing)
        return;
    m_observedPacing = m_pausePacing;
    if (m_pausePacing == KavroPausePacing::custom)
        m_settingsExpanded = true;
}

// ---- derived values -----------------------------------------------------------------

QString KavroEditModel::currentOriginal() const
{
    const QString path = m_projects->originalURL(m_projectID);
    if (path.isEmpty())
        return {};
    return QDir::cleanPath(path);
}

QString KavroEditModel::decisionsPath() const
{
    return m_projects->projectFolder(m_projectID) + QLatin1Char('/') + decisionsFileName;
}

std::optional<QString> KavroEditModel::timelineSourceIdentity() const
{
    if (!m_loadedOwner || !m_loadedOriginal)
        return std::nullopt;
    QString sha256;
    if (const auto project = m_projects->project(m_projectID))
        sha256 = project->originalSHA256.value_or(QString());
    return *m_loadedOwner + QLatin1Char('|') + uuidUpperString(m_projectID) + QLatin1Char('|') + *m_loadedOriginal +
           QLatin1Char('|') + sha256;
}

KavroEditPreferences KavroEditModel::currentSettings() const
{
    KavroEditPreferences settings;
    settings.thresholdDB = m_thresholdDB;
    settings.minimumSilence = m_minimumSilence;
    settings.minimumClip = m_minimumClip;
    settings.clipPadding = m_clipPadding;
    settings.pausePacing = m_pausePacing;
    return settings.sanitized();
}

double KavroEditModel::effectiveSourceDuration() const
{
    const double playing = m_playback->sourceDuration();
    if (std::isfinite(playing) && playing > 0)
        return playing;
    if (m_timelineDocument)
        return m_timelineDocument->sourceDuration();
    return m_duration;
}

bool KavroEditModel::showsSelectedCut() const
{
    return m_reviewCreated && m_playback->mode() == KavroCutPlayback::Mode::polished;
}

double KavroEditModel::frameDuration() const
{
    if (m_analysis && std::isfinite(m_analysis->fps) && m_analysis->fps > 0)
        return 1.0 / m_analysis->fps;
    return 1.0 / 30.0;
}

bool KavroEditModel::canEdit() const
{
    if (!m_initialized || m_isBusy)
        return false;
    const std::optional<QString>& account = m_projects->accountID();
    if (!account || m_loadedOwner != account)
        return false;
    if (!m_loadedOriginal || m_loadedOriginal->isEmpty() || *m_loadedOriginal != currentOriginal())
        return false;
    const auto project = m_projects->project(m_projectID);
    return project && project->originalFileName.has_value();
}

KavroEditModel::LoadIdentity KavroEditModel::loadIdentity() const
{
    return {m_projects->accountID(), m_projectID};
}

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
        // the project folder go.
        const QString projectFolder = m_projects->projectFolder(m_projectID);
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
    if (!stillCurrent(owner, runToken) || currentOriginal() != original) {
        // Only the original changed (same account, same run): this load set
        // isBusy, and nothing else would clear it before the next load.
        if (stillCurrent(owner, runToken)) {
            m_isBusy = false;
            emit changed();
        }
        co_return;
    }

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
            if (!stillCurrent(owner, runToken) || currentOriginal() != original) {
                if (stillCurrent(owner, runToken)) {
                    m_isBusy = false;
                    emit changed();
                }
                co_return;
            }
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

// ---- operations ---------------------------------------------------------------------------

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

void KavroEditModel::saveReview()
{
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
    ++m_reviewSavesInFlight;
    writeDecisions(generation, decisionsPath(), m_decisions);

    const KavroTimelineDocument document = *m_timelineDocument;
    const QList<ReviewClip> clips = document.clips();
    m_projects->saveReview(m_projectID, clips, document.sourceWords(), document.sourceDuration());

    const auto saved = m_projects->project(m_projectID);
    const bool held = saved && saved->clips && *saved->clips == clips && saved->duration &&
                      *saved->duration == document.sourceDuration() &&
                      saved->reviewSourceWords == document.sourceWords();
    m_indexSaveFailed = !held;
    if (!held)
        m_error = m_projects->error() ? *m_projects->error() : reviewNotSavedText;
    publishReviewSaveState();
    emit changed();
}

QCoro::Task<void> KavroEditModel::writeDecisions(quint64 generation, QString path, KavroReviewDecisions decisions)
{
    QPointer<KavroEditModel> self(this);
    struct Outcome {
        bool written = false;
        std::optional<QString> failure;
    };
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
    --m_reviewSavesInFlight;
    // A newer save (or a new load) decides what the screen says.
    if (generation != m_reviewSaveGeneration || generation < m_reviewSavesCountFrom)
        co_return;
    if (!outcome.written && !outcome.failure)
        co_return;
    m_decisionsSaveFailed = outcome.failure.has_value();
    if (outcome.failure)
        m_error = reviewHistoryFailedPrefix + *outcome.failure;
    publishReviewSaveState();
    emit changed();
}

bool KavroEditModel::reviewSaving() const
{
    return m_reviewSavesInFlight > 0 || m_projects->indexWriting();
}

void KavroEditModel::indexWriteFailed(const QUuid& projectID)
{
    if (projectID != m_projectID || !m_loadedOwner)
        return;
    m_indexSaveFailed = true;
    m_error = m_projects->error() ? *m_projects->error() : reviewNotSavedText;
    publishReviewSaveState();
    emit changed();
}

void KavroEditModel::publishReviewSaveState()
{
    m_reviewSaveFailed = m_indexSaveFailed || m_decisionsSaveFailed;
}

bool KavroEditModel::saveSettings()
{
    const KavroEditPreferences settings = currentSettings();
    const std::optional<QString> account = m_projects->accountID();
    if (account && m_projects->project(m_projectID)) {
        m_projects->saveEditPreferences(settings, m_projectID);
        const auto stored = m_projects->project(m_projectID);
        if (stored && stored->editPreferences().sanitized() == settings)
            settings.save(*account, *m_settings);
    }
    const auto project = m_projects->project(m_projectID);
    if (project && project->editPreferences().sanitized() == settings) {
        m_lastSavedSettings = settings;
        emit changed();
        return true;
    }
    m_error = m_projects->error() ? *m_projects->error() : settingsNotSavedText;
    emit changed();
    return false;
}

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
        QString description;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            description = describe(error);
        } catch (...) {
        }
        m_analysisFailure = description + autoEditRetainedSuffix;
    }
    finishAutoEdit(owner, runID);
}

// ---- export ---------------------------------------------------------------------------------

QString KavroEditModel::savingStatus() const
{
    return QStringLiteral("Saving to ") + m_destination->summary() + QStringLiteral("…");
}

void KavroEditModel::startWork(DestinationAction action)
{
    // The held work is replaced, not cancelled: an older action is voided by
    // its own checks instead.
    const CancellationToken cancellation;
    m_work = cancellation;
    if (action == DestinationAction::export_)
        exportVideo(cancellation);
    else
        saveExistingExport();
}

void KavroEditModel::requestDelivery(DestinationAction action)
{
    if (m_destination->isReady()) {
        startWork(action);
        return;
    }
    openDestinationSheet(action);
}

void KavroEditModel::openDestinationSheet(std::optional<DestinationAction> action)
{
    m_destinationAction = action;
    m_destinationChoiceConfirmed = false;
    m_showDestination = true;
    emit changed();
}

void KavroEditModel::exportButtonPressed()
{
    m_playback->pause();
    requestDelivery(DestinationAction::export_);
}

void KavroEditModel::changeExportDestination()
{
    openDestinationSheet(std::nullopt);
}

void KavroEditModel::showExportInFolder()
{
    if (m_exportURL && m_showInFolder)
        m_showInFolder(*m_exportURL);
}

void KavroEditModel::destinationSheetClosed()
{
    const std::optional<DestinationAction> remembered = m_destinationAction;
    m_destinationAction.reset();
    m_showDestination = false;
    if (!m_destinationChoiceConfirmed) {
        emit changed();
        return;
    }
    m_destinationChoiceConfirmed = false;
    emit changed();
    if (remembered)
        startWork(*remembered);
}

QCoro::Task<void> KavroEditModel::exportVideo(CancellationToken cancellation)
{
    QPointer<KavroEditModel> self(this);
    if (!canEdit())
        co_return;
    const std::optional<QString> signedIn = m_projects->accountID();
    if (!signedIn || !m_timelineDocument)
        co_return;
    QList<ClipRange> clips;
    for (const KavroClipTrimming::SecondsRange& range : m_timelineDocument->keptRanges())
        clips.append({range.lower, range.upper});
    if (clips.isEmpty())
        co_return;
    const QString folder = m_projects->projectFolder(m_projectID);
    const QString source = m_projects->originalURL(m_projectID);
    if (folder.isEmpty() || source.isEmpty())
        co_return;
    // The run token as well as the account: a new load for the same account
    // voids this export, which then must not end that load's busy state.
    const QString owner = *signedIn;
    const QUuid runID = m_editRunID;
    m_isBusy = true;
    m_status = exportingStatus;
    m_deliveryStatus.clear();
    emit changed();

    const QString target = QDir(folder).filePath(QStringLiteral("KavroVrel-") + uuidUpperString(QUuid::createUuid()) +
                                                 QStringLiteral(".mp4"));
    std::exception_ptr failure;
    QString written;
    // The render stops when the screen's work is cancelled and then leaves
    // nothing; a movie that was finished before the cancellation came stays in
    // the project folder even though nothing records it.
    try {
        // Through its own copy, like the auto-edit engine: the screen may go
        // away while the render runs.
        const KavroEditCollaborators::Render render = m_render;
        QCoro::Task<QString> rendering = render(source, clips, target, cancellation);
        written = co_await rendering;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (!failure && cancellation.isCancelled())
        failure = std::make_exception_ptr(CancellationError());
    if (!failure && m_projects->accountID() != owner)
        failure = std::make_exception_ptr(
            KavroExportDestinationStore::DestinationError(KavroExportDestinationStore::DestinationError::Kind::accountChanged));
    if (!failure && m_editRunID != runID)
        co_return;

    if (!failure) {
        m_exportURL = written;
        m_projects->update(m_projectID, [&written](KavroProject& project) { project.recordExport(written); });
        m_status = savingStatus();
        emit changed();
        try {
            QCoro::Task<QString> delivering = m_destination->deliver(written, owner);
            const QString sentence = co_await std::move(delivering);
            if (!self)
                co_return;
            if (stillCurrent(owner, runID)) {
                m_deliveryStatus = sentence;
                m_isBusy = false;
                emit changed();
            }
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
    }

    if (!stillCurrent(owner, runID))
        co_return;
    QString description;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        description = describe(error);
    } catch (...) {
    }
    m_error = description + exportRetainedSuffix;
    m_isBusy = false;
    emit changed();
}

QCoro::Task<void> KavroEditModel::saveExistingExport()
{
    QPointer<KavroEditModel> self(this);
    if (m_isBusy)
        co_return;
    const std::optional<QString> signedIn = m_projects->accountID();
    if (!signedIn || m_loadedOwner != signedIn)
        co_return;
    if (!m_loadedOriginal || *m_loadedOriginal != currentOriginal())
        co_return;
    if (!m_projects->project(m_projectID) || !m_exportURL)
        co_return;
    const QString owner = *signedIn;
    const QUuid runID = m_editRunID;
    const QString exportPath = *m_exportURL;
    m_isBusy = true;
    m_status = savingStatus();
    m_deliveryStatus.clear();
    emit changed();

    QString description;
    try {
        QCoro::Task<QString> delivering = m_destination->deliver(exportPath, owner);
        const QString sentence = co_await std::move(delivering);
        if (!self || !stillCurrent(owner, runID))
            co_return;
        m_deliveryStatus = sentence;
        m_isBusy = false;
        emit changed();
        co_return;
    } catch (const std::exception& error) {
        description = describe(error);
    } catch (...) {
    }
    if (!self || !stillCurrent(owner, runID))
        co_return;
    m_error = description + localExportRetainedSuffix;
    m_isBusy = false;
    emit changed();
}

// ---- review actions ------------------------------------------------------------------------

void KavroEditModel::recordUndoStep(const KavroTimelineDocument& replaced)
{
    const std::optional<KavroProject> project = m_projects->project(m_projectID);
    m_undo.append({replaced, m_decisions, project ? project->reviewFlags : std::optional<QStringList>()});
}

bool KavroEditModel::moved(const KavroClipTrimming::Change& change)
{
    return !(change.before.start == change.after.start) || !(change.before.end == change.after.end);
}

void KavroEditModel::setSectionKeep(qint64 id, bool keep)
{
    if (!canEdit() || !m_timelineDocument)
        return;
    std::optional<KavroTimelineDocument> updated;
    try {
        updated = m_timelineDocument->setKeep(id, keep);
    } catch (const std::exception&) {
        // A stale panel may name a section that is gone: nothing to change.
        return;
    }
    if (*updated == *m_timelineDocument)
        return;
    const QList<ReviewClip> clips = updated->clips();
    const auto clip = std::find_if(clips.cbegin(), clips.cend(), [id](const ReviewClip& c) { return c.id == id; });
    if (clip == clips.cend())
        return;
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
    if (clip == clips.cend() || !clip->originalStart)
        return;
    moveSectionBoundary(id, KavroClipTrimming::Boundary::start, *clip->originalStart);
}

void KavroEditModel::moveSectionBoundary(qint64 id, KavroClipTrimming::Boundary boundary, double time)
{
    if (!canEdit() || !m_timelineDocument)
        return;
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
    const double target = change.boundary == KavroClipTrimming::Boundary::end ? change.after.end : change.after.start;
    const KavroTimelineDocument previous = *m_timelineDocument;
    std::optional<KavroTimelineDocument::Transaction> transaction;
    try {
        transaction = previous.moveBoundary(change.before.id, change.boundary, m_analysis, true, target);
    } catch (const std::exception&) {
        return false;
    }
    if (transaction->document.sections() != commit.after.sections())
        return false;
    applyBoundaryEdit(*transaction, previous);
    return true;
}

void KavroEditModel::applyBoundaryEdit(const KavroTimelineDocument::Transaction& transaction,
                                       const KavroTimelineDocument& previous)
{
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
    m_projects->setReviewFlags(step.flags.value_or(QStringList()), m_projectID);
    saveReview();
    m_playback->updateClips(m_timelineDocument->clips());
    emit changed();
}

void KavroEditModel::reviewSilenceCutsOnly()
{
    if (!canEdit() || !m_analysis || m_silenceOnlyRunning)
        return;
    buildSilenceOnlyReview();
}

QCoro::Task<void> KavroEditModel::buildSilenceOnlyReview()
{
    QPointer<KavroEditModel> self(this);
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
            const QList<ReviewClip> applied = KavroReviewDecisions::apply(sections, measured, saved);
            const QList<ReviewClip> labelled =
                KavroTranscriptLabels::labelClips(applied, sourceWords, fps, analysis.levels);
            return KavroTimelineDocument::build(labelled, identity, sourceWords, duration, frame);
        });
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
    m_silenceOnlyRunning = false;
    // Only what it was built from may take it: the same screen and original,
    // and no choice made or review replaced meanwhile.
    if (!stillCurrent(owner, runID) || currentOriginal() != original || !canEdit() ||
        !(m_decisions == decisions) || !(m_timelineDocument == replaced)) {
        emit changed();
        co_return;
    }
    if (failure) {
        m_error = *failure;
        emit changed();
        co_return;
    }

    if (m_timelineDocument)
        recordUndoStep(*m_timelineDocument);
    m_timelineDocument = std::move(document);
    m_reviewCreated = true;
    m_projects->setReviewFlags({silenceOnlyFlag}, m_projectID);
    saveReview();
    m_analysisFailure.reset();
    preparePlayback(true);
    emit changed();
}

} // namespace kavro
