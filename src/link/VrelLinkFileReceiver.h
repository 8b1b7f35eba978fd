#pragma once

#include "link/VrelLinkFileError.h"

#include "base/Crypto.h"
#include "base/QueuedSha256.h"
#include "base/SerialQueue.h"
#include "protocol/VrelLinkFileProgress.h"
#include "protocol/VrelLinkReceivedFile.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace kavro {

// Writes one incoming original into its own staging folder, proves it twice
// against the offered length and SHA-256 (as it arrives, and read back from
// the disk after a flush), refuses a file that is not a playable movie, writes
// "receipt.json" and commits the folder with one exclusive rename. Blocking;
// calls are serialised, so it may be used from several threads in turn.
//
// The read-back runs beside the stream: each run of the file is read back once
// its disk writes have finished, so the finish reads back only the last run,
// after the flush. A run already read back is never written again (chunks only
// append), and the file's status (size, modification and change times) is
// compared before every write and after the last read-back, so a change made
// to the file by anyone else is still refused.
class VrelLinkFileReceiver {
public:
    // Creates the staging folder, the locked owner record and the empty
    // original. Throws VrelLinkFileError or FileError.
    VrelLinkFileReceiver(QString root, VrelLinkFileOffer offer, QString peerID, QString digest,
                         std::shared_ptr<VrelLinkFileCancellation> cancellation, std::optional<QString> accountID);
    ~VrelLinkFileReceiver();
    VrelLinkFileReceiver(const VrelLinkFileReceiver&) = delete;
    VrelLinkFileReceiver& operator=(const VrelLinkFileReceiver&) = delete;

    // Appends one chunk placed by the sender at `offset`. The chunk is hashed
    // on a queue of its own while the next one arrives; the byte array is
    // shared with it, not copied.
    void write(QByteArray chunk, qint64 offset);
    void write(QByteArrayView chunk, qint64 offset) { write(chunk.toByteArray(), offset); }
    // Verifies, checks the movie, writes the receipt and commits.
    VrelLinkReceivedFile finish();
    // Closes and removes the staging folder unless committed; never throws.
    void discard();

    const QString& stagingPath() const { return m_staging; }
    const QString& destinationPath() const { return m_destination; }
    qint64 count() const;
    // Bytes already read back from the file, from its start.
    qint64 readBackCount() const;

    // How long the playable-movie check may take.
    static std::chrono::milliseconds probeDeadline;
    // Written data is handed to the disk, and read back, in runs of this size.
    static qint64 runBytes;

private:
    // The read-back of the runs before the last, on its own queue through a
    // descriptor of its own (which reading never moves).
    struct ReadBack {
        ~ReadBack();
        std::mutex lock;
        std::condition_variable changed;
        int queued = 0;
        int error = 0;
        bool endedEarly = false;
        qint64 through = 0;
        int fd = -1;
        QByteArray block;
        Sha256Hasher hasher;
    };

    QString streamDigest();
    void startWriteback();
    void readBackInBackground(qint64 to);
    void waitForReadBack();
    struct stat stamp() const;
    bool unchangedSinceOurLastWrite() const;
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
    qint64 m_writebackFrom = 0;
    std::shared_ptr<ReadBack> m_readBack = std::make_shared<ReadBack>();
    struct stat m_stamp {}; // the file's status after our last write
    bool m_committed = false;
    // Last: shut down first, while the state their items use still exists.
    // The running digest of the bytes written, fed in order beside the writes
    // (a little memory buys a hash that never holds up the next write).
    QueuedSha256 m_streamHash{QStringLiteral("link.receive-hash"), 8};
    SerialQueue m_readBackQueue{QStringLiteral("link.read-back")};
};

} // namespace kavro
