#pragma once

#include "link/VrelLinkFileError.h"

#include "base/Crypto.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>

namespace kavro {

// Reads the original this device sends: hashes it whole before the offer,
// counts and hashes exactly the blocks it hands out, and proves at the end
// that the file did not change in between. Never writes the file. Blocking:
// called on worker threads, one call at a time (the calls are serialised).
class VrelLinkFileSource {
public:
    struct Prepared {
        QString fileName;
        qint64 bytes = 0;
        QString digest;
    };

    VrelLinkFileSource(QString path, std::shared_ptr<VrelLinkFileCancellation> cancellation);
    ~VrelLinkFileSource();
    VrelLinkFileSource(const VrelLinkFileSource&) = delete;
    VrelLinkFileSource& operator=(const VrelLinkFileSource&) = delete;

    // Opens (refusing a symbolic link), checks and pre-hashes the file.
    // Throws VrelLinkFileError or FileError (a read failure).
    Prepared prepare();
    // The next block of 1 to 262,120 bytes, after `headroom` bytes left
    // unset for the caller (a frame's head, say), which are not hashed.
    QByteArray readChunk(qsizetype headroom = 0);
    // Everything handed out is the whole unchanged file with the prepared digest.
    void finish();
    void close();

private:
    bool isUnchanged(int fd) const;
    void throwIfCancelled() const;

    const QString m_path;
    const std::shared_ptr<VrelLinkFileCancellation> m_cancellation;
    std::mutex m_lock;
    int m_fd = -1;
    std::optional<struct stat> m_initialStat;
    qint64 m_bytesRead = 0;
    Sha256Hasher m_streamedHash;
    QString m_expectedDigest;
};

} // namespace kavro
