#pragma once
// Where each account's finished videos go, "Photos" (the user's Videos folder)
// or a folder the user chose, and the delivery of a finished export there.
#include "base/CancellationToken.h"
#include "base/Error.h"
#include "base/UserFolderCall.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kavro {

class SettingsStore;
class JsonReader;
class JsonWriter;

// One store per editor screen, on the main thread. The choice of each account
// is kept in the settings store under "KavroVrel.export." + accountKey(…):
// ".destination" ("photos" or "files"), ".folder" (the chosen folder's
// absolute path, UTF-8) and ".receipt." + file name + ".photos" (the SHA-256
// of the file last saved to Photos under that name).
//
// A folder the user chose may be on a share that stopped answering, where
// even `stat` never returns: the store never looks at it on its own thread.
// Checks run on threads of their own and answer through the event loop.
class KavroExportDestinationStore final : public QObject {
    Q_OBJECT
public:
    enum class Destination { photos, files };
    // Where the check of a folder stands: none running, running, or running
    // for longer than folderAnswerTime.
    enum class FolderCheck { none, checking, notAnswering };
    // How long a folder may take to answer its check before the sheet says
    // it is not answering.
    static constexpr std::chrono::milliseconds folderAnswerTime{3000};
    // "photos" / "files"; anything else reads as no choice.
    static QString rawValue(Destination destination);
    static std::optional<Destination> fromRawValue(const QString& text);

    class DestinationError : public Error {
    public:
        enum class Kind { chooseDestination, chooseFolder, changedExport, accountChanged };
        explicit DestinationError(Kind kind, QString underlying = {});
        Kind kind() const noexcept { return m_kind; }
        static QString sentence(Kind kind);

    private:
        Kind m_kind;
    };

    // A delivery whose folder stopped answering (no progress for the store's
    // stall limit), or whose earlier delivery there is still stuck.
    class FolderStoppedAnswering : public Error {
    public:
        explicit FolderStoppedAnswering(const QString& folder);
        // "The folder “Movies” stopped answering …", naming the export's stay.
        static QString sentence(const QString& folder);
    };

    // Shown when the stored folder no longer names a writable folder.
    static QString restoreAccessSentence();
    // Shown when a delivery into the chosen folder failed.
    static QString folderFailedSentence();
    // What a delivery says when its copy took its name in `folder` but the
    // folder stopped answering (or the user cancelled) before the steps
    // after the rename returned: the video is there, unconfirmed.
    static QString savedUnconfirmedSentence(const QString& folder);

    explicit KavroExportDestinationStore(SettingsStore& settings, QObject* parent = nullptr);
    ~KavroExportDestinationStore() override;

    const std::optional<Destination>& destination() const { return m_destination; }
    // The chosen folder, once its check found a folder there.
    const std::optional<QString>& folder() const { return m_folder; }
    // The folder being checked (the stored one after bind, or one given to
    // setFolder), and how its check stands.
    const std::optional<QString>& checkedFolder() const { return m_checkedFolder; }
    FolderCheck folderCheck() const { return m_folderCheck; }
    const std::optional<QString>& error() const { return m_error; }
    const std::optional<QString>& accountID() const { return m_accountID; }
    const std::optional<QString>& prefix() const { return m_prefix; }

    // Loads the account's choice; nothing happens when already bound to it.
    // The stored folder is checked off this thread: until it answers,
    // folder() is empty and checkedFolder() names it; then it becomes
    // folder(), or is dropped with restoreAccessSentence() when it no longer
    // names a folder this process can write.
    void bind(const std::optional<QString>& accountID);
    // "Photos", "Files · <folder name>" (also while the stored folder is
    // checked), "Choose a Files folder" or "Choose Photos or Files".
    QString summary() const;
    // Photos, or Files with a folder.
    bool isReady() const;
    // Ignored while no account is bound; clears `error` and drops a folder
    // choice still being checked.
    void setDestination(Destination destination);
    // Checks the folder at the absolute path `folder` off this thread; once
    // it is found to be a folder it becomes the chosen one and Files is
    // selected (changed() tells), else `error` reads chooseFolder's sentence.
    // Throws DestinationError (chooseFolder) at once when no account is bound
    // or the path is empty or not absolute.
    void setFolder(const QString& folder);
    // Drops a folder choice still being checked: its answer changes nothing.
    void abandonFolderChoice();
    // A sentence of the destination sheet (a folder it could not use, a
    // failed folder chooser); nothing clears the error.
    void setError(const std::optional<QString>& text);

    // Delivers the finished export at `exportPath` to the chosen destination for
    // the account `callerAccountID`; returns "Saved to Videos" or "Saved to " +
    // folder name. The account is compared with the caller's before hashing,
    // after hashing, after the save to Photos and after the copy. Throws
    // DestinationError, the hashing or file error, or VideoExport's Photos
    // error. The export itself is never changed.
    // The copy into the folder (or Videos) is a call into a user's folder
    // (runInUserFolder): on a thread of its own, given up once it has made
    // no progress for stallLimit() (FolderStoppedAnswering, also at once
    // while an earlier delivery there is stuck) and, with CancellationError,
    // as soon as `cancellation` is set. A copy given up stays recorded until
    // its thread returns, and the sweep finds it if the process ends first.
    // A copy given up once it had its name has saved the video: the delivery
    // returns savedUnconfirmedSentence. A failure into the folder puts a
    // sentence on the sheet (a folder that stopped answering, its own); a
    // success clears the sheet's sentence.
    QCoro::Task<QString> deliver(QString exportPath, std::optional<QString> callerAccountID,
                                 CancellationToken cancellation = {});
    // How long a delivery may go without progress; kUserFolderStallLimit
    // unless a test sets a shorter one.
    std::chrono::milliseconds stallLimit() const { return m_stallLimit; }
    void setStallLimit(std::chrono::milliseconds limit) { m_stallLimit = limit; }

    // The hidden copy a delivery writes before it takes its name: this prefix
    // and a new UUID in upper-case text, nothing after it.
    static inline const QString temporaryPrefix = QStringLiteral(".kavro-export-");

    // What a delivery of this install notes before it creates its hidden
    // copy and removes once the copy has its name (or is gone): one file
    // "<UUID>.json" per delivery in deliveryRecordsFolder(), written
    // atomically. The UUID is the hidden name's.
    //
    // The records folder is in the home folder, which several computers
    // share when it is on a network: a record names the computer and boot
    // of its process. A record without them (written before records named
    // them) is this computer's.
    struct DeliveryRecord {
        QString folder;         // absolute path of the delivery folder
        QString name;           // temporaryPrefix + the UUID
        qint64 processID = 0;   // the delivering process
        quint64 processStart = 0; // its start, in clock ticks after boot (/proc/<pid>/stat)
        std::optional<QString> machineID; // its computer's (thisMachineID), when known
        std::optional<QString> bootID;    // its boot's (thisBootID), when known

        static DeliveryRecord fromJson(const JsonReader& reader);
        void toJson(JsonWriter& writer) const;
    };
    // The folder's own name, as sentences and the sheet show it (the root
    // has none of its own: its path).
    static QString folderName(const QString& folder);
    // "KavroVrel/Deliveries" in the application-support folder.
    static QString deliveryRecordsFolder();

    // A delivery could not write its record: the application-data folder of
    // this computer is full or cannot be written. Nothing in the delivery's
    // folder was touched; the sentence names the records folder.
    class RecordsError : public Error {
    public:
        using Error::Error;
    };

    // Removes what deliveries of this install that did not finish left: for
    // each record (of `folder` only, when given) whose process is gone from
    // this computer (ended, or of an earlier boot), the recorded hidden copy
    // is opened without following a link, locked without waiting where the
    // file system has locks (a held lock keeps it), removed while its name
    // still names the file opened, and the record goes. A record whose copy
    // is no longer there goes too. Another computer's records, their copies
    // and their save temporaries are never touched, nor are a live
    // process's. Folders no record names are never touched. Failures are
    // ignored (a leftover only wastes space). Returns the paths removed.
    // Blocking; any thread.
    static QStringList sweepRecordedDeliveries(const std::optional<QString>& folder = std::nullopt);
    // Runs sweepRecordedDeliveries on the one sweep thread of the process,
    // apart from the shared workers, and returns at once. A request made
    // while a sweep runs adds one more turn, so a sweep stuck on a share
    // that stopped answering holds one thread.
    static void sweepInBackground();
    // Waits until no sweep and no folder check of this process runs, for at
    // most `timeout`; whether none runs. For tests, which must not leave
    // such work running into the next test.
    static bool waitForBackgroundWork(std::chrono::milliseconds timeout);

    // Copies the export into `folder` under its own name, or "<name>-2.<ext>" …
    // "<name>-10000.<ext>" when a different file holds the name, and returns
    // the delivered path. A file of that name with `expectedHash` is the
    // export already delivered: nothing is copied. The copy goes to a hidden
    // temporary ".kavro-export-<UUID>" in the folder, created, locked (flock)
    // and found still at its name before it is written, is flushed, checked
    // against `expectedHash` (DestinationError changedExport) and moved to
    // its name without ever replacing a file; the lock is held until then.
    // Every read and write of the copy goes through that descriptor (on a
    // share that locks mandatorily no other may read it). A DeliveryRecord
    // is written before the copy is created and removed after the rename;
    // when it cannot be written, RecordsError names the records folder.
    // Every failure after that is told as a failure in the folder, never by
    // the hidden name. The temporary is removed on every failure; those of this install's
    // killed deliveries into `folder` go first (sweepRecordedDeliveries).
    // `named`, when given, hears the delivered path as soon as the copy has
    // its name, before the folder's flush and the copy's close that follow.
    // Blocking; any thread.
    static QString copyExport(const QString& exportPath, const QString& folder, const QString& expectedHash,
                              const std::function<void(const QString&)>& named = {});

signals:
    void changed();

private:
    bool serves(const std::optional<QString>& callerAccountID) const;
    void publishError(const std::optional<QString>& text);
    void startFolderCheck(const QString& path, bool chosen);
    void stopFolderCheck();
    void folderAnswered(quint64 generation, const QString& path, bool chosen, bool isFolder, bool writable);
    void folderSlow(quint64 generation);

    SettingsStore& m_settings;
    std::chrono::milliseconds m_stallLimit = kUserFolderStallLimit;
    std::optional<QString> m_checkedFolder;
    FolderCheck m_folderCheck = FolderCheck::none;
    bool m_checkIsChoice = false;
    // Tells the answer of the latest check from those of checks given up.
    quint64 m_checkGeneration = 0;
    QTimer m_answerTimer;
    std::optional<Destination> m_destination;
    std::optional<QString> m_folder;
    std::optional<QString> m_error;
    std::optional<QString> m_accountID;
    std::optional<QString> m_prefix;
};

} // namespace kavro
