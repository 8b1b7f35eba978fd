#pragma once

#include "link/VrelLinkFileError.h"

#include "base/Crypto.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kavro {

class QueuedSha256;

// Reads the original this device sends: hashes it whole before the offer
// (unless the caller knows its digest already), counts and hashes exactly the blocks it hands out (on a thread of its own,
// while the caller sends them), and proves at the end that the file did not
// change in between. Never writes the file. Blocking:
// called on worker threads, one call at a time (the calls are serialised).
class VrelLinkFileSource {
public:
    struct Prepared {
        QString fileName;
        qint64 bytes = 0;
        QString digest;
    };
    // What the sender already knows of the file, from the receipt written
    // when the take was finished: its size and lowercase SHA-256.
    struct Known {
        qint64 bytes = 0;
        QString digest;
    };

    VrelLinkFileSource(QString path, std::shared_ptr<VrelLinkFileCancellation> cancellation);
    ~VrelLinkFileSource();
    VrelLinkFileSource(const VrelLinkFileSource&) = delete;
    VrelLinkFileSource& operator=(const VrelLinkFileSource&) = delete;

    // Opens (refusing a symbolic link), checks and pre-hashes the file. With
    // `known` of the file's size the whole-file read before the offer is
    // skipped and the offer carries the known digest: the hash taken beside
    // the send proves it in `finish`, before the end is announced, so a file
    // that no longer matches its receipt is never announced as complete.
    // Throws VrelLinkFileError or FileError (a read failure).
    Prepared prepare(const std::optional<Known>& known = std::nullopt);
    // Writes the head of a block read: the block (headroom included), and
    // the offset in the file of its first byte after the headroom.
    using HeadWriter = std::function<void(QByteArray& block, qint64 offset)>;
    // The next block of 1 to 262,120 bytes, after `headroom` bytes that are
    // not hashed: left unset, or written by `writeHead` (a frame's head, say;
    // the caller must not write into the block afterwards, as the hasher
    // still reads it).
    QByteArray readChunk(qsizetype headroom = 0, const HeadWriter& writeHead = {});
    // Everything handed out is the whole unchanged file with the prepared
    // digest. Throws VrelLinkFileError: sourceChanged when the file moved,
    // grew or shrank, unofferedContent when it was read whole and unchanged
    // but its bytes do not hash to the prepared digest (a known digest the
    // file no longer has, or content rewritten in place).
    void finish();
    void close();

private:
    static constexpr int kQueuedBlocks = 8;

    bool isUnchanged(int fd) const;
    void throwIfCancelled() const;

    const QString m_path;
    const std::shared_ptr<VrelLinkFileCancellation> m_cancellation;
    std::mutex m_lock;
    int m_fd = -1;
    std::optional<struct stat> m_initialStat;
    qint64 m_bytesRead = 0;
    std::unique_ptr<QueuedSha256> m_streamedHash;
    QString m_expectedDigest;
};

} // namespace kavro
