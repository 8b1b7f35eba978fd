#pragma once

// The editor screen of one project, without its widgets: the working state of
// the screen, the load that fills it (the project, its settings, saved review
// and saved choices, the measured recording and the rebuilt timeline), the
// binding of the cut playback and the two saves. Main thread only.
//
// Every asynchronous step remembers the account and the run token it started
// with and writes only while both are unchanged: a new load, a new run or
// leaving the screen replaces the token, which voids older work.

#include "autoedit/PhoneAutoEditResult.h"
#include "autoedit/PhoneAutoEditWording.h"
#include "autoedit/PhoneSilenceAnalysis.h"
#include "autoedit/PhoneSilenceParams.h"
#include "base/CancellationToken.h"
#include "editor/KavroExportDestinationStore.h"
#include "editor/VideoExport.h"
#include "media/PreviewPlayer.h"
#include "model/KavroEditPreferences.h"
#include "model/KavroPausePacing.h"
#include "model/PhoneAutoEditWord.h"
#include "projects/KavroProject.h"
#include "projects/ReviewClip.h"
#include "review/KavroCutPlayback.h"
#include "review/KavroReviewDecisions.h"
#include "review/KavroTimelineDocument.h"
#include "review/KavroTimelineEditSession.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QThreadPool>
#include <QtCore/QUuid>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace kavro {

class KavroLocalWhisper;
class PhoneAutoEditBackend;
class ProjectStore;
class SettingsStore;
class TranscriptionWorkFolders;
class VrelV2Account;
namespace KavroRecordingTranscriber {
class AlternateCacheWriter;
}

// What one auto-edit run hands to the engine. The backend and the closures
// live as long as the run.
struct KavroAutoEditRequest {
    PhoneSilenceAnalysis analysis;
    QString source;
    QString script;
    PhoneAutoEditBackend* backend = nullptr;
    QString transcriptionFolder;
    PhoneSilenceParams params;
    bool automaticSilence = true;
    KavroPausePacing pausePacing = KavroPausePacing::natural;
    PhoneAutoEdit::IsCurrent isCurrent;
    PhoneAutoEdit::Progress progress;
    CancellationToken cancellation;
};

// What the editor screen is built with. The store, the account client, the
// settings store and the recognizer are the run's; the destination store and
// the player belong to this screen alone.
struct KavroEditCollaborators {
    ProjectStore* projects = nullptr;
    // The account client, kept for the auto-edit run's backend; may be null
    // where nothing runs auto edit.
    VrelV2Account* account = nullptr;
    SettingsStore* settings = nullptr;
    // The recognizer side of transcription, for the auto-edit run; may be null.
    KavroLocalWhisper* whisper = nullptr;
    TranscriptionWorkFolders* workFolders = nullptr;
    KavroRecordingTranscriber::AlternateCacheWriter* cacheWriter = nullptr;
    std::unique_ptr<KavroExportDestinationStore> destination;
    std::unique_ptr<PreviewPlayer> player;
    // How the cut playback prepares what it plays; the FFmpeg preparation when empty.
    KavroCutPlayback::Prepare prepare;
    // The saved word timing lookup; the transcriber's saved transcript when
    // empty. Blocking: it runs on a worker.
    using SavedWordTiming = std::function<std::optional<QList<PhoneAutoEditWord>>(
        const QString& original, const QString& transcriptionFolder, double duration, const QStringList& otherFolders,
        const std::optional<QString>& expectedSHA256, const CancellationToken& cancellation)>;
    SavedWordTiming savedWordTiming;
    // The auto-edit engine; PhoneAutoEdit::run over the recognizer, work
    // folders and cache writer above when empty.
    using AutoEditEngine = std::function<QCoro::Task<PhoneAutoEditResult>(KavroAutoEditRequest)>;
    AutoEditEngine autoEdit;
    // The load's level measurement of the original; PhoneSilenceAnalyzer::measure when empty.
    using MeasureLevels = std::function<QCoro::Task<PhoneSilenceAnalysis>(QString, CancellationToken)>;
    MeasureLevels measureLevels;
    // Shows a file in the desktop's file manager; may be empty where nothing can.
    using ShowInFolder = std::function<void(const QString& path)>;
    ShowInFolder showInFolder;
    // Renders the kept ranges of the source into the given file, stopping on
    // the token; VideoExport::export_ when empty.
    using Render = std::function<QCoro::Task<QString>(QString source, QList<ClipRange> clips, QString to,
                                                      CancellationToken cancellation)>;
    Render render;
};

class KavroEditModel : public QObject {
    Q_OBJECT
public:
    // The key of the screen's load: a new identity restarts it.
    struct LoadIdentity {
        std::optional<QString> accountID;
        QUuid projectID;
        friend bool operator==(const LoadIdentity&, const LoadIdentity&) = default;
    };

    // One undo step of the review.
    struct ReviewUndo {
        KavroTimelineDocument document;
        KavroReviewDecisions decisions;
        std::optional<QStringList> flags;
        friend bool operator==(const ReviewUndo&, const ReviewUndo&) = default;
    };

    // What the destination sheet was opened for. "export" is a keyword here.
    enum class DestinationAction { export_, delivery };
    static QString rawValue(DestinationAction action);
    static std::optional<DestinationAction> destinationActionFromRawValue(const QString& text);

    static inline const QString measuringStatus = QStringLiteral("Measuring the recording…");
    static inline const QString wordTimingStatus = QStringLiteral("Loading saved word timing…");
    static inline const QString timelineOpenFailedPrefix = QStringLiteral("Saved timeline could not be opened: ");
    static inline const QString retainedSuffix = QStringLiteral(" Your original and saved review are retained.");
    static inline const QString decisionsUnreadableText = QStringLiteral(
        "Saved review choices could not be loaded. Your existing edit is retained; reopen the project before "
        "rerunning analysis.");
    static inline const QString preparePrefix = QStringLiteral("Could not prepare the timeline: ");
    static inline const QString reviewHistoryFailedPrefix =
        QStringLiteral("Could not save the manual review history: ");
    static inline const QString reviewNotSavedText = QStringLiteral(
        "Your changes could not be saved to the project. Keep this editor open and retry saving.");
    static inline const QString exportingStatus = QStringLiteral("Exporting video…");
    static inline const QString exportRetainedSuffix = QStringLiteral(" Any completed export remains in this project.");
    static inline const QString localExportRetainedSuffix = QStringLiteral(" Your local export is retained.");
    static inline const QString deliveryCancelledStatus =
        QStringLiteral("Saving cancelled. Your export stays in this project.");
    // "Saving to " + the destination's summary + "…".
    QString savingStatus() const;
    static inline const QString settingsNotSavedText =
        QStringLiteral("Your auto edit settings could not be saved. Try again before running auto edit.");
    static inline const QString decisionsFileName = QStringLiteral("review-decisions.json");
    // Where the sections of a saved review that could not be opened are kept,
    // in the form of the saved choices, when a new review replaces them; like
    // a damaged choices file, under the name's ".damaged-<date>-<time>" form.
    static inline const QString damagedReviewFileName = QStringLiteral("review.json");
    // "review-decisions.json" → "review-decisions.damaged-20261215-051500.json", now.
    static QString damagedName(const QString& fileName);
    static inline const QString transcriptionFolderName = QStringLiteral("Transcription");
    static inline const QString preparingAutoEditStatus = QStringLiteral("Preparing auto edit…");
    static inline const QString silenceOnlyFlag =
        QStringLiteral("Bad-take analysis did not finish. Review repeated readings manually.");
    static inline const QString silenceOnlyReason = QStringLiteral("Speech between pauses");
    static inline const QString autoEditRetainedSuffix =
        QStringLiteral(" Your original and existing review choices are retained. Try auto edit again.");

    KavroEditModel(QUuid projectID, KavroEditCollaborators collaborators, QObject* parent = nullptr);
    ~KavroEditModel() override;

    // ---- collaborators --------------------------------------------------------
    ProjectStore& projects() const { return *m_projects; }
    VrelV2Account* account() const { return m_account; }
    SettingsStore& settings() const { return *m_settings; }
    KavroLocalWhisper* whisper() const { return m_whisper; }
    TranscriptionWorkFolders* workFolders() const { return m_workFolders; }
    KavroExportDestinationStore& destination() const { return *m_destination; }
    KavroCutPlayback& playback() const { return *m_playback; }
    PreviewPlayer& player() const { return *m_player; }

    // ---- state ----------------------------------------------------------------
    const QUuid& projectID() const { return m_projectID; }
    const std::optional<PhoneSilenceAnalysis>& analysis() const { return m_analysis; }
    const std::optional<KavroTimelineDocument>& timelineDocument() const { return m_timelineDocument; }
    const KavroReviewDecisions& decisions() const { return m_decisions; }
    const QList<ReviewUndo>& undo() const { return m_undo; }
    double duration() const { return m_duration; }
    int thresholdDB() const { return m_thresholdDB; }
    double minimumSilence() const { return m_minimumSilence; }
    double minimumClip() const { return m_minimumClip; }
    double clipPadding() const { return m_clipPadding; }
    bool settingsExpanded() const { return m_settingsExpanded; }
    KavroPausePacing pausePacing() const { return m_pausePacing; }
    const std::optional<KavroEditPreferences>& lastSavedSettings() const { return m_lastSavedSettings; }
    bool reviewCreated() const { return m_reviewCreated; }
    bool initialized() const { return m_initialized; }
    const std::optional<QString>& loadedOwner() const { return m_loadedOwner; }
    const std::optional<QString>& loadedOriginal() const { return m_loadedOriginal; }
    bool reviewSaveFailed() const { return m_reviewSaveFailed; }
    // Whether a choices file write is still on the save worker, or the
    // project index write on the store's; reviewSaveFailed tells their
    // outcome once neither is.
    bool reviewSaving() const;
    bool isBusy() const { return m_isBusy; }
    const QString& status() const { return m_status; }
    const std::optional<QString>& error() const { return m_error; }
    const std::optional<QString>& analysisFailure() const { return m_analysisFailure; }
    const std::optional<QString>& exportURL() const { return m_exportURL; }
    const QString& deliveryStatus() const { return m_deliveryStatus; }
    bool showDestination() const { return m_showDestination; }
    bool showAutoEditSettings() const { return m_showAutoEditSettings; }
    bool showVideoPreview() const { return m_showVideoPreview; }
    const std::optional<DestinationAction>& destinationAction() const { return m_destinationAction; }
    bool destinationChoiceConfirmed() const { return m_destinationChoiceConfirmed; }
    const QUuid& editRunID() const { return m_editRunID; }

    // The pacing settings; each change goes through the settings observers.
    void setThresholdDB(int value);
    // The quiet-level slider's setter: the nearest whole decibel, halves away
    // from zero. A value that is not finite changes nothing.
    void setThresholdDecibels(double value);
    void setMinimumSilence(double value);
    void setMinimumClip(double value);
    void setClipPadding(double value);
    void setPausePacing(KavroPausePacing value);
    void setSettingsExpanded(bool expanded);
    // Sheets and the alert.
    void setShowAutoEditSettings(bool shown);
    void setAutoEditSettingsShown(bool shown) { setShowAutoEditSettings(shown); }
    // Hiding the expanded video pauses the cut playback.
    void setShowVideoPreview(bool shown);
    // "Expand video" and "Back to editing": the cut playback pauses either way,
    // so the picture never runs on unseen while it moves between views.
    void setVideoPreviewShown(bool shown);
    void setShowDestination(bool shown);
    void setDestinationAction(std::optional<DestinationAction> action);
    void setDestinationChoiceConfirmed(bool confirmed);
    // Any dismissal of the "Editing" alert.
    void dismissError();

    // ---- derived values ---------------------------------------------------------
    // owner|PROJECT-UUID|original path|sha256, or nothing before a load found them.
    std::optional<QString> timelineSourceIdentity() const;
    template <typename Projection>
    auto fromTimelineDocument(Projection projection) const
        -> std::invoke_result_t<Projection, const KavroTimelineDocument&>
    {
        if (!m_timelineDocument)
            return {};
        return projection(*m_timelineDocument);
    }
    KavroEditPreferences currentSettings() const;
    double effectiveSourceDuration() const;
    bool showsSelectedCut() const;
    double frameDuration() const;
    bool canEdit() const;
    LoadIdentity loadIdentity() const;

    // ---- lifecycle ----------------------------------------------------------------
    // The screen came on screen: the load starts (again when its identity
    // changes while shown).
    void appeared();
    // The screen went away: the run token is replaced, running work and the
    // load are cancelled and the cut playback is reset. Nothing else is cleared.
    void disappeared();
    bool isShown() const { return m_shown; }
    bool isLoading() const { return m_loadsRunning > 0; }

    // ---- operations -----------------------------------------------------------------
    // Binds the cut playback to the signed-in account, this project and its
    // original with the document's sections, and starts preparing it.
    void preparePlayback(bool polished);
    // Writes the saved choices and the review to the project and reads them back.
    void saveReview();
    // Stores the pacing settings in the project (and, once read back, as the
    // account's default); true when the project is seen to hold them.
    bool saveSettings();

    // The "Run auto edit" action: closes the settings sheet, pauses the cut
    // playback and starts a run, whose cancellation becomes the held work.
    void startAutoEdit();
    // One auto-edit run; never throws. Only the newest run for the same
    // account writes anything.
    QCoro::Task<void> runAutoEdit(CancellationToken cancellation = {});
    // The engine's currency check: the account, the run, the project's
    // original file name and the original's location all as captured.
    QCoro::Task<bool> isAutoEditRunCurrent(QString accountID, QUuid runID, KavroProject project,
                                           QString originalURL);
    // The engine's progress, from any thread: shown on the main thread while
    // the account and the run are still the captured ones.
    void showAutoEditProgress(const QString& text, const QString& accountID, const QUuid& runID);
    // An engine section as a review section.
    static ReviewClip reviewClip(const PhoneAutoEditClip& clip);

    // ---- export ---------------------------------------------------------------------------
    // Starts the action when the destination is ready, else opens the
    // destination sheet for it.
    void requestDelivery(DestinationAction action);
    // The "Export video" button: pauses the cut playback, then requests an export.
    void exportButtonPressed();
    // "Change export destination": opens the destination sheet to choose
    // only, nothing to start once it closes.
    void changeExportDestination();
    // The destination sheet closed; the remembered action starts only when
    // the choice was confirmed.
    void destinationSheetClosed();
    // Renders the kept sections into a new "KavroVrel-<UUID>.mp4" in the
    // project folder, records it in the project and delivers it. Never throws;
    // writes only while the account and the run token are the captured ones.
    // The render stops on `cancellation` (leaving the screen, a new load, the
    // screen's end) and leaves no file then; a movie already rendered when
    // the cancellation comes stays in the folder, unrecorded.
    QCoro::Task<void> exportVideo(CancellationToken cancellation = {});
    // Delivers the latest export again, given up on `cancellation`. Never throws.
    QCoro::Task<void> saveExistingExport(CancellationToken cancellation = {});
    // Whether a delivery (after an export, or of the existing export) runs;
    // the bar offers Cancel then.
    bool isDelivering() const { return m_delivering; }
    // The bar's Cancel: ends the running delivery for the user at once. Its
    // copy, if stuck in a folder that stopped answering, is abandoned, not
    // waited for; the export stays in the project. Nothing while no delivery runs.
    void cancelDelivery();
    // "Show existing export in folder": the latest export in the file manager.
    void showExportInFolder();

    // ---- review actions ---------------------------------------------------------------
    // Each accepted change replaces the document, records the choice, pushes
    // one undo step, saves and hands the new sections to the cut playback. A
    // refused or empty change (canEdit says no, the document refuses, nothing
    // moved, an equal document) changes nothing and shows nothing.
    void setSectionKeep(qint64 id, bool keep);
    void restoreSectionStart(qint64 id);
    void moveSectionBoundary(qint64 id, KavroClipTrimming::Boundary boundary, double time);
    // A finished handle drag; true only when it was taken over.
    bool commitBoundaryEdit(const KavroTimelineEditSession::Commit& commit);
    // The shared tail of the two boundary edits above, which check first.
    void applyBoundaryEdit(const KavroTimelineDocument::Transaction& transaction, const KavroTimelineDocument& previous);
    // Takes back the newest step: document, choices and the project's flags.
    void undoReviewEdit();
    // A review from the measured pauses alone, for when auto edit did not
    // finish. Built on a worker; taken only while nothing it was built from
    // changed meanwhile. A request while one is being built is ignored.
    void reviewSilenceCutsOnly();
    bool buildingSilenceOnlyReview() const { return m_silenceOnlyRunning; }
    // Whether a boundary change moved either end (a NaN end counts as moved).
    static bool moved(const KavroClipTrimming::Change& change);

    // The standardized path of the project's original as the store names it
    // now; empty when the store cannot name it safely.
    QString currentOriginal() const;
    // root / PROJECT-UUID / "review-decisions.json".
    QString decisionsPath() const;

Q_SIGNALS:
    void changed();
    // A load ended (finished, failed, superseded or stopped early).
    void loadEnded();

private:
    void restartLoadIfNeeded();
    QCoro::Task<void> load(CancellationToken cancellation);
    void failAfterMeasuring(const QString& owner, const QUuid& runToken, const std::optional<QString>& description);
    // The saved review cannot be opened: the screen goes on without one.
    void setReviewDamaged(const QList<ReviewClip>& saved);
    // Moves a damaged choices file aside and writes the sections of a damaged
    // review beside it, once; throws when a copy could not be kept.
    void keepDamagedReviewAside();
    bool stillCurrent(const QString& owner, const QUuid& runToken) const;
    // Whether a load may go on with `original`; when only the original
    // changed, clears the busy state this load set.
    bool loadGoesOn(const QString& owner, const QUuid& runToken, const QString& original);
    void settingsMayHaveChanged();
    void pacingChanged();
    void finishAutoEdit(const QString& owner, const QUuid& runID);
    void startWork(DestinationAction action);
    // A delivery of the current run ended with `failure`: a Cancel says so
    // in the delivery's sentence, anything else in the alert.
    void finishDelivery(const std::exception_ptr& failure, const QString& suffix);
    // Shows the destination sheet for a new choice; `action` starts once it
    // is confirmed.
    void openDestinationSheet(std::optional<DestinationAction> action);
    // Pushes the document about to be replaced, the current choices and the
    // project's review flags as they are now.
    void recordUndoStep(const KavroTimelineDocument& replaced);
    // Writes `decisions` on the save worker behind every earlier save and
    // reports the outcome when it is the newest save of this load.
    QCoro::Task<void> writeDecisions(quint64 generation, QString path, KavroReviewDecisions decisions);
    // Whether either half of the newest review save failed.
    void publishReviewSaveState();
    // Tells the screen when `reviewSaving()` has changed without anything
    // else of the model changing (a write that landed).
    void noticeSaving();
    // The store's queued write of the newest review save failed.
    void indexWriteFailed(const QUuid& projectID);
    QCoro::Task<void> buildSilenceOnlyReview();

    QUuid m_projectID;
    ProjectStore* m_projects;
    VrelV2Account* m_account;
    SettingsStore* m_settings;
    KavroLocalWhisper* m_whisper;
    TranscriptionWorkFolders* m_workFolders;
    std::unique_ptr<KavroExportDestinationStore> m_destination;
    std::unique_ptr<PreviewPlayer> m_player;
    std::unique_ptr<KavroCutPlayback> m_playback;
    KavroEditCollaborators::SavedWordTiming m_savedWordTiming;
    KavroRecordingTranscriber::AlternateCacheWriter* m_cacheWriter;
    KavroEditCollaborators::AutoEditEngine m_autoEdit;
    KavroEditCollaborators::MeasureLevels m_measureLevels;
    KavroEditCollaborators::ShowInFolder m_showInFolder;
    KavroEditCollaborators::Render m_render;

    std::optional<PhoneSilenceAnalysis> m_analysis;
    std::optional<KavroTimelineDocument> m_timelineDocument;
    KavroReviewDecisions m_decisions;
    QList<ReviewUndo> m_undo;
    double m_duration = 0;
    int m_thresholdDB = -34;
    double m_minimumSilence = 0.4;
    double m_minimumClip = 0.2;
    double m_clipPadding = 0.06;
    bool m_settingsExpanded = false;
    KavroPausePacing m_pausePacing = KavroPausePacing::natural;
    std::optional<KavroEditPreferences> m_lastSavedSettings;
    bool m_reviewCreated = false;
    bool m_initialized = false;
    std::optional<QString> m_loadedOwner;
    std::optional<QString> m_loadedOriginal;
    bool m_reviewSaveFailed = false;
    // The choices file is written on one worker thread, saves in the order
    // they were made; a save that a newer one queued behind it would replace
    // is skipped. Only the newest save's outcome (from this load on) counts.
    QThreadPool m_reviewSaves;
    std::shared_ptr<std::atomic<quint64>> m_newestReviewSave = std::make_shared<std::atomic<quint64>>(0);
    quint64 m_reviewSaveGeneration = 0;
    quint64 m_reviewSavesCountFrom = 1;
    int m_reviewSavesInFlight = 0;
    // `reviewSaving()` as the screen was last told.
    bool m_savingShown = false;
    bool m_silenceOnlyRunning = false;
    bool m_decisionsSaveFailed = false;
    bool m_indexSaveFailed = false;
    bool m_isBusy = false;
    bool m_delivering = false;
    QString m_status;
    std::optional<QString> m_error;
    std::optional<QString> m_analysisFailure;
    // What this load found damaged and a save has not yet kept aside.
    std::optional<QList<ReviewClip>> m_damagedClips;
    bool m_decisionsDamaged = false;
    std::optional<QString> m_exportURL;
    QString m_deliveryStatus;
    bool m_showDestination = false;
    bool m_showAutoEditSettings = false;
    bool m_showVideoPreview = false;
    std::optional<DestinationAction> m_destinationAction;
    bool m_destinationChoiceConfirmed = false;
    // The running auto-edit, export or delivery work, cancelled by a load and on disappearing.
    std::optional<CancellationToken> m_work;
    QUuid m_editRunID = QUuid::createUuid();

    // The settings value the observers saw last (they do not run for the first).
    KavroEditPreferences m_observedSettings;
    KavroPausePacing m_observedPacing = KavroPausePacing::natural;
    // The load task: its identity and its cancellation.
    bool m_shown = false;
    std::optional<LoadIdentity> m_loadIdentity;
    std::optional<CancellationToken> m_loadCancellation;
    int m_loadsRunning = 0;
};

} // namespace kavro
