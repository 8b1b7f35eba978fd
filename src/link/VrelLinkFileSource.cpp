#include "link/VrelLinkFileSource.h"

#include "base/Files.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kavro {

namespace {

using Kind = VrelLinkFileError::Kind;

// One read of at most `size` bytes, retried on EINTR; throws on error.
qint64 readSome(int fd, char* data, qint64 size, const QString& path)
{
    for (;;) {
        const ssize_t got = ::read(fd, data, size_t(size));
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        throw FileError(FileError::Kind::failed, FileOperation::read, path, errno);
    }
}

} // namespace

VrelLinkFileSource::VrelLinkFileSource(QString path, std::shared_ptr<VrelLinkFileCancellation> cancellation)
    : m_path(std::move(path))
    , m_cancellation(std::move(cancellation))
{
}

VrelLinkFileSource::~VrelLinkFileSource()
{
    close();
}

void VrelLinkFileSource::throwIfCancelled() const
{
    if (m_cancellation->isCancelled())
        throw VrelLinkFileError(Kind::cancelled);
}

VrelLinkFileSource::Prepared VrelLinkFileSource::prepare()
{
    std::lock_guard lock(m_lock);
    throwIfCancelled();
    if (m_path.isEmpty() || !QDir::isAbsolutePath(m_path))
        throw VrelLinkFileError(Kind::invalidSource);
    const QByteArray encoded = QFile::encodeName(m_path);
    const int fd = ::open(encoded.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw VrelLinkFileError(Kind::invalidSource);
    m_fd = fd;
    try {
        struct stat status {};
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 1
            || status.st_size > kMaximumOriginalBytes)
            throw VrelLinkFileError(Kind::invalidSource);
        m_initialStat = status;

        Sha256Hasher hasher;
        QByteArray block(kOriginalChunkBytes, Qt::Uninitialized);
        qint64 total = 0;
        for (;;) {
            const qint64 got = readSome(fd, block.data(), block.size(), m_path);
            if (got == 0)
                break;
            throwIfCancelled();
            if (total + got > qint64(status.st_size))
                throw VrelLinkFileError(Kind::sourceChanged);
            hasher.update(block.constData(), got);
            total += got;
        }
        if (total != qint64(status.st_size) || !isUnchanged(fd))
            throw VrelLinkFileError(Kind::sourceChanged);
        m_expectedDigest = QString::fromLatin1(hasher.finalize().toHex());
        if (::lseek(fd, 0, SEEK_SET) != 0)
            throw FileError(FileError::Kind::failed, FileOperation::read, m_path, errno);
        throwIfCancelled();
        return Prepared{sanitizedFileName(QFileInfo(m_path).fileName()), total, m_expectedDigest};
    } catch (...) {
        ::close(m_fd);
        m_fd = -1;
        throw;
    }
}

QByteArray VrelLinkFileSource::readChunk(qsizetype headroom)
{
    std::lock_guard lock(m_lock);
    throwIfCancelled();
    if (m_fd < 0 || !m_initialStat)
        throw VrelLinkFileError(Kind::invalidSource);
    QByteArray block(headroom + kOriginalChunkBytes, Qt::Uninitialized);
    char* const data = block.data() + headroom;
    const qint64 got = readSome(m_fd, data, kOriginalChunkBytes, m_path);
    if (got == 0)
        throw VrelLinkFileError(Kind::sourceChanged);
    if (m_bytesRead + got > qint64(m_initialStat->st_size))
        throw VrelLinkFileError(Kind::sourceChanged);
    block.truncate(headroom + got);
    m_bytesRead += got;
    m_streamedHash.update(data, got);
    return block;
}

void VrelLinkFileSource::finish()
{
    std::lock_guard lock(m_lock);
    throwIfCancelled();
    if (m_fd < 0 || !m_initialStat || m_bytesRead != qint64(m_initialStat->st_size) || !isUnchanged(m_fd))
        throw VrelLinkFileError(Kind::sourceChanged);
    // Only called once: finalising the running digest here is final.
    if (QString::fromLatin1(m_streamedHash.finalize().toHex()) != m_expectedDigest)
        throw VrelLinkFileError(Kind::sourceChanged);
    char extra = 0;
    if (readSome(m_fd, &extra, 1, m_path) != 0)
        throw VrelLinkFileError(Kind::sourceChanged);
}

bool VrelLinkFileSource::isUnchanged(int fd) const
{
    struct stat now {};
    if (!m_initialStat || ::fstat(fd, &now) != 0)
        return false;
    const struct stat& was = *m_initialStat;
    return sameFile(now, was) && sameContentStamp(now, was);
}

void VrelLinkFileSource::close()
{
    std::lock_guard lock(m_lock);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

} // namespace kavro
