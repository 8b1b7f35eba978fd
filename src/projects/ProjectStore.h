#pragma once

#include "base/CancellationToken.h"
#include "base/Date.h"
#include "base/Error.h"
#include "base/UserFolderCall.h"
#include "model/KavroCollectedOriginal.h"
#include "model/KavroEditPreferences.h"
#include "model/KavroOriginalCollectionProgress.h"
#include "model/KavroRecordingOrientation.h"
#include "model/PhoneAutoEditWord.h"
#include "projects/KavroProject.h"
#include "projects/ReviewClip.h"

#include <QCoro/QCoroTask>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QThreadPool>
#include <QtCore/QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kavro {

class Clock;
class SettingsStore;

// Owns every project of the signed-in account: the published list, the index
// "projects.json" below the account's folder and one folder per project. It is
// the only writer of project records. Main thread only.
//
// Every change finds the project, checks its guards, keeps the old record,
// changes the list, stamps `updatedAt`, writes the whole index atomically and
// puts the old record back when the write fails. While no account is set, or
// while the account's index could not be read, every write is refused, so an
// unreadable index is never overwritten.
//
// The review's own saves (`saveReview`, `setReviewFlags`), made at every
// switch of a review, change the list at once and leave the write to the
// store's write worker: one thread, in the order made, where a write that a
// newer one queued behind it replaces is skipped before it is encoded, a write
// once encoded lands unless a newer one already did (so a burst of changes
// still reaches the disk at every encoding), and a write older than the last
// one done here on the main thread is never done. A queued write that
// fails while nothing newer was made puts the list back to what the disk holds
// and tells `indexWriteFailed`. Every other change writes before it returns.
class ProjectStore : public QObject {
    Q_OBJECT

public:
    // One project of one account: names one attachment or import of an original.
    struct AttachmentKey {
        QString accountID;
        QUuid projectID;

        friend bool operator==(const AttachmentKey&, const AttachmentKey&) = default;
    };

    class StoreError : public Error {
    public:
        enum class Kind {
            missingScriptOrAccount,
            recordingExists,
            changedOriginal,
            accountChanged,
            recordingSaveBusy,
            pendingRecordingExists,
            noPendingRecording,
            invalidPendingRecording,
            unreadableIndex,
        };

        explicit StoreError(Kind kind);

        Kind kind() const noexcept { return m_kind; }
        static QString text(Kind kind);

    private:
        Kind m_kind;
    };

    // The write-ahead record ".pending-original.json" of an original waiting to
    // be saved into a project: where its source is, what the copy must be
    // called and, once known, what it must hash to and how large it must be.
    struct PendingOriginal {
        QString accountID;
        QUuid projectID;
        QString sourcePath;
        bool sourceRelativeToHome = false;
        QString destinationName;
        Date createdAt;
        std::optional<QString> expectedHash;
        std::optional<QUuid> captureID;
        std::optional<qint64> expectedBytes;

        // A new record for `source` (an absolute path): relative to `homePath`
        // when the source lies below it; the destination "original." followed by
        // the source's lowercased extension when that is 1 to 16 ASCII letters
        // or digits, else "original.mov".
        static PendingOriginal make(const QString& source, const QString& accountID, const QUuid& projectID,
                                    const QString& homePath, Date now);

        // Throws `invalidPendingRecording` unless the record belongs to the
        // given account and project and names its source and destination safely.
        void validate(const QString& expectedAccountID, const QUuid& expectedProjectID) const;

        // The absolute path of the source.
        QString resolvedSource(const QString& homePath) const;

        static PendingOriginal fromJson(const JsonReader& json);
        void toJson(JsonWriter& json) const;

        friend bool operator==(const PendingOriginal&, const PendingOriginal&) = default;
    };

    struct Options {
        // Wall clock for `updatedAt` and record times; the system clock when null.
        std::shared_ptr<Clock> clock;
        // Where the accounts' saved edit preferences are read; the standard
        // settings store when null.
        std::shared_ptr<SettingsStore> settings;
        // The home folder that pending records make their sources relative to;
        // the process's home folder when empty.
        QString homePath;
        // The user's documents folder (whose "KavroVrel" folder holds the
        // projects when the store uses the device's storage) and
        // application-support folder (whose per-account folders the erasure
        // removes); the standard folders when not given. An empty path means
        // the folder does not exist: a store on the device's storage then
        // refuses every account.
        std::optional<QString> documentsPath;
        std::optional<QString> applicationSupportPath;
        // Encodes the index for its writes; `encodeProjectIndex` when null.
        // Tests make it slow to show what a large index does.
        std::function<QByteArray(const QList<KavroProject>&)> encodeIndex;
    };

    // `baseRoot` is the folder holding the projects of all accounts; without
    // one the store uses the device's storage, Documents/"KavroVrel" (empty
    // when there is no usable documents folder). Nothing is read or created on
    // disk.
    explicit ProjectStore(std::optional<QString> baseRoot = std::nullopt, Options options = {},
                          QObject* parent = nullptr);
    ~ProjectStore() override;

    // ---- published state -------------------------------------------------
    const QList<KavroProject>& projects() const { return m_projects; }
    const std::optional<QString>& error() const { return m_error; }
    // Screens put their own texts here and the root view clears it on dismissal.
    void setError(std::optional<QString> error);
    const QSet<AttachmentKey>& videoImports() const { return m_videoImports; }
    const QHash<AttachmentKey, KavroOriginalCollectionProgress>& recordingSaveProgressByOwner() const
    {
        return m_progress;
    }

    // ---- other state -----------------------------------------------------
    const QString& baseRoot() const { return m_baseRoot; }
    bool usesDeviceStorage() const { return m_usesDeviceStorage; }
    const QString& root() const { return m_root; }
    const std::optional<QString>& accountID() const { return m_accountID; }
    const std::optional<QString>& indexLoadFailure() const { return m_indexLoadFailure; }
    const QSet<AttachmentKey>& recordingAttachments() const { return m_recordingAttachments; }

    // ---- account ---------------------------------------------------------
    // Waits for the queued index writes first, so the index it reads (and the
    // account it leaves) holds the newest changes.
    void setAccount(const std::optional<QString>& accountID);
    // Writes the index now; a queued write older than this one is then skipped.
    void saveIndex();

    // ---- queued index writes ------------------------------------------------
    // True while an index write of the review's saves has not ended.
    bool indexWriting() const { return m_indexWritesInFlight > 0; }
    // Blocks until every queued index write has ended (a reading of the file
    // that must see them; the store's own account switch, erasure and end).
    void waitForIndexWrites();

    // ---- queries ---------------------------------------------------------
    std::optional<KavroProject> project(const QUuid& projectID) const;
    // The path of the project's original ("original.mov" when it has none).
    // Empty when the saved file name is not one safe path component.
    QString originalURL(const QUuid& projectID) const;
    QStringList exportedURLs(const KavroProject& project) const;
    bool hasPendingOriginal(const QUuid& projectID) const;
    // True once the project's original has been adopted and the index saved
    // with it: the only time the camera's recovery of the take may be released.
    bool hasSavedOriginal(const QUuid& projectID) const;

    // ---- creation and deletion -------------------------------------------
    QUuid createProject(const QString& title, const QString& script);
    void deleteProject(const QUuid& projectID);

    // ---- recording marks (throw) -------------------------------------------
    void beginRecording(const QUuid& projectID, const QUuid& captureID);
    void restoreActiveRecording(const QUuid& projectID, const QUuid& captureID, const QString& accountID);
    void clearActiveRecording(const QUuid& projectID, const QUuid& captureID);
    void setRecordingOrientation(KavroRecordingOrientation orientation, const QUuid& projectID);

    // ---- editor results (publish failures in `error`) ------------------------
    // The two review saves return with the list changed and the write queued.
    void saveReview(const QUuid& projectID, const QList<ReviewClip>& clips,
                    const std::optional<QList<PhoneAutoEditWord>>& sourceWords, double duration);
    void setReviewFlags(const QStringList& flags, const QUuid& projectID);
    void saveEditPreferences(const KavroEditPreferences& preferences, const QUuid& projectID);
    void setAutomaticThresholdDB(std::optional<int> thresholdDB, const QUuid& projectID);
    void update(const QUuid& projectID, const std::function<void(KavroProject&)>& change);

    // ---- original attachment (throw; return once the index holds the original)
    QCoro::Task<void> attachCollectedOriginal(KavroCollectedOriginal original, QUuid projectID,
                                              CancellationToken cancellation = {});
    QCoro::Task<void> retryPendingOriginal(QUuid projectID, CancellationToken cancellation = {});
    QCoro::Task<void> attachImportedOriginal(QString source, QUuid projectID,
                                             CancellationToken cancellation = {});

    // Imports the movie at `source` as the project's original (projects/KavroVideoImportError.h).
    class VideoImportError;
    // The chosen movie may be on a share that stops answering: its probe and
    // its copy run as calls into the user's folder (base/UserFolderCall.h),
    // on threads of their own. `cancellation` ends the import at once, and a
    // read without progress for the stall limit (setUserFolderStallLimit) ends it with a
    // sentence that the folder stopped answering; either way the project is
    // free again at once, and a read still stuck is abandoned, not waited for.
    QCoro::Task<void> importVideo(QString source, QUuid projectID, std::optional<QString> expectedAccountID,
                                  CancellationToken cancellation = {});
    // How long an import's read of the chosen movie (its probe, its copy)
    // may go without progress before it is given up; kUserFolderStallLimit
    // unless a test shortens it.
    void setUserFolderStallLimit(std::chrono::milliseconds limit) { m_userFolderStallLimit = limit; }

    // ---- erasure ----------------------------------------------------------
    // Removes everything this device keeps for `accountID` (only its JSON
    // records when `recordsOnly`). Refused while one of its originals is being
    // saved or imported. Never follows symbolic links.
    void deleteLocalData(const QString& accountID, bool recordsOnly);

    // The folder of one project of the current account.
    QString projectFolder(const QUuid& projectID) const;

    static constexpr const char* kIndexFileName = "projects.json";
    static constexpr const char* kPendingOriginalFileName = ".pending-original.json";

signals:
    void changed();
    // A queued write of a change to `projectID` failed and no newer change was
    // made: `error()` says why, and the list is back to what the disk holds.
    void indexWriteFailed(const QUuid& projectID);

private:
    // Tests mark imports in flight through it (testing/ProjectStoreTestAccess.h).
    friend class ProjectStoreTestAccess;

    // Announces an import of an original for `key`; false when one is already running.
    bool beginVideoImport(const AttachmentKey& key);
    void endVideoImport(const AttachmentKey& key);
    // Removes what a killed process left in the account's folders.
    void removeLeftovers();

    qsizetype indexOf(const QUuid& projectID) const;
    Date now() const;
    void publish();
    // Saves the index; on failure puts `previous` back at `index` and rethrows.
    void saveReplacing(qsizetype index, const KavroProject& previous);
    // The publishing style: applies `change` to the project, stamps and saves,
    // and puts a failure's description into `error`.
    void changeAndPublish(const QUuid& projectID, const std::function<void(KavroProject&)>& change);
    // The same, with the write left to the write worker.
    void changeAndQueueWrite(const QUuid& projectID, const std::function<void(KavroProject&)>& change);
    void writeQueued(quint64 generation, QString path, QList<KavroProject> projects, QUuid projectID);
    // Forgets what queued writes still to end would report or put back.
    void detachQueuedWrites();
    QString indexPath() const;
    QString pendingRecordPath(const QUuid& projectID) const;
    std::optional<PendingOriginal> readPendingRecord(const QString& path) const;

    QCoro::Task<void> collectOriginal(PendingOriginal record, QString recordPath, bool writeRecord,
                                      CancellationToken cancellation);
    void endAttachment(const AttachmentKey& key, const QUuid& operationID);
    void setProgressPhase(const AttachmentKey& key, KavroOriginalCollectionProgress::Phase phase);

    QList<KavroProject> m_projects;
    std::optional<QString> m_error;
    QString m_baseRoot;
    bool m_usesDeviceStorage = false;
    QString m_root;
    std::optional<QString> m_accountID;
    std::optional<QString> m_indexLoadFailure;
    QSet<AttachmentKey> m_recordingAttachments;
    QSet<AttachmentKey> m_videoImports;
    std::chrono::milliseconds m_userFolderStallLimit = kUserFolderStallLimit;
    QHash<AttachmentKey, KavroOriginalCollectionProgress> m_progress;

    std::shared_ptr<Clock> m_clock;
    std::shared_ptr<SettingsStore> m_settings;
    QString m_homePath;
    QString m_documentsPath;
    QString m_applicationSupportPath;

    // Index writes. Generations number every save in the order made (main
    // thread); `IndexWrites` is what the worker shares with the main thread.
    struct IndexWrites;
    std::shared_ptr<IndexWrites> m_indexWrites;
    quint64 m_writeGeneration = 0;
    // The newest save whose change is still in the list (a failed one is put back).
    quint64 m_acceptedGeneration = 0;
    // What the disk holds: the list of the newest write that succeeded.
    QList<KavroProject> m_savedProjects;
    quint64 m_savedGeneration = 0;
    int m_indexWritesInFlight = 0;
    // Declared last: destroyed first, after its writes have ended.
    QThreadPool m_indexWriter;
};

size_t qHash(const ProjectStore::AttachmentKey& key, size_t seed = 0) noexcept;

// Places a verified copy of `source` at `destination`: an existing destination
// is adopted when its digest (and size, when `expectedBytes` is given) match,
// else the source is copied through a ".incoming-<UUID>" temporary beside the
// destination, checked and moved into place. A mismatch throws
// `changedOriginal` and leaves an existing destination untouched; any failure
// removes the temporary. Blocking: runs off the main thread.
void copyVerifiedOriginal(const QString& source, const QString& destination, const QString& expectedHash,
                          std::optional<qint64> expectedBytes);

} // namespace kavro
