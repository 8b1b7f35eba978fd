/*
 * Receives one original into a private staging folder and commits it only after two independent
 * SHA-256 proofs, a playable-movie probe and a durable receipt. write() appends chunks strictly in
 * order, feeds them to a queued stream hash, and every runBytes hands the run to the disk and
 * queues a background read-back on a duplicated descriptor. finish() checks the stream digest,
 * waits for the queued read-backs, flushes, reads back the rest to end of file through the same
 * hasher, probes the movie, writes receipt.json and renames the folder under the cancellation
 * lock. m_lock serialises write, finish and discard, and the ReadBack state is shared with the
 * queue through a shared_ptr so queued tasks outlive the receiver.
 */
#include "link/VrelLinkFileReceiver.h"

#include "link/VrelLinkFileStorage.h"

#include "base/Date.h"
#include "base/Files.h"
#include "base/UuidText.h"
#include "media/MediaProbe.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kavro {

namespace {

using Kind = VrelLinkFileError::Kind;

// O_CREAT with O_EXCL fails if the path already exists and O_NOFOLLOW refuses a final symbolic
// link, so every file opened with these flags was created by this call.
constexpr int kExclusiveFileFlags = O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// A read-back block: small enough to stay in the processor's cache between
// the read and the hash.
constexpr qsizetype kReadBackBlockBytes = kOriginalChunkBytes;

[[noreturn]] void throwErrno(FileOperation operation, const QString& path, int error)
{
    throw FileError(FileError::Kind::failed, operation, path, error);
}

// Writes all of `data`, retrying short writes; the fault seam may refuse first.
void writeAll(int fd, const char* data, qint64 size, const QString& path)
{
    // A nonzero injected errno is thrown before any byte is written, exactly as a real write
    // failure would be.
    if (const int injected = FileSystemFaults::check(FileOperation::write, path))
        throwErrno(FileOperation::write, path, injected);
    qint64 done = 0;
    while (done < size) {
        const ssize_t wrote = ::write(fd, data + done, size_t(size - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        // A zero-byte write would otherwise loop forever; it is reported as EIO.
        if (wrote <= 0)
            throwErrno(FileOperation::write, path, wrote < 0 ? errno : EIO);
        done += wrote;
    }
}

void syncFile(int fd, const QString& path)
{
    if (::fsync(fd) != 0)
        throwErrno(FileOperation::write, path, errno);
}

} // namespace

std::chrono::milliseconds VrelLinkFileReceiver::probeDeadline = kMediaProbeDefaultDeadline;

// Handing the disk a run at a time keeps the flush before the last read-back
// short (the kernel would otherwise keep a gigabyte dirty), and lets each run
// be read back while the next ones arrive.
qint64 VrelLinkFileReceiver::runBytes = 8 << 20;

VrelLinkFileReceiver::ReadBack::~ReadBack()
{
    if (fd >= 0)
        ::close(fd);
}

VrelLinkFileReceiver::VrelLinkFileReceiver(QString root, VrelLinkFileOffer offer, QString peerID, QString digest,
                                           std::shared_ptr<VrelLinkFileCancellation> cancellation,
                                           std::optional<QString> accountID)
    : m_root(std::move(root))
    , m_offer(std::move(offer))
    , m_digest(std::move(digest))
    , m_cancellation(std::move(cancellation))
{
    // Example: with id "ABC" the staging folder is "root/.ABC.partial" and the destination
    // "root/ABC"; the receipt URL already names the destination, where the file lives only after
    // commit.
    const QUuid id = QUuid::createUuid();
    m_id = uuidUpperString(id);
    m_staging = m_root + QStringLiteral("/.") + m_id + QStringLiteral(".partial");
    m_destination = m_root + QLatin1Char('/') + m_id;
    const QString original = originalFileName(m_offer.fileName);
    m_videoPath = m_staging + QLatin1Char('/') + original;
    m_receipt.id = id;
    m_receipt.peerID = std::move(peerID);
    m_receipt.peerName = m_offer.peerName;
    m_receipt.fileName = m_offer.fileName;
    m_receipt.bytes = m_offer.bytes;
    m_receipt.sha256 = m_digest;
    m_receipt.receivedAt = Date::fromTimeIntervalSince1970(double(QDateTime::currentSecsSinceEpoch()));
    m_receipt.url = m_destination + QLatin1Char('/') + original;
    m_receipt.transferID = parseUuidText(m_offer.id);
    m_receipt.accountID = std::move(accountID);

    const QByteArray staging = QFile::encodeName(m_staging);
    // mkdir fails if the folder exists, so two receivers never share one; nothing has been created
    // yet, so no cleanup is needed.
    if (FileSystemFaults::check(FileOperation::createFolder, m_staging) != 0 || ::mkdir(staging.constData(), 0700) != 0)
        throw VrelLinkFileError(Kind::unsafeStorage);
    const QString ownerPath = m_staging + QStringLiteral("/owner.json");
    m_ownerFd = ::open(QFile::encodeName(ownerPath).constData(), O_RDWR | kExclusiveFileFlags, 0600);
    // Only the empty folder exists at this point, so rmdir is enough.
    if (m_ownerFd < 0) {
        ::rmdir(staging.constData());
        throw VrelLinkFileError(Kind::unsafeStorage);
    }
    try {
        // A non-blocking exclusive lock on the owner record, held until the descriptor is closed
        // in commit() or discard().
        if (::flock(m_ownerFd, LOCK_EX | LOCK_NB) != 0)
            throw VrelLinkFileError(Kind::unsafeStorage);
        const QByteArray owner = encodeStagingOwner(m_id);
        writeAll(m_ownerFd, owner.constData(), owner.size(), ownerPath);
        syncFile(m_ownerFd, ownerPath);
        m_fd = ::open(QFile::encodeName(m_videoPath).constData(), O_RDWR | kExclusiveFileFlags, 0600);
        if (m_fd < 0)
            throw VrelLinkFileError(Kind::unsafeStorage);
        // The background read-back gets its own descriptor, which its ReadBack closes, so it can
        // read with pread while m_fd keeps being written.
        m_readBack->fd = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
        if (m_readBack->fd < 0)
            throwErrno(FileOperation::read, m_videoPath, errno);
        // Baseline status of the empty file, compared before the first write.
        m_stamp = stamp();
    } catch (...) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        ::close(m_ownerFd);
        m_ownerFd = -1;
        // Removal errors are swallowed so the original failure is the one rethrown.
        try {
            removeTree(m_staging);
        } catch (const Error&) {
        }
        throw;
    }
}

VrelLinkFileReceiver::~VrelLinkFileReceiver()
{
    discard();
}

qint64 VrelLinkFileReceiver::count() const
{
    std::lock_guard lock(m_lock);
    return m_count;
}

qint64 VrelLinkFileReceiver::readBackCount() const
{
    std::lock_guard locked(m_readBack->lock);
    return m_readBack->through;
}

struct stat VrelLinkFileReceiver::stamp() const
{
    struct stat status {};
    if (::fstat(m_fd, &status) != 0)
        throwErrno(FileOperation::read, m_videoPath, errno);
    return status;
}

bool VrelLinkFileReceiver::unchangedSinceOurLastWrite() const
{
    const struct stat now = stamp();
    // m_stamp is refreshed after each of our own writes, so only a change made between them is
    // caught here.
    return sameFile(now, m_stamp) && sameContentStamp(now, m_stamp);
}

void VrelLinkFileReceiver::write(QByteArray chunk, qint64 offset)
{
    std::lock_guard lock(m_lock);
    if (m_cancellation->isCancelled())
        throw VrelLinkFileError(Kind::cancelled);
    // Chunks must arrive contiguous and in order: after 262,120 bytes the next offset must be
    // exactly 262,120, and the total may never pass the offered size.
    if (m_fd < 0 || m_committed || chunk.isEmpty() || chunk.size() > kOriginalChunkBytes || offset != m_count
        || m_count + chunk.size() > m_offer.bytes)
        throw VrelLinkFileError(Kind::invalidPayload);
    // Someone else changed the file since our last write: a run already read
    // back may no longer hold what was proven.
    if (!unchangedSinceOurLastWrite())
        throw VrelLinkFileError(Kind::integrity);
    writeAll(m_fd, chunk.constData(), chunk.size(), m_videoPath);
    // Taken after our write, so the next check sees only changes made by others.
    m_stamp = stamp();
    m_count += chunk.size();
    m_streamHash.post(std::move(chunk));
    // With 262,120-byte chunks and 8 MiB runs, 32 chunks (8,387,840 bytes) fall short and the 33rd
    // (8,649,960) starts a run; the last chunk always starts one.
    if (m_count - m_writebackFrom >= runBytes || m_count == m_offer.bytes)
        startWriteback();
}

// Waits for every chunk written to be hashed; empty when hashing failed.
QString VrelLinkFileReceiver::streamDigest()
{
    try {
        // finalize() waits for every posted chunk; on failure the empty result goes to finish()'s
        // comparison with m_digest.
        return QString::fromLatin1(m_streamHash.finalize().toHex());
    } catch (...) {
        return {}; // a hash that failed matches no digest
    }
}

void VrelLinkFileReceiver::startWriteback()
{
    // Only starts the disk writes; the flush in finish() is what makes them
    // durable and reports their errors.
    ::sync_file_range(m_fd, m_writebackFrom, m_count - m_writebackFrom, SYNC_FILE_RANGE_WRITE);
    m_writebackFrom = m_count;
    // The last run is read back by finish(), after the flush.
    if (m_count < m_offer.bytes)
        readBackInBackground(m_count);
}

void VrelLinkFileReceiver::readBackInBackground(qint64 to)
{
    // The task holds its own reference, so the state and its descriptor survive even if the
    // receiver is destroyed first.
    const std::shared_ptr<ReadBack> state = m_readBack;
    {
        std::lock_guard locked(state->lock);
        // Counted before posting, so waitForReadBack() cannot see zero while this run is still
        // pending.
        ++state->queued;
    }
    m_readBackQueue.post([state, to, cancellation = m_cancellation]() {
        // Only this queue (or finish(), once it is idle) touches the hasher,
        // the block and `through`'s growth.
        qint64 at = 0;
        bool failedBefore = false;
        {
            std::lock_guard locked(state->lock);
            // Each task resumes where the previous one stopped, so the runs are hashed
            // contiguously from byte 0.
            at = state->through;
            // After a failure later tasks do no reading but still decrement `queued`, so the
            // waiter is always released.
            failedBefore = state->error != 0 || state->endedEarly;
        }
        int error = 0;
        bool endedEarly = false;
        // Waits until the run's disk writes are done: what is read back is
        // what the disk was handed, not data still on its way.
        if (!failedBefore && at < to
            && ::sync_file_range(state->fd, at, to - at,
                                 SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER)
                != 0)
            error = errno;
        try {
            if (state->block.isEmpty())
                state->block.resize(kReadBackBlockBytes);
            // A cancel just stops reading without recording an error; finish() checks cancellation
            // itself after waiting.
            while (!failedBefore && error == 0 && at < to && !cancellation->isCancelled()) {
                const ssize_t got = ::pread(state->fd, state->block.data(),
                                            size_t(std::min<qint64>(state->block.size(), to - at)), off_t(at));
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0) {
                    error = errno;
                    break;
                }
                // End of file before `to` means the file is shorter than what was written,
                // reported later as an integrity failure.
                if (got == 0) {
                    endedEarly = true;
                    break;
                }
                state->hasher.update(state->block.constData(), got);
                at += got;
                // Published per block, so readBackCount() shows progress while the run is read.
                std::lock_guard locked(state->lock);
                state->through = at;
            }
        } catch (...) {
            endedEarly = true;
        }
        std::lock_guard locked(state->lock);
        // The first error is kept; later ones do not overwrite it.
        state->error = state->error != 0 ? state->error : error;
        state->endedEarly = state->endedEarly || endedEarly;
        --state->queued;
        state->changed.notify_all();
    });
}

// Waits for the runs queued for read-back; throws what went wrong there.
void VrelLinkFileReceiver::waitForReadBack()
{
    const std::shared_ptr<ReadBack> state = m_readBack;
    std::unique_lock locked(state->lock);
    state->changed.wait(locked, [&] { return state->queued == 0; });
    if (state->error != 0)
        throwErrno(FileOperation::read, m_videoPath, state->error);
    if (state->endedEarly)
        throw VrelLinkFileError(Kind::integrity);
}

VrelLinkReceivedFile VrelLinkFileReceiver::finish()
{
    std::lock_guard lock(m_lock);
    if (m_cancellation->isCancelled())
        throw VrelLinkFileError(Kind::cancelled);
    if (m_fd < 0 || m_count != m_offer.bytes)
        throw VrelLinkFileError(Kind::integrity);
    // The streamed digest is checked first, before waiting for the slower read-back.
    if (streamDigest() != m_digest)
        throw VrelLinkFileError(Kind::integrity);
    waitForReadBack();
    if (m_cancellation->isCancelled())
        throw VrelLinkFileError(Kind::cancelled);
    // After this flush the remaining read-back reads what the disk holds.
    syncFile(m_fd, m_videoPath);

    // Read back what the disk holds, not what was handed to it: the runs
    // before the last were read while the stream went on, the rest is read
    // now, through to the end of the file.
    ReadBack& readBack = *m_readBack;
    if (readBack.block.isEmpty())
        readBack.block.resize(kReadBackBlockBytes);
    // The background tasks have all finished, so this thread may now take over the same hasher and
    // continue from `through`.
    qint64 total = readBack.through;
    for (;;) {
        // Reads to end of file rather than to m_count, so bytes appended by anyone else push the
        // total past m_count and are refused.
        const ssize_t got = ::pread(m_fd, readBack.block.data(), size_t(readBack.block.size()), off_t(total));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throwErrno(FileOperation::read, m_videoPath, errno);
        if (got == 0)
            break;
        if (m_cancellation->isCancelled())
            throw VrelLinkFileError(Kind::cancelled);
        total += got;
        if (total > m_count)
            throw VrelLinkFileError(Kind::integrity);
        readBack.hasher.update(readBack.block.constData(), got);
    }
    // The hasher covers the whole file from byte 0, as the background runs and this loop fed it in
    // order.
    if (total != m_count || QString::fromLatin1(readBack.hasher.finalize().toHex()) != m_digest
        || !unchangedSinceOurLastWrite())
        throw VrelLinkFileError(Kind::integrity);
    ::close(std::exchange(readBack.fd, -1));
    // Cleared before closing, so discard() never closes the descriptor a second time.
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0)
        throwErrno(FileOperation::write, m_videoPath, errno);

    // Bounded in time, so a hostile file cannot hold the link.
    try {
        probePlayableMovie(m_videoPath, probeDeadline);
    } catch (const MediaProbeError& error) {
        throw VrelLinkFileError(Kind::invalidVideo, error.message());
    }
    if (m_cancellation->isCancelled())
        throw VrelLinkFileError(Kind::cancelled);
    // Checked again after the probe, which may take up to probeDeadline.
    ensureSafeDirectory(m_root, false);
    ensureSafeDirectory(m_staging, false);
    if (regularFileSize(m_videoPath) != m_count)
        throw VrelLinkFileError(Kind::integrity);

    // Replaces the start time set in the constructor with the time the file was verified.
    m_receipt.receivedAt = Date::fromTimeIntervalSince1970(double(QDateTime::currentSecsSinceEpoch()));
    const QByteArray receipt = m_receipt.encodeReceiptFile();
    const QString receiptPath = m_staging + QStringLiteral("/receipt.json");
    if (FileSystemFaults::check(FileOperation::write, receiptPath) != 0)
        throw VrelLinkFileError(Kind::receiptFailure);
    const int receiptFd = ::open(QFile::encodeName(receiptPath).constData(), O_WRONLY | kExclusiveFileFlags, 0600);
    if (receiptFd < 0)
        throw VrelLinkFileError(Kind::receiptFailure);
    try {
        writeAll(receiptFd, receipt.constData(), receipt.size(), receiptPath);
        syncFile(receiptFd, receiptPath);
    } catch (...) {
        ::close(receiptFd);
        throw;
    }
    if (::close(receiptFd) != 0)
        throwErrno(FileOperation::write, receiptPath, errno);

    // Committing under the cancellation lock means a cancel either lands first, so nothing is
    // renamed and the destructor's discard() removes staging, or waits until the rename is done.
    m_cancellation->runUnlessCancelled([this]() { commit(); });
    return m_receipt;
}

void VrelLinkFileReceiver::commit()
{
    try {
        // Fails rather than overwriting if the destination already exists.
        renameNoReplace(m_staging, m_destination);
    } catch (const Error& error) {
        throw VrelLinkFileError(Kind::unsafeStorage, error.message());
    }
    // Set right after the rename so discard() no longer tries to remove a staging folder that has
    // moved.
    m_committed = true;
    if (m_ownerFd >= 0)
        ::close(m_ownerFd);
    m_ownerFd = -1;
    // Syncing the root directory makes the rename itself durable; the commit already happened, so
    // a failure to open it is ignored.
    const int rootFd = ::open(QFile::encodeName(m_root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rootFd >= 0) {
        ::fsync(rootFd);
        ::close(rootFd);
    }
}

void VrelLinkFileReceiver::discard()
{
    // Takes m_lock, so a discard from another thread waits for a running write or finish.
    std::lock_guard lock(m_lock);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_committed) {
        try {
            removeTree(m_staging);
        } catch (const Error&) {
        }
    }
    // Closing the owner record also releases its flock.
    if (m_ownerFd >= 0)
        ::close(m_ownerFd);
    m_ownerFd = -1;
}

} // namespace kavro
