#pragma once

#include "link/VrelLinkFileError.h"

#include "base/Crypto.h"
#include "protocol/VrelLinkFileProgress.h"
#include "protocol/VrelLinkReceivedFile.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace kavro {

// Writes one incoming original into its own staging folder, proves it twice
// against the offered length and SHA-256 (as it arrives, and read back from
// the disk after a flush), refuses a file that is not a playable movie, writes
// "receipt.json" and commits the folder with one exclusive rename. Blocking;
// calls are serialised, so it may be used from several threads in turn.
class VrelLinkFileReceiver {
public:
    // Creates the staging folder, the locked owner record and the empty
    // original. Throws VrelLinkFileError or FileError.
    VrelLinkFileReceiver(QString root, VrelLinkFileOffer offer, QString peerID, QString digest,
                         std::shared_ptr<VrelLinkFileCancellation> cancellation, std::optional<QString> accountID);
    ~VrelLinkFileReceiver();
    VrelLinkFileReceiver(const VrelLinkFileReceiver&) = delete;
    VrelLinkFileReceiver& operator=(const VrelLinkFileReceiver&) = delete;

    // Appends one chunk placed by the sender at `offset`.
    void write(QByteArrayView chunk, qint64 offset);
    // Verifies, checks the movie, writes the receipt and commits.
    VrelLinkReceivedFile finish();
    // Closes and removes the staging folder unless committed; never throws.
    void discard();

    const QString& stagingPath() const { return m_staging; }
    const QString& destinationPath() const { return m_destination; }
    qint64 count() const;

    // How long the playable-movie check may take.
    static std::chrono::milliseconds probeDeadline;

private:
    void commit();

    const QString m_root;
    const VrelLinkFileOffer m_offer;
    const QString m_digest;
    const std::shared_ptr<VrelLinkFileCancellation> m_cancellation;
    QString m_id;
    QString m_staging;
    QString m_destination;
    QString m_videoPath;
    VrelLinkReceivedFile m_receipt;
    mutable std::mutex m_lock;
    int m_fd = -1;
    int m_ownerFd = -1;
    qint64 m_count = 0;
    Sha256Hasher m_hasher;
    bool m_committed = false;
};

} // namespace kavro
