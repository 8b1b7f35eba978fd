#include "sony/SonyOriginalFileWriter.h"

#include "base/Files.h"
#include "sony/SonyCameraError.h"
#include "sony/SonyDescriptorRequest.h"

#include <QtCore/QFile>
#include <QtCore/QScopeGuard>
#include <QtCore/QStringList>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kavro {

namespace {

using Kind = SonyCameraError::Kind;

[[noreturn]] void fail(Kind kind)
{
    throw SonyCameraError(kind);
}

void closeDescriptor(int& fd) noexcept
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Turns O_DIRECT on or off for `fd`; false when the file system refuses it.
bool setDirectFlag(int fd, bool on) noexcept
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
}

// Writes all of `size` bytes at the file's offset.
void writeWhole(int fd, const char* bytes, qsizetype size)
{
    for (qsizetype start = 0; start < size;) {
        const ssize_t written = ::write(fd, bytes + start, size_t(size - start));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            fail(Kind::storageFailure);
        start += written;
    }
}

// The memory of a piece copied for a direct write.
constexpr qsizetype alignedBufferBytes = SonyOriginalFileWriter::largestPieceBytes;
static_assert(SonyOriginalFileWriter::rereadBlockBytes % SonyOriginalFileWriter::directBlockBytes == 0);

char* allocateAligned(qsizetype bytes)
{
    char* const memory = static_cast<char*>(std::aligned_alloc(size_t(SonyOriginalFileWriter::directBlockBytes), size_t(bytes)));
    if (!memory)
        throw std::bad_alloc();
    return memory;
}

const QByteArray stagingSuffix = QByteArrayLiteral(".staging");

bool isStagingName(const QByteArray& name)
{
    return name.size() > 1 + stagingSuffix.size() && name.startsWith('.') && name.endsWith(stagingSuffix);
}

// Removes one staging file when its writer is gone: the lock of a living
// writer (in this process or another) keeps it.
void removeIfAbandoned(int directoryFD, const QByteArray& name) noexcept
{
    int fd = ::openat(directoryFD, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat opened {};
    struct stat atPath {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink == 1 && opened.st_uid == ::geteuid()
        && ::flock(fd, LOCK_EX | LOCK_NB) == 0
        && ::fstatat(directoryFD, name.constData(), &atPath, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(atPath, opened))
        ::unlinkat(directoryFD, name.constData(), 0);
    ::close(fd);
}

} // namespace

QByteArray SonyOriginalFileWriter::pieceBuffer()
{
    // Room for the alignment too: the array counts its capacity from where
    // unaligned data would start.
    QArrayData* header = nullptr;
    void* const data = QArrayData::allocate(&header, 1, directBlockBytes, largestPieceBytes + directBlockBytes,
                                            QArrayData::KeepSize);
    if (!header || !data)
        throw std::bad_alloc();
    static_cast<char*>(data)[0] = '\0';
    return QByteArray(QByteArray::DataPointer(static_cast<QTypedArrayData<char>*>(header), static_cast<char*>(data), 0));
}

QString SonyOriginalFileWriter::stagingName(const QString& name)
{
    return QLatin1Char('.') + name + QString::fromLatin1(stagingSuffix);
}

void SonyOriginalFileWriter::removeAbandonedStaging(const QString& folder) noexcept
{
    int directoryFD = openVerifiedDirectory(QFile::encodeName(folder));
    if (directoryFD < 0)
        return;
    QList<QByteArray> candidates;
    const int listingFD = ::openat(directoryFD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* listing = listingFD >= 0 ? ::fdopendir(listingFD) : nullptr) {
        while (const dirent* entry = ::readdir(listing)) {
            const QByteArray name(entry->d_name);
            if (isStagingName(name))
                candidates.append(name);
        }
        ::closedir(listing);
    } else if (listingFD >= 0) {
        ::close(listingFD);
    }
    for (const QByteArray& name : std::as_const(candidates))
        removeIfAbandoned(directoryFD, name);
    ::close(directoryFD);
}

std::optional<SonyOriginalFileWriter::FileSystemSpace> SonyOriginalFileWriter::systemSpace(int directoryFD)
{
    struct statvfs statistics {};
    if (::fstatvfs(directoryFD, &statistics) != 0)
        return std::nullopt;
    return FileSystemSpace{quint64(statistics.f_bavail), quint64(statistics.f_frsize)};
}

int SonyOriginalFileWriter::openVerifiedDirectory(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The kernel's name of the open directory: every link on the way resolved.
    const QByteArray link = QByteArrayLiteral("/proc/self/fd/") + QByteArray::number(fd);
    char name[PATH_MAX + 1];
    const ssize_t length = ::readlink(link.constData(), name, sizeof name);
    if (length < 0 || length >= ssize_t(sizeof name) || QByteArray(name, qsizetype(length)) != path) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void SonyOriginalFileWriter::requireFreeSpace(int directoryFD, quint64 neededBytes) const
{
    const std::optional<FileSystemSpace> space = m_spaceReader(directoryFD);
    if (!space)
        fail(Kind::storageFailure);
    quint64 available = 0;
    if (__builtin_mul_overflow(space->availableBlocks, space->fragmentSize, &available) || available < neededBytes)
        fail(Kind::insufficientStorage);
}

SonyOriginalFileWriter::SonyOriginalFileWriter(const QString& destination, quint64 expectedBytes,
                                               SpaceReader spaceReader)
    : m_spaceReader(spaceReader ? std::move(spaceReader) : SpaceReader(&SonyOriginalFileWriter::systemSpace))
    , m_expectedBytes(expectedBytes)
{
    m_helper.setObjectName(QStringLiteral("vrel.sony.original-digest"));
    m_helper.setMaxThreadCount(1);
    // An absolute path whose text is the name the file system will see.
    if (!destination.startsWith(QLatin1Char('/')) || destination.contains(QChar(0))
        || QString::fromUtf8(destination.toUtf8()) != destination)
        fail(Kind::unsafeDestination);
    if (expectedBytes == 0 || expectedBytes > largestFileBytes)
        fail(Kind::unsafeDestination);

    const qsizetype slash = destination.lastIndexOf(QLatin1Char('/'));
    const QString name = destination.mid(slash + 1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.toUtf8().size() > largestNameBytes || name.contains(QLatin1Char('\\')) || containsControlCharacters(name)
        || !isSafePathComponent(name))
        fail(Kind::unsafeDestination);

    const QString directory = slash == 0 ? QStringLiteral("/") : destination.left(slash);
    for (const QString& piece : directory.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (piece == QLatin1String(".") || piece == QLatin1String(".."))
            fail(Kind::unsafeDestination);
    }

    // The directory must be named exactly as it resolves: no link anywhere on
    // the way, no doubled or trailing separator.
    const QByteArray directoryBytes = QFile::encodeName(directory);
    char* resolved = ::realpath(directoryBytes.constData(), nullptr);
    if (!resolved)
        fail(Kind::unsafeDestination);
    const QByteArray resolvedPath(resolved);
    std::free(resolved);
    if (resolvedPath != directoryBytes)
        fail(Kind::unsafeDestination);

    int directoryFD = openVerifiedDirectory(resolvedPath);
    if (directoryFD < 0)
        fail(Kind::unsafeDestination);
    auto closeDirectory = qScopeGuard([&directoryFD] { closeDescriptor(directoryFD); });

    requireFreeSpace(directoryFD, expectedBytes + creationReserveBytes);

    struct stat directoryStatus {};
    if (::fstat(directoryFD, &directoryStatus) != 0)
        fail(Kind::unsafeDestination);

    // The final name must be free now; the rename in `retain` checks again.
    const QByteArray finalBytes = QFile::encodeName(name);
    struct stat existing {};
    if (::fstatat(directoryFD, finalBytes.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        fail(Kind::unsafeDestination);

    const QByteArray nameBytes = QFile::encodeName(stagingName(name));
    int fileFD = -1;
    do {
        fileFD = ::openat(directoryFD, nameBytes.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fileFD < 0 && errno == EINTR);
    if (fileFD < 0)
        fail(Kind::unsafeDestination);

    struct stat fileStatus {};
    const bool statusRead = ::fstat(fileFD, &fileStatus) == 0;
    // The lock marks the staging file as alive for removeAbandonedStaging.
    if (!statusRead || !S_ISREG(fileStatus.st_mode) || fileStatus.st_nlink != 1
        || ::flock(fileFD, LOCK_EX | LOCK_NB) != 0) {
        ::close(fileFD);
        // Only the entry just created goes; when its identity is known, only
        // while the name still leads to it.
        struct stat atPath {};
        if (!statusRead
            || (::fstatat(directoryFD, nameBytes.constData(), &atPath, AT_SYMLINK_NOFOLLOW) == 0
                && sameFile(atPath, fileStatus)))
            ::unlinkat(directoryFD, nameBytes.constData(), 0);
        fail(Kind::unsafeDestination);
    }

    closeDirectory.dismiss();
    m_directoryFD = directoryFD;
    m_directoryPath = resolvedPath;
    m_directoryDevice = directoryStatus.st_dev;
    m_directoryInode = directoryStatus.st_ino;
    m_fileFD = fileFD;
    m_fileName = nameBytes;
    m_finalName = finalBytes;
    const QString folder = QFile::decodeName(resolvedPath == "/" ? resolvedPath : resolvedPath + '/');
    m_path = folder + name;
    m_stagingPath = folder + QFile::decodeName(nameBytes);
    m_device = fileStatus.st_dev;
    m_inode = fileStatus.st_ino;
    m_stamp = fileStatus;
    setDirect(true);
}

bool SonyOriginalFileWriter::setDirect(bool on) noexcept
{
    if (on == m_directOn)
        return true;
    if (on && !m_directAllowed)
        return false;
    if (!setDirectFlag(m_fileFD, on)) {
        m_directAllowed = false;
        return false;
    }
    m_directOn = on;
    return true;
}

char* SonyOriginalFileWriter::alignedBuffer()
{
    if (!m_alignedBuffer)
        m_alignedBuffer.reset(allocateAligned(alignedBufferBytes));
    return m_alignedBuffer.get();
}

// The read-back runs on two threads: one reads blocks from the disk into a
// few blocks of memory taking turns, the other hashes them in order, so the
// disk and the hash work at once. Only those threads touch `fd`, `direct`,
// the blocks and `hasher` while a block is in flight; `finish` only once
// everything handed over is done.
constexpr int readBackBlocks = 2;

struct SonyOriginalFileWriter::ReadBack {
    ~ReadBack()
    {
        if (fd >= 0)
            ::close(fd);
    }

    char* block(int turn) const { return blocks.get() + qsizetype(turn) * rereadBlockBytes; }

    // Reads up to one block at `at` into `into`, never more than `to - at`
    // bytes counted (a direct read is rounded up to whole blocks, the rest is
    // not counted); 0 at the end of the file, -1 on failure.
    qsizetype read(char* into, quint64 at, quint64 to)
    {
        for (;;) {
            qsizetype length = qsizetype(std::min<quint64>(quint64(rereadBlockBytes), to - at));
            // A direct read starts on a block boundary; after a piece that
            // ended off one, the rest goes through the cache.
            if (direct && at % quint64(directBlockBytes) != 0)
                setDirect(false);
            if (direct)
                length = (length + directBlockBytes - 1) / directBlockBytes * directBlockBytes;
            const ssize_t got = ::pread(fd, into, size_t(length), off_t(at));
            if (got < 0 && errno == EINTR)
                continue;
            // A direct read the file system refuses is taken again through
            // the cache.
            if (got < 0 && errno == EINVAL && direct) {
                setDirect(false);
                continue;
            }
            if (got < 0)
                return -1;
            return qsizetype(std::min<quint64>(quint64(got), to - at));
        }
    }

    void setDirect(bool on)
    {
        if (setDirectFlag(fd, on))
            direct = on;
    }

    // Nothing handed over is still being read or hashed.
    bool idle() const { return !reading && inFlight == 0 && (failed || readTo >= wanted); }

    std::mutex lock;
    std::condition_variable changed;
    quint64 wanted = 0;  // read back up to here: the writes before it have returned
    quint64 readTo = 0;  // read up to here, handed to the hash
    quint64 through = 0; // read back and hashed up to here
    std::deque<qsizetype> toHash; // sizes of the blocks read, in turn order
    int inFlight = 0;             // blocks read and not yet hashed
    int nextTurn = 0;             // the block the next read goes into
    bool reading = false;
    bool failed = false;
    bool stop = false;
    int fd = -1; // an open file of its own: its direct flag and offset are its own
    bool direct = false;
    std::unique_ptr<char, void (*)(void*)> blocks {allocateAligned(readBackBlocks * rereadBlockBytes), &std::free};
    Sha256Hasher hasher;
    std::thread reader;
    std::thread hashing;
};

SonyOriginalFileWriter::ReadBack& SonyOriginalFileWriter::readBack()
{
    if (m_readBack)
        return *m_readBack;
    auto state = std::make_unique<ReadBack>();
    // Opened anew through the descriptor (not duplicated), so that turning
    // direct transfers on or off for the writes leaves the reads alone.
    const QByteArray self = QByteArrayLiteral("/proc/self/fd/") + QByteArray::number(m_fileFD);
    for (const int direct : {O_DIRECT, 0}) {
        do {
            state->fd = ::open(self.constData(), O_RDONLY | O_CLOEXEC | direct);
        } while (state->fd < 0 && errno == EINTR);
        state->direct = direct != 0;
        if (state->fd >= 0 || errno != EINVAL)
            break;
    }
    struct stat opened {};
    if (state->fd < 0 || ::fstat(state->fd, &opened) != 0 || opened.st_dev != m_device || opened.st_ino != m_inode)
        fail(Kind::storageFailure);
    m_readBack = std::move(state);
    return *m_readBack;
}

quint64 SonyOriginalFileWriter::bytesReadBack() const
{
    if (!m_readBack)
        return 0;
    const std::lock_guard lock(m_readBack->lock);
    return m_readBack->through;
}

void SonyOriginalFileWriter::readBackLoop()
{
    ReadBack& state = *m_readBack;
    std::unique_lock lock(state.lock);
    for (;;) {
        state.changed.wait(lock, [&state] {
            return state.stop || (!state.failed && state.readTo < state.wanted && state.inFlight < readBackBlocks);
        });
        if (state.stop)
            return;
        const quint64 at = state.readTo;
        const quint64 to = state.wanted;
        const int turn = state.nextTurn;
        state.reading = true;
        lock.unlock();
        // What was written is there to read: a file that ends before it was
        // cut by someone else.
        const qsizetype got = FileSystemFaults::check(FileOperation::read, m_path) != 0
                                  ? -1
                                  : state.read(state.block(turn), at, to);
        lock.lock();
        state.reading = false;
        if (got > 0) {
            state.readTo = at + quint64(got);
            state.toHash.push_back(got);
            ++state.inFlight;
            state.nextTurn = (turn + 1) % readBackBlocks;
        } else {
            state.failed = true;
        }
        state.changed.notify_all();
    }
}

void SonyOriginalFileWriter::hashLoop()
{
    ReadBack& state = *m_readBack;
    std::unique_lock lock(state.lock);
    // Blocks are read and hashed in the same turn order.
    for (int turn = 0;; turn = (turn + 1) % readBackBlocks) {
        state.changed.wait(lock, [&state] { return state.stop || !state.toHash.empty(); });
        if (state.stop)
            return;
        const qsizetype size = state.toHash.front();
        state.toHash.pop_front();
        lock.unlock();
        // The block was just read on the reader thread.
        state.hasher.updateFromAnotherCore(state.block(turn), size);
        lock.lock();
        state.through += quint64(size);
        --state.inFlight;
        state.changed.notify_all();
    }
}

void SonyOriginalFileWriter::waitForReadBack(const CancellationToken& cancellation)
{
    ReadBack& state = readBack();
    std::unique_lock lock(state.lock);
    while (!state.changed.wait_for(lock, std::chrono::milliseconds(50), [&state] { return state.idle(); })) {
        lock.unlock();
        cancellation.throwIfCancelled();
        lock.lock();
    }
    if (state.failed)
        fail(Kind::storageFailure);
}

void SonyOriginalFileWriter::stopReadBack() noexcept
{
    if (!m_readBack || !m_readBack->reader.joinable())
        return;
    {
        const std::lock_guard lock(m_readBack->lock);
        m_readBack->stop = true;
    }
    m_readBack->changed.notify_all();
    m_readBack->reader.join();
    m_readBack->hashing.join();
}

void SonyOriginalFileWriter::requireOwnStamp() const
{
    struct stat now {};
    if (::fstat(m_fileFD, &now) != 0 || !sameFile(now, m_stamp) || !sameContentStamp(now, m_stamp))
        fail(Kind::storageFailure);
}

void SonyOriginalFileWriter::writePiece(const QByteArray& piece)
{
    qsizetype done = 0;
    // Whole blocks at a block boundary go past the page cache, from aligned
    // memory: the piece's own (see pieceBuffer), else a copy (which costs far
    // less than the page cache).
    const qsizetype blocks = piece.size() / directBlockBytes * directBlockBytes;
    if (blocks > 0 && m_count % quint64(directBlockBytes) == 0 && setDirect(true)) {
        const char* aligned = piece.constData();
        if (quintptr(aligned) % quintptr(directBlockBytes) != 0) {
            char* const copy = alignedBuffer();
            std::memcpy(copy, aligned, size_t(blocks));
            aligned = copy;
        }
        while (done < blocks) {
            const ssize_t written = ::write(m_fileFD, aligned + done, size_t(blocks - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0 && errno == EINVAL) {
                // The file system takes no direct writes of this shape: the
                // rest goes through the page cache, now and later.
                m_directAllowed = false;
                break;
            }
            if (written <= 0)
                fail(Kind::storageFailure);
            done += written;
            m_directBytes += quint64(written);
            if (done % directBlockBytes != 0)
                break; // cut short inside a block: the offset is no longer aligned
        }
    }
    if (done < piece.size()) {
        if (!setDirect(false))
            fail(Kind::storageFailure);
        writeWhole(m_fileFD, piece.constData() + done, piece.size() - done);
    }
}

void SonyOriginalFileWriter::alongside(const std::function<void()>& helperWork, const std::function<void()>& work)
{
    std::exception_ptr helperFailure;
    QFuture<void> helperDone = QtConcurrent::run(&m_helper, [&helperWork, &helperFailure] {
        try {
            helperWork();
        } catch (...) {
            helperFailure = std::current_exception();
        }
    });
    std::exception_ptr failure;
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    // Nothing either side uses may go before both are done.
    helperDone.waitForFinished();
    if (failure)
        std::rethrow_exception(failure);
    if (helperFailure)
        std::rethrow_exception(helperFailure);
}

SonyOriginalFileWriter::~SonyOriginalFileWriter()
{
    stopReadBack();
    if (!m_retained)
        removeOwnFile();
    closeDescriptor(m_fileFD);
    closeDescriptor(m_directoryFD);
}

void SonyOriginalFileWriter::append(const QByteArray& piece)
{
    if (m_writeFailed)
        fail(Kind::storageFailure);
    if (m_fileFD < 0 || m_retained || m_verifiedInfo || piece.isEmpty() || piece.size() > largestPieceBytes
        || m_expectedBytes - m_count < quint64(piece.size()))
        fail(Kind::invalidDataset);
    requireFreeSpace(m_directoryFD, quint64(piece.size()) + appendReserveBytes);
    if (FileSystemFaults::check(FileOperation::write, m_path) != 0)
        fail(Kind::storageFailure);
    // Someone else changed the file since our last write: a part already read
    // back may no longer hold what it did.
    requireOwnStamp();
    ReadBack& state = readBack();
    {
        const std::lock_guard lock(state.lock);
        if (state.failed)
            fail(Kind::storageFailure);
    }

    // The digest is taken on the helper thread while the bytes are written
    // here; the piece was received on another thread. A write that fails
    // part way leaves bytes in the file and in the digest that the count does
    // not hold, so the writer takes no more.
    try {
        alongside([this, &piece] { m_digest.updateFromAnotherCore(piece.constData(), piece.size()); },
                  [this, &piece] { writePiece(piece); });
        if (::fstat(m_fileFD, &m_stamp) != 0)
            fail(Kind::storageFailure);
    } catch (...) {
        m_writeFailed = true;
        throw;
    }
    m_count += quint64(piece.size());
    // The last piece is read back by `finish`, after the flush.
    if (m_count < m_expectedBytes) {
        {
            const std::lock_guard lock(state.lock);
            state.wanted = m_count;
        }
        state.changed.notify_all();
        if (!state.reader.joinable()) {
            state.reader = std::thread([this] { readBackLoop(); });
            state.hashing = std::thread([this] { hashLoop(); });
        }
    }
}

QString SonyOriginalFileWriter::finish(const CancellationToken& cancellation)
{
    if (m_writeFailed || m_fileFD < 0 || m_verifiedInfo || m_count != m_expectedBytes)
        fail(Kind::storageFailure);

    struct stat first {};
    if (::fstat(m_fileFD, &first) != 0 || !S_ISREG(first.st_mode) || first.st_dev != m_device
        || first.st_ino != m_inode || first.st_nlink != 1 || quint64(first.st_size) != m_count
        || !sameContentStamp(first, m_stamp))
        fail(Kind::storageFailure);

    // The pieces before the last were read back beside the writes; the
    // read-back thread is idle from here on, and the rest is read here.
    waitForReadBack(cancellation);
    ReadBack& state = *m_readBack;
    if (m_finishStarted) {
        // An earlier attempt stopped part way through the rest: its hash
        // holds an unknown part of it, so everything is read again.
        state.hasher = Sha256Hasher();
        state.through = 0;
        state.readTo = 0;
        state.wanted = 0;
    }
    m_finishStarted = true;

    int synced = 0;
    do {
        synced = ::fsync(m_fileFD);
    } while (synced != 0 && errno == EINTR);
    if (synced != 0)
        fail(Kind::storageFailure);

    // Read through to the end of the file, which must be where the count is.
    quint64 total = state.through;
    for (;;) {
        cancellation.throwIfCancelled();
        if (FileSystemFaults::check(FileOperation::read, m_path) != 0)
            fail(Kind::storageFailure);
        const qsizetype got = state.read(state.block(0), total, total + quint64(rereadBlockBytes));
        if (got < 0)
            fail(Kind::storageFailure);
        if (got == 0)
            break;
        total += quint64(got);
        if (total > m_count)
            fail(Kind::sourceChanged);
        state.hasher.update(state.block(0), got);
        const std::lock_guard lock(state.lock);
        state.through = total;
        state.readTo = total;
    }
    // Every byte is in once the count is complete, so the digest of the
    // writes is final and kept for a later attempt.
    if (!m_writtenDigest)
        m_writtenDigest = m_digest.finalize();
    if (total != m_count || state.hasher.finalize() != *m_writtenDigest)
        fail(Kind::storageFailure);

    // Nobody changed the file since our last write, nor while it was read:
    // the parts read back earlier still hold what they did.
    struct stat second {};
    if (::fstat(m_fileFD, &second) != 0 || second.st_nlink != 1 || quint64(second.st_size) != m_count
        || !sameFile(second, m_stamp) || !sameContentStamp(second, m_stamp))
        fail(Kind::storageFailure);

    struct stat atPath {};
    if (::fstatat(m_directoryFD, m_fileName.constData(), &atPath, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISREG(atPath.st_mode) || !sameFile(atPath, first))
        fail(Kind::storageFailure);

    verifyIdentity(second);
    m_verifiedInfo = second;
    return lowercaseHex(*m_writtenDigest);
}

void SonyOriginalFileWriter::retain(const CancellationToken& cancellation)
{
    cancellation.throwIfCancelled();
    if (!m_verifiedInfo || m_fileFD < 0)
        fail(Kind::storageFailure);
    verifyIdentity(*m_verifiedInfo);

    // The final name appears only now, and never over an existing entry.
    if (::renameat2(m_directoryFD, m_fileName.constData(), m_directoryFD, m_finalName.constData(), RENAME_NOREPLACE)
        != 0)
        fail(errno == EEXIST ? Kind::unsafeDestination : Kind::storageFailure);
    m_fileName = m_finalName;
    // The rename changes the change time; the rest must be as verified.
    struct stat renamed {};
    if (::fstat(m_fileFD, &renamed) != 0 || !sameFile(renamed, *m_verifiedInfo)
        || renamed.st_size != m_verifiedInfo->st_size || !sameTime(renamed.st_mtim, m_verifiedInfo->st_mtim))
        fail(Kind::storageFailure);
    verifyIdentity(renamed);
    closeDescriptor(m_fileFD);
    m_retained = true;
}

void SonyOriginalFileWriter::discard() noexcept
{
    if (m_retained)
        return;
    stopReadBack();
    removeOwnFile();
    closeDescriptor(m_fileFD);
}

void SonyOriginalFileWriter::removeOwnFile() noexcept
{
    // Device and inode prove identity only while the file is held open: once
    // closed, its inode number may already belong to a new file of the name.
    if (m_directoryFD < 0 || m_fileFD < 0)
        return;
    struct stat atPath {};
    if (::fstatat(m_directoryFD, m_fileName.constData(), &atPath, AT_SYMLINK_NOFOLLOW) == 0
        && atPath.st_dev == m_device && atPath.st_ino == m_inode)
        ::unlinkat(m_directoryFD, m_fileName.constData(), 0);
}

void SonyOriginalFileWriter::verifyIdentity(const struct stat& expected) const
{
    int reopened = openVerifiedDirectory(m_directoryPath);
    if (reopened < 0)
        fail(Kind::unsafeDestination);
    const auto closeReopened = qScopeGuard([&reopened] { closeDescriptor(reopened); });

    struct stat directoryStatus {};
    if (::fstat(reopened, &directoryStatus) != 0 || directoryStatus.st_dev != m_directoryDevice
        || directoryStatus.st_ino != m_directoryInode)
        fail(Kind::storageFailure);

    struct stat atPath {};
    struct stat atDescriptor {};
    if (::fstatat(reopened, m_fileName.constData(), &atPath, AT_SYMLINK_NOFOLLOW) != 0
        || ::fstat(m_fileFD, &atDescriptor) != 0)
        fail(Kind::storageFailure);
    if (!S_ISREG(atPath.st_mode) || atPath.st_dev != m_device || atPath.st_ino != m_inode || atPath.st_nlink != 1
        || !sameContentStamp(atPath, expected))
        fail(Kind::storageFailure);
    if (!sameFile(atDescriptor, atPath) || !sameContentStamp(atDescriptor, atPath) || atDescriptor.st_nlink != 1)
        fail(Kind::storageFailure);
}

} // namespace kavro
