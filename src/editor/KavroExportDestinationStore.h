#pragma once
// Where each account's finished videos go, "Photos" (the user's Videos folder)
// or a folder the user chose, and the delivery of a finished export there.
#include "base/Error.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace kavro {

class SettingsStore;

// One store per editor screen, on the main thread. The choice of each account
// is kept in the settings store under "KavroVrel.export." + accountKey(…):
// ".destination" ("photos" or "files"), ".folder" (the chosen folder's
// absolute path, UTF-8) and ".receipt." + file name + ".photos" (the SHA-256
// of the file last saved to Photos under that name).
class KavroExportDestinationStore final : public QObject {
    Q_OBJECT
public:
    enum class Destination { photos, files };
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

    // Shown when the stored folder no longer names a writable folder.
    static QString restoreAccessSentence();
    // Shown when a delivery into the chosen folder failed.
    static QString folderFailedSentence();

    explicit KavroExportDestinationStore(SettingsStore& settings, QObject* parent = nullptr);

    const std::optional<Destination>& destination() const { return m_destination; }
    const std::optional<QString>& folder() const { return m_folder; }
    const std::optional<QString>& error() const { return m_error; }
    const std::optional<QString>& accountID() const { return m_accountID; }
    const std::optional<QString>& prefix() const { return m_prefix; }

    // Loads the account's choice; nothing happens when already bound to it.
    void bind(const std::optional<QString>& accountID);
    // "Photos", "Files · <folder name>", "Choose a Files folder" or "Choose Photos or Files".
    QString summary() const;
    // Photos, or Files with a folder.
    bool isReady() const;
    // Ignored while no account is bound; clears `error`.
    void setDestination(Destination destination);
    // Makes the folder at the absolute path `folder` the chosen one and selects
    // Files. Throws DestinationError (chooseFolder) when no account is bound or
    // the path is not absolute or names no folder.
    void setFolder(const QString& folder);
    // A sentence of the destination sheet (a folder it could not use, a
    // failed folder chooser); nothing clears the error.
    void setError(const std::optional<QString>& text);

    // Delivers the finished export at `exportPath` to the chosen destination for
    // the account `callerAccountID`; returns "Saved to Videos" or "Saved to " +
    // folder name. The account is compared with the caller's before hashing,
    // after hashing, after the save to Photos and after the copy. Throws
    // DestinationError, the hashing or file error, or VideoExport's Photos
    // error. The export itself is never changed.
    QCoro::Task<QString> deliver(QString exportPath, std::optional<QString> callerAccountID);

    // The hidden copy a delivery writes before it takes its name: this prefix
    // and a new UUID in upper-case text, nothing after it.
    static inline const QString temporaryPrefix = QStringLiteral(".kavro-export-");

    // Removes the hidden copies that deliveries of a killed process left in
    // `folder`: regular files directly in it whose names are exactly
    // temporaryPrefix and an upper-case UUID, and whose lock no process holds
    // (a delivery holds it on its copy from creation to rename). Each is
    // opened without following a link, locked without waiting through that
    // descriptor, and removed only while its name still names the file
    // locked. Nothing else is touched: links, folders and every other name
    // stay, and so does every copy where the file system has no locks.
    // Failures are ignored (a leftover only wastes space). Returns the paths
    // removed. Blocking, as long as listing the folder takes; any thread.
    static QStringList removeStaleTemporaries(const QString& folder);
    // Runs removeStaleTemporaries for each folder on the one sweep thread of
    // the process, apart from the shared workers, and returns at once;
    // nothing waits on it. A folder already waiting is not added again, so
    // a sweep stuck on a share that stopped answering holds one thread and
    // leaves at most one more turn of each folder waiting behind it.
    static void sweepInBackground(const QStringList& folders);
    // The folders deliveries of the bound account may have written into: the
    // chosen folder and the Videos folder ("Photos").
    QStringList deliveryFolders() const;

    // Copies the export into `folder` under its own name, or "<name>-2.<ext>" …
    // "<name>-10000.<ext>" when a different file holds the name, and returns
    // the delivered path. A file of that name with `expectedHash` is the
    // export already delivered: nothing is copied. The copy goes to a hidden
    // temporary ".kavro-export-<UUID>" in the folder, created, locked (flock)
    // and found still at its name before it is written, is flushed, checked
    // against `expectedHash` (DestinationError changedExport) and moved to
    // its name without ever replacing a file; the lock is held until then.
    // The temporary is removed on every failure; those of killed deliveries
    // go first (removeStaleTemporaries). Blocking; any thread.
    static QString copyExport(const QString& exportPath, const QString& folder, const QString& expectedHash);

signals:
    void changed();

private:
    bool serves(const std::optional<QString>& callerAccountID) const;
    void publishError(const std::optional<QString>& text);

    SettingsStore& m_settings;
    std::optional<Destination> m_destination;
    std::optional<QString> m_folder;
    std::optional<QString> m_error;
    std::optional<QString> m_accountID;
    std::optional<QString> m_prefix;
};

} // namespace kavro
