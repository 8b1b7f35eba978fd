#include "link/VrelLinkFileSource.h"

#include "base/Crypto.h"
#include "base/Files.h"
#include "base/QueuedSha256.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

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

// Hashes the blocks the caller reads on a thread of its own, so that copying
// block k+1 out of the page cache overlaps hashing block k: done one after the
// other, the copy adds a third to the hash's own time. A small ring of
// blocks goes back and forth; the caller fills one while the thread hashes the
// ones before it, in the order they were filled.
class BackgroundHasher {
public:
    BackgroundHasher()
        : m_blocks(std::make_unique_for_overwrite<char[]>(kBlocks * kBlockBytes))
    {
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to be had: hash each block as it is handed over.
        }
    }

    // Stops after the block being hashed, dropping the rest: a failed or
    // cancelled pre-hash leaves no thread behind and none touching the ring.
    ~BackgroundHasher()
    {
        {
            const std::lock_guard lock(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    BackgroundHasher(const BackgroundHasher&) = delete;
    BackgroundHasher& operator=(const BackgroundHasher&) = delete;

    // A block of blockBytes() to read into; waits while every block still
    // waits for the hash. Rethrows what made the hashing fail.
    char* freeBlock()
    {
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [this] { return m_failure || m_filled - m_hashed < kBlocks; });
        if (m_failure)
            std::rethrow_exception(m_failure);
        return block(m_filled);
    }

    // The block freeBlock() gave holds `bytes` bytes to hash.
    void hand(qsizetype bytes)
    {
        if (!m_thread.joinable()) {
            m_hasher.updateFromAnotherCore(block(m_filled), bytes);
            ++m_filled;
            ++m_hashed;
            return;
        }
        {
            const std::lock_guard lock(m_lock);
            m_sizes[m_filled % kBlocks] = bytes;
            ++m_filled;
        }
        m_changed.notify_all();
    }

    // The digest of every block handed over, once all are hashed.
    QByteArray finalize()
    {
        {
            const std::lock_guard lock(m_lock);
            m_closing = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        if (m_failure)
            std::rethrow_exception(m_failure);
        return m_hasher.finalize();
    }

    static constexpr qsizetype blockBytes() { return kBlockBytes; }

private:
    static constexpr qint64 kBlocks = 3;
    static constexpr qsizetype kBlockBytes = qsizetype(1) << 20;

    char* block(qint64 turn) const { return m_blocks.get() + (turn % kBlocks) * kBlockBytes; }

    void run()
    {
        ::pthread_setname_np(::pthread_self(), "link.pre-hash");
        std::unique_lock lock(m_lock);
        for (;;) {
            m_changed.wait(lock, [this] { return m_stop || m_closing || m_hashed < m_filled; });
            if (m_stop || m_hashed == m_filled)
                return;
            const qint64 turn = m_hashed;
            const qsizetype bytes = m_sizes[turn % kBlocks];
            lock.unlock();
            try {
                m_hasher.updateFromAnotherCore(block(turn), bytes);
            } catch (...) {
                lock.lock();
                m_failure = std::current_exception();
                m_changed.notify_all();
                return;
            }
            lock.lock();
            ++m_hashed;
            m_changed.notify_all();
        }
    }

    const std::unique_ptr<char[]> m_blocks;
    std::mutex m_lock;
    std::condition_variable m_changed;
    qsizetype m_sizes[kBlocks] = {};
    qint64 m_filled = 0; // blocks handed over
    qint64 m_hashed = 0; // blocks hashed, always the first of those handed over
    bool m_closing = false;
    bool m_stop = false;
    std::exception_ptr m_failure;
    Sha256Hasher m_hasher;
    std::thread m_thread; // started in the constructor's body, once every member exists
};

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

VrelLinkFileSource::Prepared VrelLinkFileSource::prepare(const std::optional<Known>& known)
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

        // A receipt of another size, or without a usable digest, is not
        // trusted for the offer: the file is hashed as any other.
        if (known && known->bytes == qint64(status.st_size) && isLowercaseSHA256Hex(known->digest)) {
            m_expectedDigest = known->digest;
            throwIfCancelled();
            return Prepared{sanitizedFileName(QFileInfo(m_path).fileName()), known->bytes, m_expectedDigest};
        }

        BackgroundHasher hasher;
        qint64 total = 0;
        for (;;) {
            char* const block = hasher.freeBlock();
            // A test can make this read fail or change the file at this moment.
            if (const int injected = FileSystemFaults::check(FileOperation::read, m_path))
                throw FileError(FileError::Kind::failed, FileOperation::read, m_path, injected);
            const qint64 got = readSome(fd, block, hasher.blockBytes(), m_path);
            if (got == 0)
                break;
            throwIfCancelled();
            if (total + got > qint64(status.st_size))
                throw VrelLinkFileError(Kind::sourceChanged);
            hasher.hand(got);
            total += got;
        }
        const QByteArray digest = hasher.finalize();
        if (total != qint64(status.st_size) || !isUnchanged(fd))
            throw VrelLinkFileError(Kind::sourceChanged);
        m_expectedDigest = QString::fromLatin1(digest.toHex());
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

QByteArray VrelLinkFileSource::readChunk(qsizetype headroom, const HeadWriter& writeHead)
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
    // The head is written while the block is this call's alone: once the
    // hasher shares it, writing would copy it.
    if (writeHead)
        writeHead(block, m_bytesRead);
    m_bytesRead += got;
    // Hashed beside the send, at most kQueuedBlocks behind: the next read
    // waits for nothing but the read itself.
    if (!m_streamedHash)
        m_streamedHash = std::make_unique<QueuedSha256>(QStringLiteral("link.send-hash"), kQueuedBlocks);
    m_streamedHash->post(block, headroom);
    return block;
}

void VrelLinkFileSource::finish()
{
    std::lock_guard lock(m_lock);
    throwIfCancelled();
    if (m_fd < 0 || !m_initialStat || m_bytesRead != qint64(m_initialStat->st_size) || !isUnchanged(m_fd))
        throw VrelLinkFileError(Kind::sourceChanged);
    // Only called once: finalising the running digest here is final.
    const QByteArray streamed = m_streamedHash ? m_streamedHash->finalize() : Sha256Hasher().finalize();
    m_streamedHash.reset(); // nothing more to hash: its thread ends here
    char extra = 0;
    if (readSome(m_fd, &extra, 1, m_path) != 0)
        throw VrelLinkFileError(Kind::sourceChanged);
    // Last: every other check held, so the file was sent whole and only its
    // content is not the one offered.
    if (QString::fromLatin1(streamed.toHex()) != m_expectedDigest)
        throw VrelLinkFileError(Kind::unofferedContent);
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
    m_streamedHash.reset();
}

} // namespace kavro
