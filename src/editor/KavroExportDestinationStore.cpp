#include "editor/KavroExportDestinationStore.h"

#include "account/KavroOwnedAutoEditBackend.h"
#include "base/Async.h"
#include "base/FileDigest.h"
#include "base/Files.h"
#include "editor/VideoExport.h"
#include "platform/AccountKey.h"
#include "platform/SettingsStore.h"
#include "platform/StandardFolders.h"
#include "projects/ProjectFiles.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QUuid>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace kavro {

namespace {

using Kind = KavroExportDestinationStore::DestinationError::Kind;

// The highest number tried in "<name>-<number>.<ext>".
constexpr int kLastAlternative = 10000;

// The stored folder as a usable path: absolute, and still a folder this
// process can write into. Nothing otherwise.
std::optional<QString> resolveFolder(const QByteArray& stored)
{
    const QString path = QString::fromUtf8(stored);
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return std::nullopt;
    const QFileInfo info(path);
    if (!info.isDir() || ::access(QFile::encodeName(path).constData(), W_OK | X_OK) != 0)
        return std::nullopt;
    return QDir::cleanPath(path);
}

// "A.mp4" → "A-<n>.mp4"; a name without extension gets the number at its end.
QString alternativeName(const QFileInfo& exportFile, int number)
{
    const QString suffix = exportFile.suffix();
    const QString stem = suffix.isEmpty() ? exportFile.fileName() : exportFile.completeBaseName();
    QString name = stem + QLatin1Char('-') + QString::number(number);
    if (!suffix.isEmpty())
        name += QLatin1Char('.') + suffix;
    return name;
}

bool isRegularFile(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

bool existsAt(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Exactly the prefix and a UUID in the upper-case text deliveries write.
bool isTemporaryName(const QString& name)
{
    const QString& prefix = KavroExportDestinationStore::temporaryPrefix;
    if (!name.startsWith(prefix) || name.size() != prefix.size() + 36)
        return false;
    const QString text = name.mid(prefix.size());
    const QUuid uuid = QUuid::fromString(text);
    return !uuid.isNull() && uuid.toString(QUuid::WithoutBraces).toUpper() == text;
}

// Creating a hidden copy: a fresh name, created, locked and found still at
// its name, so a sweep (of any process) that looked between the creation
// and the lock cannot have taken it. A few attempts; a sweep takes a fresh
// name only in that short gap.
constexpr int kCopyNameAttempts = 8;

// One hidden copy, open and (where the file system has locks) locked for
// its whole life, so that a sweep of any process leaves it alone.
class HeldCopy {
public:
    HeldCopy() = default;
    ~HeldCopy() { close(); }
    HeldCopy(const HeldCopy&) = delete;
    HeldCopy& operator=(const HeldCopy&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int descriptor() const { return m_fd; }
    const QString& path() const { return m_path; }

    // Creates a new hidden copy in `folder` and takes its lock. A failure is
    // told as the copy's own (after `subject`), without the hidden name.
    void create(const QDir& folder, const QString& subject)
    {
        const auto fail = [&subject](int error) {
            const QString reason = QString::fromLocal8Bit(std::strerror(error));
            throw Error(subject + QStringLiteral(" could not be copied into the project: ") + reason + QLatin1Char('.'),
                        QStringLiteral("POSIX"), reason);
        };
        close();
        for (int attempt = 1;; ++attempt) {
            const QString path = folder.filePath(KavroExportDestinationStore::temporaryPrefix +
                                                 QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
            const QByteArray encoded = QFile::encodeName(path);
            const int fd = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0)
                fail(errno);
            // A file system without locks still takes the copy; its sweep
            // then cannot lock, and removes nothing.
            const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            const int lockError = locked ? 0 : errno;
            struct stat opened {};
            struct stat atPath {};
            if ((locked || lockError != EWOULDBLOCK) && ::fstat(fd, &opened) == 0 &&
                ::lstat(encoded.constData(), &atPath) == 0 && sameFile(opened, atPath)) {
                m_fd = fd;
                m_path = path;
                return;
            }
            // A sweep holds it or already removed it: that sweep removes it.
            ::close(fd);
            if (attempt == kCopyNameAttempts)
                fail(lockError ? lockError : ENOENT);
        }
    }

    // Removes the copy while it is still held, so the name is known to be
    // this file; failures are ignored (a leftover only wastes space).
    void discard()
    {
        if (!isOpen())
            return;
        try {
            removeFile(m_path);
        } catch (const FileError&) {
        }
        close();
    }

    // Gives the lock up once the copy has its name (or is gone).
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_path.clear();
    }

private:
    int m_fd = -1;
    QString m_path;
};

// Removes one hidden copy in the open folder `folderFD` when no process holds
// its lock. The file is opened without following a link and locked through
// that descriptor, and removed only while the name still names what was
// locked: a file that took the name meanwhile stays.
bool removeIfUnheld(int folderFD, const QByteArray& name, const QString& path)
{
    struct stat st {};
    if (::fstatat(folderFD, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    // Open for writing: an NFS client gives an exclusive lock only on such a
    // descriptor (its flock is a lock of the whole file for the server).
    const int fd = ::openat(folderFD, name.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool removed = false;
    struct stat opened {};
    struct stat atPath {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        FileSystemFaults::check(FileOperation::remove, path) == 0 &&
        ::fstatat(folderFD, name.constData(), &atPath, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(atPath, opened))
        removed = ::unlinkat(folderFD, name.constData(), 0) == 0;
    ::close(fd);
    return removed;
}

// The folders waiting for the sweep thread, and whether it runs. Never
// destroyed: a sweep stuck on a folder that does not answer may outlive
// everything else in the process.
struct BackgroundSweeps {
    std::mutex mutex;
    QStringList waiting;
    bool running = false;
};

BackgroundSweeps& backgroundSweeps()
{
    static BackgroundSweeps* const sweeps = new BackgroundSweeps;
    return *sweeps;
}

void runBackgroundSweeps(BackgroundSweeps& sweeps)
{
    for (;;) {
        QString folder;
        {
            const std::lock_guard lock(sweeps.mutex);
            if (sweeps.waiting.isEmpty()) {
                sweeps.running = false;
                return;
            }
            folder = sweeps.waiting.takeFirst();
        }
        try {
            KavroExportDestinationStore::removeStaleTemporaries(folder);
        } catch (...) {
            // A leftover only wastes space.
        }
    }
}

} // namespace

KavroExportDestinationStore::DestinationError::DestinationError(Kind kind, QString underlying)
    : Error(sentence(kind), QStringLiteral("KavroVrel.ExportDestination"), std::move(underlying))
    , m_kind(kind)
{
}

QString KavroExportDestinationStore::DestinationError::sentence(Kind kind)
{
    switch (kind) {
    case Kind::chooseDestination:
        return QStringLiteral("Choose Photos or Files before exporting.");
    case Kind::chooseFolder:
        return QStringLiteral("Choose a folder to save your finished videos.");
    case Kind::changedExport:
        return QStringLiteral("The exported file changed during saving. The local export is retained; try again.");
    case Kind::accountChanged:
        // The auto edit tells the same situation with the same sentence.
        return AutoEditAccountChangedError().message();
    }
    return {};
}

QString KavroExportDestinationStore::restoreAccessSentence()
{
    return QStringLiteral("Choose your Files folder again to restore access.");
}

QString KavroExportDestinationStore::folderFailedSentence()
{
    return QStringLiteral("Could not save in this folder. Choose the folder again, or switch to Photos. Your export is retained.");
}

QString KavroExportDestinationStore::rawValue(Destination destination)
{
    return destination == Destination::photos ? QStringLiteral("photos") : QStringLiteral("files");
}

std::optional<KavroExportDestinationStore::Destination> KavroExportDestinationStore::fromRawValue(const QString& text)
{
    if (text == QLatin1String("photos"))
        return Destination::photos;
    if (text == QLatin1String("files"))
        return Destination::files;
    return std::nullopt;
}

KavroExportDestinationStore::KavroExportDestinationStore(SettingsStore& settings, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
{
}

void KavroExportDestinationStore::bind(const std::optional<QString>& accountID)
{
    if (accountID == m_accountID)
        return;
    m_accountID = accountID;
    m_destination.reset();
    m_folder.reset();
    m_error.reset();
    m_prefix.reset();
    if (m_accountID) {
        const QString prefix = QStringLiteral("KavroVrel.export.") + accountKey(*m_accountID);
        m_prefix = prefix;
        if (const std::optional<QString> stored = m_settings.string(prefix + QStringLiteral(".destination")))
            m_destination = fromRawValue(*stored);
        if (const std::optional<QByteArray> stored = m_settings.data(prefix + QStringLiteral(".folder"))) {
            // A path does not go stale: it either still names a writable folder or is dropped.
            m_folder = resolveFolder(*stored);
            if (!m_folder)
                m_error = restoreAccessSentence();
        }
    }
    emit changed();
}

QString KavroExportDestinationStore::summary() const
{
    if (!m_destination)
        return QStringLiteral("Choose Photos or Files");
    if (*m_destination == Destination::photos)
        return QStringLiteral("Photos");
    if (!m_folder)
        return QStringLiteral("Choose a Files folder");
    return QStringLiteral("Files · ") + QFileInfo(*m_folder).fileName();
}

bool KavroExportDestinationStore::isReady() const
{
    return m_destination == Destination::photos || (m_destination == Destination::files && m_folder);
}

void KavroExportDestinationStore::setDestination(Destination destination)
{
    if (!m_prefix)
        return;
    m_destination = destination;
    m_settings.setString(*m_prefix + QStringLiteral(".destination"), rawValue(destination));
    m_error.reset();
    emit changed();
}

void KavroExportDestinationStore::setFolder(const QString& folder)
{
    if (!m_prefix || folder.isEmpty() || !QDir::isAbsolutePath(folder) || !QFileInfo(folder).isDir())
        throw DestinationError(Kind::chooseFolder);
    const QString path = QDir::cleanPath(folder);
    m_settings.setData(*m_prefix + QStringLiteral(".folder"), path.toUtf8());
    m_folder = path;
    setDestination(Destination::files);
}

bool KavroExportDestinationStore::serves(const std::optional<QString>& callerAccountID) const
{
    return m_prefix && m_accountID && callerAccountID && *m_accountID == *callerAccountID;
}

void KavroExportDestinationStore::setError(const std::optional<QString>& text)
{
    if (m_error == text)
        return;
    publishError(text);
}

void KavroExportDestinationStore::publishError(const std::optional<QString>& text)
{
    m_error = text;
    emit changed();
}

QCoro::Task<QString> KavroExportDestinationStore::deliver(QString exportPath, std::optional<QString> callerAccountID)
{
    const QPointer<KavroExportDestinationStore> self(this);
    if (!serves(callerAccountID))
        throw DestinationError(Kind::accountChanged);
    if (!m_destination)
        throw DestinationError(Kind::chooseDestination);
    const Destination destination = *m_destination;
    const QString prefix = *m_prefix;

    QCoro::Task<QString> hashing = fileSHA256HexOffMain(exportPath);
    const QString hash = co_await hashing;
    if (!self || !self->serves(callerAccountID))
        throw DestinationError(Kind::accountChanged);
    const QString receiptKey = prefix + QStringLiteral(".receipt.") + QFileInfo(exportPath).fileName();

    if (destination == Destination::photos) {
        // The copy in the Videos folder, not the receipt, decides whether the
        // file is delivered again: a receipt outlives a file the user removed.
        QCoro::Task<void> saving = VideoExport::saveToPhotos(exportPath, hash);
        co_await saving;
        if (!self || !self->serves(callerAccountID))
            throw DestinationError(Kind::accountChanged);
        self->m_settings.setString(receiptKey + QStringLiteral(".photos"), hash);
        // "Photos" is the Videos folder here: the sentence names where the file is.
        co_return QStringLiteral("Saved to Videos");
    }

    if (!m_folder)
        throw DestinationError(Kind::chooseFolder);
    const QString folder = *m_folder;
    const auto job = [exportPath, folder, hash] { return copyExport(exportPath, folder, hash); };
    QCoro::Task<QString> copying = runOnWorker(job);
    std::exception_ptr failure;
    QString delivered;
    try {
        delivered = co_await copying;
    } catch (...) {
        failure = std::current_exception();
    }
    const bool stillServed = self && self->serves(callerAccountID);
    if (failure || !stillServed) {
        // Only the account that asked hears about its folder.
        if (stillServed)
            self->publishError(folderFailedSentence());
        if (failure)
            std::rethrow_exception(failure);
        throw DestinationError(Kind::accountChanged);
    }
    co_return QStringLiteral("Saved to ") + QFileInfo(QFileInfo(delivered).absolutePath()).fileName();
}

QStringList KavroExportDestinationStore::removeStaleTemporaries(const QString& folderIn)
{
    QStringList removed;
    if (folderIn.isEmpty())
        return removed;
    const QString folder = QDir::cleanPath(QFileInfo(folderIn).absoluteFilePath());
    // The listing is where a share that stopped answering holds the caller.
    if (FileSystemFaults::check(FileOperation::read, folder) != 0)
        return removed;
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return removed;
    const QByteArray prefix = QFile::encodeName(temporaryPrefix);
    QList<QByteArray> candidates;
    while (const dirent* entry = ::readdir(dir)) {
        if (::strncmp(entry->d_name, prefix.constData(), size_t(prefix.size())) == 0 &&
            isTemporaryName(QFile::decodeName(entry->d_name)))
            candidates.append(QByteArray(entry->d_name));
    }
    // Each name is looked at and removed relative to the open folder, never
    // through a link.
    const int folderDescriptor = ::dirfd(dir);
    for (const QByteArray& name : std::as_const(candidates)) {
        const QString path = folder + QLatin1Char('/') + QFile::decodeName(name);
        if (removeIfUnheld(folderDescriptor, name, path))
            removed.append(path);
    }
    ::closedir(dir);
    return removed;
}

void KavroExportDestinationStore::sweepInBackground(const QStringList& folders)
{
    BackgroundSweeps& sweeps = backgroundSweeps();
    const std::lock_guard lock(sweeps.mutex);
    for (const QString& folder : folders) {
        if (!folder.isEmpty() && !sweeps.waiting.contains(folder))
            sweeps.waiting.append(folder);
    }
    if (sweeps.running || sweeps.waiting.isEmpty())
        return;
    try {
        std::thread([&sweeps] { runBackgroundSweeps(sweeps); }).detach();
        sweeps.running = true;
    } catch (const std::system_error&) {
        // No thread now: the folders wait for the next request or delivery.
    }
}

QStringList KavroExportDestinationStore::deliveryFolders() const
{
    QStringList folders;
    if (m_folder)
        folders.append(*m_folder);
    const QString videos = standardFolder(StandardFolder::videos);
    if (!videos.isEmpty() && !folders.contains(videos))
        folders.append(videos);
    return folders;
}

QString KavroExportDestinationStore::copyExport(const QString& exportPath, const QString& folder, const QString& expectedHash)
{
    if (!QFileInfo(folder).isDir())
        throw DestinationError(Kind::chooseFolder);
    // What a killed delivery left here goes before this one adds its own.
    removeStaleTemporaries(folder);
    const QDir dir(folder);
    const QFileInfo exportFile(exportPath);
    QString candidate = dir.filePath(exportFile.fileName());
    int number = 2;
    // Held from its creation until it has its name or is removed.
    HeldCopy copy;
    try {
        for (;;) {
            // Past every name that is taken; one holding this export already ends the delivery.
            while (existsAt(candidate)) {
                if (isRegularFile(candidate) && fileSHA256Hex(candidate) == expectedHash) {
                    copy.discard();
                    return candidate;
                }
                if (number > kLastAlternative)
                    throw FileError(FileError::Kind::alreadyExists, FileOperation::write, candidate, EEXIST);
                candidate = dir.filePath(alternativeName(exportFile, number++));
            }
            if (!copy.isOpen()) {
                const QString subject = namedForUser(QStringLiteral("The video"), exportPath);
                copy.create(dir, subject);
                copyFileDurablyInto(exportPath, copy.descriptor(), copy.path(), subject);
                if (fileSHA256Hex(copy.path()) != expectedHash)
                    throw DestinationError(Kind::changedExport);
            }
            try {
                renameNoReplace(copy.path(), candidate);
                copy.close();
                return candidate;
            } catch (const FileError& error) {
                // A file appeared at the name since it was checked: it stays,
                // and the next name is tried.
                if (error.kind() != FileError::Kind::alreadyExists)
                    throw;
            }
        }
    } catch (...) {
        copy.discard();
        throw;
    }
}

} // namespace kavro
