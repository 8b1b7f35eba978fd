#pragma once

#include "link/VrelLinkFileError.h"
#include "protocol/VrelLinkFileProgress.h"
#include "protocol/VrelLinkReceivedFile.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <optional>

namespace kavro {

class VrelLinkFileReceiver;

// The per-account folder that holds originals received from other devices:
// lists the verified receipt folders, admits a new receive when there is room
// and removes staging folders an interrupted receive left behind. Nothing is
// examined or created through a symbolic link. Blocking: call it off the main
// thread; every call is complete in itself.
class VrelLinkFileStorage {
public:
    VrelLinkFileStorage(QString root, std::optional<QString> accountID);

    const QString& root() const { return m_root; }
    const std::optional<QString>& accountID() const { return m_accountID; }

    // The valid receipts, newest first; never throws.
    QList<VrelLinkReceivedFile> receivedFiles() const;
    // Checks the free space and creates a receiver with its staging folder.
    std::shared_ptr<VrelLinkFileReceiver> makeReceiver(const VrelLinkFileOffer& offer, const QString& peerID,
                                                       const QString& digest,
                                                       std::shared_ptr<VrelLinkFileCancellation> cancellation) const;
    // Removes staging folders whose receiver is gone; never throws.
    void removeStaleStaging() const;

    // The room a receive of `bytes` needs beyond the original itself.
    static qint64 headroom(qint64 bytes);
    // Replaceable in tests: the free bytes of the volume holding `path`.
    static std::optional<qint64> (*freeSpaceOverride)(const QString& path);

private:
    QString m_root;
    std::optional<QString> m_accountID;
};

// The folder with the symbolic links of its deepest existing ancestor resolved.
QString canonicalStorageURL(const QString& folder);
// Every component of `path` is a real folder (not a link); missing ones are
// made with mode 0700 when `create`. Throws VrelLinkFileError(unsafeStorage).
void ensureSafeDirectory(const QString& path, bool create);
// A regular file of 1 to `maxBytes` bytes, not a link. Throws unsafeStorage
// or FileError for a read failure.
QByteArray readSmallRegularFile(const QString& path, qint64 maxBytes);
// The size of a regular file that is not a link; throws unsafeStorage.
qint64 regularFileSize(const QString& path);
// "original.mov", "original.mp4" or "original.m4v" for a file name.
QString originalFileName(const QString& fileName);

// The owner record of a staging folder.
inline constexpr char kStagingOwnerKind[] = "kavro-original-staging-v1";
QByteArray encodeStagingOwner(const QString& id);

} // namespace kavro
