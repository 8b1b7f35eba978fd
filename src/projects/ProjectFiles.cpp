#include "projects/ProjectFiles.h"

#include "base/Error.h"
#include "base/Files.h"
#include "base/Text.h"
#include "base/UserFolderCall.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro {

namespace {

// Larger than any index of real projects, small enough to read whole.
constexpr qint64 kMaximumIndexBytes = 256LL * 1024 * 1024;
constexpr qint64 kMaximumRecordBytes = 1024 * 1024;

[[noreturn]] void throwSystem(const QString& sentence, int error)
{
    throw Error(sentence, QStringLiteral("POSIX"), QString::fromLocal8Bit(std::strerror(error)));
}

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString systemSentence(const QString& what, int error)
{
    return what + QStringLiteral(": ") + systemReason(error) + QLatin1Char('.');
}

class Fd {
public:
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

} // namespace

bool pathExists(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

bool pathExistsNoFollow(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool isRegularFileNoFollow(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

qint64 fileSizeOrZero(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return static_cast<qint64>(st.st_size);
}

void createFolders(const QString& path)
{
    createFolder(path);
}

QByteArray readIndexFile(const QString& path)
{
    return readSmallFile(path, kMaximumIndexBytes);
}

QByteArray readRecordFile(const QString& path)
{
    return readSmallFile(path, kMaximumRecordBytes);
}

namespace {

// Opens `source` for a copy, a regular file, or throws the "could not be read" sentence.
Fd openCopySource(const QString& source, const QString& subject)
{
    const QString unreadable = subject + QStringLiteral(" could not be read");
    Fd in(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        const int error = errno;
        throwSystem(systemSentence(unreadable, error), error);
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = errno ? errno : EINVAL;
        throwSystem(systemSentence(unreadable, error), error);
    }
    return Fd(in.release());
}

// How much one call moves. A call into a share that stopped answering never
// returns; one that is only slow returns after each piece written and each
// flush, and that is the progress the watch over a call into a user's folder
// sees. So no piece or flush may take long at the slowest share kept: each is
// sized from the rate the steps before it moved at, to take about
// kStepSeconds, and never less than kSmallestStep, which at the slowest share
// kept (50 kB/s, a VPN share over a phone's weak hotspot) takes 1.3 s. A
// step grows at most twofold on the one before, so one fast step (a page
// cache taking a piece at once, a flush of what the system had already
// written back) never makes the next one long; a local disk still reaches
// the largest sizes within a few steps.
constexpr qint64 kSmallestStep = 64 << 10;
constexpr qint64 kLargestPiece = 8 << 20;
// What may be written before it is flushed, at most: the final flush (and
// each one before it) then waits for no more than one step's worth, even on
// a share that caches writes and sends them only when asked to flush.
constexpr qint64 kLargestFlush = 64LL << 20;
constexpr double kStepSeconds = 1.0;

// The size of the next step of one kind (a piece, or the bytes a flush
// carries), from how the last one went.
class StepSize {
public:
    explicit StepSize(qint64 largest)
        : m_largest(largest)
    {
    }
    qint64 bytes() const { return m_bytes; }
    // A step moved `bytes` in `took`.
    void moved(qint64 bytes, std::chrono::steady_clock::duration took)
    {
        if (bytes <= 0)
            return;
        const double seconds = std::max(std::chrono::duration<double>(took).count(), 1e-6);
        const double atThatRate = double(bytes) / seconds * kStepSeconds;
        const qint64 wanted = qint64(std::min(atThatRate, double(m_largest)));
        m_bytes = std::clamp(wanted, kSmallestStep, std::min(m_bytes * 2, m_largest));
    }

private:
    qint64 m_largest;
    qint64 m_bytes = kSmallestStep;
};

// Copies all of `in` (at `inPath`) into `out` (at `outPath`) and flushes
// `out` to storage; a failure is told as `uncopied` and the system's reason.
// Each piece read and written and each flush is a step a test can make fail
// or hold (`read` of `inPath`, `write` and `sync` of `outPath`), and notes
// progress for a watched call.
void copyAndFlush(int in, const QString& inPath, int out, const QString& outPath, const QString& uncopied)
{
    using SteadyClock = std::chrono::steady_clock;
    const auto fail = [&](int error) { throwSystem(systemSentence(uncopied, error), error); };
    const auto step = [&](FileOperation operation) {
        if (const int injected = FileSystemFaults::check(operation, operation == FileOperation::read ? inPath : outPath))
            fail(injected);
    };
    StepSize piece(kLargestPiece);
    StepSize flushing(kLargestFlush);
    qint64 unflushed = 0;
    const auto flush = [&](bool whole) {
        const auto started = SteadyClock::now();
        step(FileOperation::sync);
        if ((whole ? ::fsync(out) : ::fdatasync(out)) != 0)
            fail(errno);
        flushing.moved(unflushed, SteadyClock::now() - started);
        unflushed = 0;
        userfolder::noteProgress();
    };
    const auto wrote = [&](qint64 bytes) {
        userfolder::noteProgress();
        unflushed += bytes;
        if (unflushed >= flushing.bytes())
            flush(false);
    };
    // Never more than the next flush may carry.
    const auto nextPiece = [&] { return size_t(std::min(piece.bytes(), flushing.bytes() - unflushed)); };

    // The kernel copies without passing the bytes through this process (and
    // may share extents on file systems that can); plain reads and writes
    // remain for file systems that refuse it.
    bool kernelCopy = true;
    for (;;) {
        if (kernelCopy) {
            const auto started = SteadyClock::now();
            step(FileOperation::read);
            step(FileOperation::write);
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, nextPiece(), 0);
            if (n > 0) {
                piece.moved(n, SteadyClock::now() - started);
                wrote(n);
                continue;
            }
            if (n == 0)
                break;
            if (errno == EINTR)
                continue;
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
                kernelCopy = false;
                continue;
            }
            fail(errno);
        }
        QByteArray buffer(qsizetype(kLargestPiece), Qt::Uninitialized);
        for (;;) {
            const auto started = SteadyClock::now();
            step(FileOperation::read);
            const ssize_t n = ::read(in, buffer.data(), nextPiece());
            if (n == 0)
                break;
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                fail(errno);
            }
            userfolder::noteProgress();
            step(FileOperation::write);
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out, buffer.constData() + done, size_t(n - done));
                if (w < 0) {
                    if (errno == EINTR)
                        continue;
                    fail(errno);
                }
                done += w;
                if (done == n)
                    piece.moved(n, SteadyClock::now() - started);
                wrote(w);
            }
        }
        break;
    }
    flush(true);
}

} // namespace

void copyFileDurably(const QString& source, const QString& destination, const QString& subject)
{
    const QString uncopied = subject + QStringLiteral(" could not be copied into the project");
    if (const int injected = FileSystemFaults::check(FileOperation::write, destination))
        throwSystem(systemSentence(uncopied, injected), injected);
    const Fd in = openCopySource(source, subject);
    Fd out(::open(QFile::encodeName(destination).constData(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) {
        const int error = errno;
        throwSystem(systemSentence(uncopied, error), error);
    }
    copyAndFlush(in.get(), source, out.get(), destination, uncopied);
    if (::close(out.release()) != 0) {
        const int error = errno;
        throwSystem(systemSentence(uncopied, error), error);
    }
}

void copyFileDurablyInto(const QString& source, int destination, const QString& destinationPath, const QString& subject,
                         const QString& uncopied)
{
    if (const int injected = FileSystemFaults::check(FileOperation::write, destinationPath))
        throwSystem(systemSentence(uncopied, injected), injected);
    const Fd in = openCopySource(source, subject);
    copyAndFlush(in.get(), source, destination, destinationPath, uncopied);
}

QString namedForUser(const QString& noun, const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
        return noun;
    return noun + QStringLiteral(" \u201C") + name + QStringLiteral("\u201D");
}

Error fileFailure(const QString& what, const FileError& failure)
{
    QString reason;
    if (failure.errorNumber() != 0) {
        reason = systemReason(failure.errorNumber());
    } else {
        switch (failure.kind()) {
        case FileError::Kind::failed:
            break;
        case FileError::Kind::notFound:
            reason = QStringLiteral("a folder or file it needs does not exist");
            break;
        case FileError::Kind::alreadyExists:
            reason = QStringLiteral("an item with the same name is in the way");
            break;
        case FileError::Kind::notRegularFile:
            reason = QStringLiteral("an item that is not a file is in the way");
            break;
        case FileError::Kind::symbolicLink:
            reason = QStringLiteral("a symbolic link is in the way");
            break;
        case FileError::Kind::tooLarge:
            reason = QStringLiteral("a file is larger than expected");
            break;
        case FileError::Kind::unsafeName:
            reason = QStringLiteral("a name is not allowed");
            break;
        }
    }
    const QString sentence = reason.isEmpty() ? endingWithFullStop(what)
                                              : withoutFinalFullStop(what) + QStringLiteral(": ") + endingWithFullStop(reason);
    return Error(sentence, failure.domain(), failure.message());
}

QStringList collectJsonRecords(const QString& folder)
{
    QStringList records;
    struct stat top {};
    // A link in place of the folder is not walked: what it points at is not
    // this account's.
    if (::lstat(QFile::encodeName(folder).constData(), &top) != 0 || !S_ISDIR(top.st_mode))
        return records;

    for (const TreeItem& item : listTree(folder)) {
        if (item.type == TreeItem::Type::file && QFileInfo(item.path).suffix().toLower() == QLatin1String("json"))
            records.append(item.path);
    }
    return records;
}

void removeFileIgnoringFailure(const QString& path)
{
    try {
        removeFile(path);
    } catch (...) {
    }
}

QString uuidText(const QUuid& uuid)
{
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace kavro
