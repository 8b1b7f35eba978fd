/*
 * Holds the state behind one project's edit screen. That state covers the auto-edit settings, the
 * visibility flags of its panels, the export destination choice and an error line. Every setter
 * returns early when the value is unchanged and otherwise emits `changed()`. The constructor fills
 * each missing collaborator function with a default: transcript lookup, level measurement, render,
 * and the auto-edit coroutine. It also ties the model to the project store and to cut playback.
 * Settings changes reach `saveSettings()` through an observer, which writes them to the project
 * and then to the account defaults. Review saves run on a single-thread pool, which the destructor
 * waits on.
 */
#include "editor/KavroEditModel.h"

#include "autoedit/PhoneAutoEdit.h"
#include "autoedit/PhoneSilenceAnalyzer.h"
#include "base/UuidText.h"
#include "editor/KavroExportDestinationStore.h"
#include "editor/VideoExport.h"
#include "media/PreviewPlayer.h"
#include "projects/ProjectStore.h"
#include "review/KavroCutComposition.h"
#include "transcription/KavroRecordingTranscriber.h"

#include <QtCore/QDir>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cmath>

namespace kavro {

// `rawValue` and `destinationActionFromRawValue` round-trip the two actions; any other text gives
// `std::nullopt`.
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
    // Projects, settings and player are required; the other collaborators may be absent and get
    // defaults below.
    Q_ASSERT(m_projects && m_settings && m_player);
    // One thread: the saves run in the order they were made.
    m_reviewSaves.setMaxThreadCount(1);
    if (!m_destination)
        m_destination = std::make_unique<KavroExportDestinationStore>(*m_settings);
    // Without a given prepare function, playback uses `KavroCutComposition::prepare`.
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
        // The lambda captures the three pointers by value, so it does not refer to the model
        // itself. It throws the "local recognition unavailable" failure when any of them is
        // missing.
        m_autoEdit = [whisper, folders, writer](KavroAutoEditRequest request) -> QCoro::Task<PhoneAutoEditResult> {
            // The application always provides the recognizer side; a screen
            // built without it cannot transcribe.
            if (!whisper || !folders || !writer)
                throw KavroRecordingTranscriber::Failure(KavroRecordingTranscriber::Failure::Kind::localRecognitionUnavailable);
            // Each request field is moved into `PhoneAutoEdit::run`. The coroutine then awaits
            // that task and returns its result.
            QCoro::Task<PhoneAutoEditResult> running = PhoneAutoEdit::run(
                {*whisper, *folders, *writer}, std::move(request.analysis), std::move(request.source),
                std::move(request.script), *request.backend, std::move(request.transcriptionFolder), request.params,
                request.automaticSilence, request.pausePacing, {}, std::move(request.isCurrent), std::nullopt,
                std::move(request.progress), std::move(request.cancellation));
            co_return co_await std::move(running);
        };
    }
    // The baselines are taken here, so the observers react only to later changes, not to the
    // starting values.
    m_observedSettings = currentSettings();
    m_observedPacing = m_pausePacing;
    // Both slots hang on the same signal and run in connection order: a reload check first, then
    // the saving notice.
    connect(m_projects, &ProjectStore::changed, this, &KavroEditModel::restartLoadIfNeeded);
    // The store tells of a landed index write only through its own change.
    connect(m_projects, &ProjectStore::changed, this, &KavroEditModel::noticeSaving);
    connect(m_projects, &ProjectStore::indexWriteFailed, this, &KavroEditModel::indexWriteFailed);
    // Every playback change is re-emitted as a change of the model.
    connect(m_playback.get(), &KavroCutPlayback::changed, this, &KavroEditModel::changed);
}

KavroEditModel::~KavroEditModel()
{
    // Load and work are cancelled before waiting, so only the queued review saves delay the
    // destruction.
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
    // Each setter in this section follows the same pattern: an equal value is a no-op, anything
    // else updates the field and emits `changed()`.
    if (m_thresholdDB == value)
        return;
    m_thresholdDB = value;
    settingsMayHaveChanged();
    emit changed();
}

void KavroEditModel::setThresholdDecibels(double value)
{
    // NaN and infinity are ignored. A value of -12.6 rounds to -13.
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
    // `pacingChanged()` runs first, so choosing custom pacing has already expanded the settings
    // before the save and the change signal.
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
    // Hiding the preview pauses playback; showing it does not start it.
    if (!shown)
        m_playback->pause();
    emit changed();
}

void KavroEditModel::setVideoPreviewShown(bool shown)
{
    // Pauses even when the flag is unchanged, which `setShowVideoPreview` alone would skip.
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
    // The comparison uses sanitized values, so two raw values that sanitize alike cause no save.
    if (settings == m_observedSettings)
        return;
    m_observedSettings = settings;
    // A save happens only after loading has finished, while nothing is busy, and when the settings
    // differ from the last successful save.
    if (m_initialized && !m_isBusy && (!m_lastSavedSettings || *m_lastSavedSettings != settings))
        saveSettings();
}

void KavroEditModel::pacingChanged()
{
    if (m_pausePacing == m_observedPacing)
        return;
    m_observedPacing = m_pausePacing;
    // Choosing custom pacing opens the settings panel; leaving custom does not collapse it.
    if (m_pausePacing == KavroPausePacing::custom)
        m_settingsExpanded = true;
}

// ---- derived values -----------------------------------------------------------------

QString KavroEditModel::currentOriginal() const
{
    // A missing original stays empty; any other path is cleaned so it compares exactly with the
    // loaded original in `canEdit()`.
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
    // Needs both the loaded owner and the loaded original. A project without a stored hash ends in
    // an empty last field, as in "owner|ID|path|".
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
    // Source duration fallback: a finite positive duration from playback wins, then the timeline
    // document's duration, then `m_duration`.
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
    // Without a usable frame rate, 30 fps is assumed, so one frame lasts about 0.0333 seconds.
    if (m_analysis && std::isfinite(m_analysis->fps) && m_analysis->fps > 0)
        return 1.0 / m_analysis->fps;
    return 1.0 / 30.0;
}

// Editing needs all of these: loading done and nothing busy, the loaded owner equal to the current
// account, the loaded original unchanged on disk, and a project that records an original file
// name.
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
    // The account and project pair that a load belongs to.
    return {m_projects->accountID(), m_projectID};
}

// ---- settings ------------------------------------------------------------------------------

bool KavroEditModel::saveSettings()
{
    // The project's preferences are written first. The account defaults are saved only if reading
    // the project back gives the same sanitized settings. Success is judged by reading the project
    // back once more; on failure the store's error is shown if it has one, otherwise
    // `settingsNotSavedText`.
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

} // namespace kavro
