#include "editor/KavroExportDestinationStore.h"

#include "account/KavroOwnedAutoEditBackend.h"
#include "base/Async.h"
#include "base/FileDigest.h"
#include "base/Files.h"
#include "base/Json.h"
#include "base/ProcessIdentity.h"
#include "editor/VideoExport.h"
#include "platform/AccountKey.h"
#include "platform/SettingsStore.h"
#include "platform/StandardFolders.h"
#include "projects/ProjectFiles.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QFuture>
#include <QtCore/QFutureWatcher>
#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QPromise>
#include <QtCore/QUuid>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace kavro {

namespace {

using Kind = KavroExportDestinationStore::DestinationError::Kind;
using DeliveryRecord = KavroExportDestinationStore::DeliveryRecord;

// The highest number tried in "<name>-<number>.<ext>".
constexpr int kLastAlternative = 10000;
// A record is a few hundred bytes; anything larger is not one of ours.
constexpr qint64 kMaximumRecordBytes = 64 * 1024;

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

// What a check of a user's folder found. Blocking, as long as the folder
// takes to answer `stat`: never on the window thread.
struct FolderStatus {
    bool isFolder = false;
    bool writable = false;
};

FolderStatus inspectFolder(const QString& path)
{
    if (FileSystemFaults::check(FileOperation::inspect, path) != 0)
        return {};
    const QByteArray encoded = QFile::encodeName(path);
    struct stat st {};
    if (::stat(encoded.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    return {true, ::access(encoded.constData(), W_OK | X_OK) == 0};
}

// The threads of this file (folder checks and the sweep), counted so that a
// test can wait until none runs.
struct OwnThreads {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;

    void begin()
    {
        const std::lock_guard lock(mutex);
        ++running;
    }
    void end()
    {
        const std::lock_guard lock(mutex);
        if (--running == 0)
            idle.notify_all();
    }
};

// Never destroyed: a thread stuck on a share that does not answer may
// outlive everything else in the process.
OwnThreads& ownThreads()
{
    static OwnThreads* const threads = new OwnThreads;
    return *threads;
}

// The folder checks running, one thread per folder: a folder that stopped
// answering holds one thread however often it is asked about again.
struct FolderChecks {
    std::mutex mutex;
    QHash<QString, QFuture<FolderStatus>> running;
};

FolderChecks& folderChecks()
{
    static FolderChecks* const checks = new FolderChecks;
    return *checks;
}

QFuture<FolderStatus> checkFolderInBackground(const QString& path)
{
    FolderChecks& checks = folderChecks();
    const std::lock_guard lock(checks.mutex);
    if (const auto running = checks.running.constFind(path); running != checks.running.constEnd())
        return *running;
    auto promise = std::make_shared<QPromise<FolderStatus>>();
    promise->start();
    QFuture<FolderStatus> future = promise->future();
    // In the list before the thread can take it out (it waits for this lock).
    checks.running.insert(path, future);
    ownThreads().begin();
    try {
        std::thread([promise, path] {
            const FolderStatus status = inspectFolder(path);
            {
                // A later question about the folder asks it again.
                const std::lock_guard lock(folderChecks().mutex);
                folderChecks().running.remove(path);
            }
            promise->addResult(status);
            promise->finish();
            ownThreads().end();
        }).detach();
    } catch (const std::system_error&) {
        // No thread now: the folder reads as unusable; choosing it again asks again.
        checks.running.remove(path);
        ownThreads().end();
        promise->addResult(FolderStatus{});
        promise->finish();
    }
    return future;
}

// Whether the process that wrote `record` is gone from this computer: ended,
// or of an earlier boot. Another computer's process may still be writing its
// copy, and nothing here can tell.
bool writerIsGone(const DeliveryRecord& record)
{
    const ProcessIdentity writer{record.machineID.value_or(QString()), record.bootID.value_or(QString()),
                                 record.processID, record.processStart};
    return writerState(writer) == WriterState::gone;
}

QString recordPath(const QString& recordsFolder, const QString& hiddenName)
{
    return recordsFolder + QLatin1Char('/') + hiddenName.mid(KavroExportDestinationStore::temporaryPrefix.size()) +
           QStringLiteral(".json");
}

// One hidden copy, open read-write and (where the file system has locks)
// locked for its whole life, with the record of it written before it was
// created. Every read and write of the copy goes through this descriptor.
class HeldCopy {
public:
    HeldCopy() = default;
    ~HeldCopy() { close(); }
    HeldCopy(const HeldCopy&) = delete;
    HeldCopy& operator=(const HeldCopy&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int descriptor() const { return m_fd; }
    const QString& path() const { return m_path; }

    // Records, then creates a new hidden copy in `folder` and takes its lock.
    // A failure is told as `uncopied` with the system's reason, without the
    // hidden name; a record that cannot be written as `unsaved`, for the
    // records folder's reason (a RecordsError).
    void create(const QString& folder, const QString& uncopied, const QString& unsaved)
    {
        const auto fail = [&uncopied](int error) {
            const QString reason = QString::fromLocal8Bit(std::strerror(error));
            throw Error(uncopied + QStringLiteral(": ") + reason + QLatin1Char('.'), QStringLiteral("POSIX"), reason);
        };
        close();
        const QString records = KavroExportDestinationStore::deliveryRecordsFolder();
        if (records.isEmpty())
            fail(ENOENT);
        DeliveryRecord record;
        record.folder = folder;
        record.name = KavroExportDestinationStore::temporaryPrefix +
                      QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        const ProcessIdentity self = thisProcess();
        record.processID = self.processID;
        record.processStart = self.processStart;
        if (!self.machineID.isEmpty())
            record.machineID = self.machineID;
        if (!self.bootID.isEmpty())
            record.bootID = self.bootID;
        const QString path = folder + QLatin1Char('/') + record.name;
        const QString noted = recordPath(records, record.name);
        // The record is on disk before the copy exists: a copy this process
        // leaves when it is killed is always found by its record.
        try {
            writeFileAtomically(noted, JsonWriter::encode(record));
        } catch (const FileError& error) {
            // Nothing in the user's folder is wrong: the sentence names the
            // folder to free or repair.
            const Error failure =
                fileFailure(unsaved + QStringLiteral(" because this computer\u2019s application-data folder \u201C") +
                                records + QStringLiteral("\u201D is full or cannot be written"),
                            error);
            throw KavroExportDestinationStore::RecordsError(
                failure.message() + QStringLiteral(" Free some space there or fix its permissions, then try again."),
                failure.domain(), failure.underlying());
        }
        const QByteArray encoded = QFile::encodeName(path);
        const int fd = ::open(encoded.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            const int error = errno;
            removeFileIgnoringFailure(noted);
            fail(error);
        }
        // A file system without locks still takes the copy; its record alone
        // then tells a leftover from a live copy.
        int lockError = FileSystemFaults::check(FileOperation::lock, path);
        if (lockError == 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0)
            lockError = errno;
        struct stat opened {};
        struct stat atPath {};
        // Nothing else takes a recorded name of a live process; a held lock
        // or another file at the name means something is badly wrong here.
        if (lockError == EWOULDBLOCK || ::fstat(fd, &opened) != 0 || ::lstat(encoded.constData(), &atPath) != 0 ||
            !sameFile(opened, atPath)) {
            ::close(fd);
            removeFileIgnoringFailure(noted);
            fail(lockError == EWOULDBLOCK ? EWOULDBLOCK : EEXIST);
        }
        m_fd = fd;
        m_path = path;
        m_record = noted;
    }

    // Removes the copy while it is still held, so the name is known to be
    // this file, then its record; failures are ignored (a leftover only
    // wastes space, and a record kept finds it later).
    void discard()
    {
        if (!isOpen())
            return;
        bool removed = true;
        try {
            removeFile(m_path);
        } catch (const FileError& error) {
            removed = error.kind() == FileError::Kind::notFound;
        }
        if (removed)
            removeFileIgnoringFailure(m_record);
        m_record.clear();
        close();
    }

    // The copy has its name, `named`: the lock goes, then the record.
    // Closing a copy on a share sends what the system still caches of it, a
    // step a test can hold.
    void finish(const QString& named)
    {
        FileSystemFaults::check(FileOperation::sync, named);
        const QString record = m_record;
        close();
        if (!record.isEmpty())
            removeFileIgnoringFailure(record);
    }

    // Gives the lock up; the record stays.
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_path.clear();
        m_record.clear();
    }

private:
    int m_fd = -1;
    QString m_path;
    QString m_record;
};

// What became of a recorded hidden copy.
enum class Leftover { removed, gone, kept };

// Removes the recorded hidden copy `name` in `folder`, whose process is
// gone. It is opened without following a link and relative to the open
// folder, locked without waiting where locks exist (a lock still held keeps
// it), and removed only while the name still names the file opened.
Leftover removeRecordedCopy(const QString& folder, const QString& name)
{
    const QString path = folder + QLatin1Char('/') + name;
    // The folder is where a share that stopped answering holds the sweep.
    if (FileSystemFaults::check(FileOperation::read, folder) != 0)
        return Leftover::kept;
    const int folderFD = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFD < 0)
        return errno == ENOENT ? Leftover::gone : Leftover::kept;
    const QByteArray entry = QFile::encodeName(name);
    Leftover outcome = Leftover::kept;
    struct stat st {};
    if (::fstatat(folderFD, entry.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        outcome = errno == ENOENT ? Leftover::gone : Leftover::kept;
    } else if (!S_ISREG(st.st_mode)) {
        // Not the copy that was recorded: it is not this install's to remove.
        outcome = Leftover::gone;
    } else if (FileSystemFaults::check(FileOperation::open, path) == 0) {
        // Read-write: an NFS client gives an exclusive lock only on a
        // descriptor open for writing.
        const int fd =
            ::openat(folderFD, entry.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT)
            outcome = Leftover::gone;
        if (fd >= 0) {
            struct stat opened {};
            struct stat atPath {};
            int lockError = FileSystemFaults::check(FileOperation::lock, path);
            if (lockError == 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0)
                lockError = errno;
            // Locked, or a file system without locks, where the record alone
            // says the copy is a leftover.
            if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && lockError != EWOULDBLOCK &&
                FileSystemFaults::check(FileOperation::remove, path) == 0 &&
                ::fstatat(folderFD, entry.constData(), &atPath, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(atPath, opened) &&
                ::unlinkat(folderFD, entry.constData(), 0) == 0)
                outcome = Leftover::removed;
            ::close(fd);
        }
    }
    ::close(folderFD);
    return outcome;
}

// What the destination sheet says after a failed delivery into a folder:
// choosing the folder again cannot help when this computer's own records
// folder is the trouble.
QString sheetSentence(const std::exception_ptr& failure)
{
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const KavroExportDestinationStore::RecordsError& error) {
        return error.message();
    } catch (const KavroExportDestinationStore::FolderStoppedAnswering& error) {
        // Choosing the folder again does not help a share that will answer again.
        return error.message();
    } catch (...) {
    }
    return KavroExportDestinationStore::folderFailedSentence();
}

// Where a delivery's copy took its name, told by the copy's thread as soon
// as it has: a copy given up after that (stuck in the folder's flush or the
// copy's close) has still saved the video.
struct NamedCopy {
    std::mutex mutex;
    QString path;

    QString named()
    {
        const std::lock_guard lock(mutex);
        return path;
    }
    // What copyExport calls, on the copy's thread; shares `copy` with it.
    static std::function<void(const QString&)> teller(const std::shared_ptr<NamedCopy>& copy)
    {
        return [copy](const QString& path) {
            const std::lock_guard lock(copy->mutex);
            copy->path = path;
        };
    }
};

// Whether a sweep runs, and whether one more turn was asked for meanwhile.
// Never destroyed, like ownThreads().
struct BackgroundSweeps {
    std::mutex mutex;
    bool running = false;
    bool again = false;
};

BackgroundSweeps& backgroundSweeps()
{
    static BackgroundSweeps* const sweeps = new BackgroundSweeps;
    return *sweeps;
}

void runBackgroundSweeps(BackgroundSweeps& sweeps)
{
    for (;;) {
        {
            const std::lock_guard lock(sweeps.mutex);
            if (!sweeps.again) {
                sweeps.running = false;
                break;
            }
            sweeps.again = false;
        }
        try {
            KavroExportDestinationStore::sweepRecordedDeliveries();
        } catch (...) {
            // A leftover only wastes space.
        }
    }
    ownThreads().end();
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

KavroExportDestinationStore::FolderStoppedAnswering::FolderStoppedAnswering(const QString& folder)
    : Error(sentence(folder), QStringLiteral("KavroVrel.ExportDestination"))
{
}

QString KavroExportDestinationStore::FolderStoppedAnswering::sentence(const QString& folder)
{
    return QStringLiteral("The folder \u201C") + folderName(folder) +
           QStringLiteral("\u201D stopped answering, so the video was not saved there. Your export stays in this "
                          "project: try again once the folder answers, or choose another folder.");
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
    m_answerTimer.setSingleShot(true);
    connect(&m_answerTimer, &QTimer::timeout, this, [this] { folderSlow(m_checkGeneration); });
}

// A check still running answers no one: its watcher goes with the store.
KavroExportDestinationStore::~KavroExportDestinationStore() = default;

void KavroExportDestinationStore::bind(const std::optional<QString>& accountID)
{
    if (accountID == m_accountID)
        return;
    m_accountID = accountID;
    m_destination.reset();
    m_folder.reset();
    m_error.reset();
    m_prefix.reset();
    stopFolderCheck();
    if (m_accountID) {
        const QString prefix = QStringLiteral("KavroVrel.export.") + accountKey(*m_accountID);
        m_prefix = prefix;
        if (const std::optional<QString> stored = m_settings.string(prefix + QStringLiteral(".destination")))
            m_destination = fromRawValue(*stored);
        if (const std::optional<QByteArray> stored = m_settings.data(prefix + QStringLiteral(".folder"))) {
            // A path does not go stale: it either still names a writable
            // folder or is dropped. Whether it does, its check tells.
            const QString path = QString::fromUtf8(*stored);
            if (path.isEmpty() || !QDir::isAbsolutePath(path))
                m_error = restoreAccessSentence();
            else
                startFolderCheck(QDir::cleanPath(path), false);
        }
    }
    emit changed();
}

void KavroExportDestinationStore::startFolderCheck(const QString& path, bool chosen)
{
    stopFolderCheck();
    const quint64 generation = m_checkGeneration;
    m_checkedFolder = path;
    m_folderCheck = FolderCheck::checking;
    m_checkIsChoice = chosen;
    // The watcher answers through the event loop; one left by a check given
    // up hears its answer and drops it, or goes with the store.
    auto* watcher = new QFutureWatcher<FolderStatus>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation, path, chosen] {
        const FolderStatus status = watcher->future().resultCount() > 0 ? watcher->result() : FolderStatus{};
        watcher->deleteLater();
        folderAnswered(generation, path, chosen, status.isFolder, status.writable);
    });
    watcher->setFuture(checkFolderInBackground(path));
    m_answerTimer.start(folderAnswerTime);
}

void KavroExportDestinationStore::stopFolderCheck()
{
    ++m_checkGeneration;
    m_answerTimer.stop();
    m_checkedFolder.reset();
    m_folderCheck = FolderCheck::none;
    m_checkIsChoice = false;
}

void KavroExportDestinationStore::folderAnswered(quint64 generation, const QString& path, bool chosen, bool isFolder,
                                                 bool writable)
{
    if (generation != m_checkGeneration)
        return;
    stopFolderCheck();
    if (!chosen) {
        if (isFolder && writable)
            m_folder = path;
        else
            m_error = restoreAccessSentence();
    } else if (!isFolder || !m_prefix) {
        m_error = DestinationError::sentence(Kind::chooseFolder);
    } else {
        m_settings.setData(*m_prefix + QStringLiteral(".folder"), path.toUtf8());
        m_folder = path;
        m_destination = Destination::files;
        m_settings.setString(*m_prefix + QStringLiteral(".destination"), rawValue(Destination::files));
        m_error.reset();
    }
    emit changed();
}

void KavroExportDestinationStore::folderSlow(quint64 generation)
{
    if (generation != m_checkGeneration || m_folderCheck != FolderCheck::checking)
        return;
    m_folderCheck = FolderCheck::notAnswering;
    emit changed();
}

QString KavroExportDestinationStore::summary() const
{
    if (!m_destination)
        return QStringLiteral("Choose Photos or Files");
    if (*m_destination == Destination::photos)
        return QStringLiteral("Photos");
    // The stored folder is still the choice while its check runs.
    const std::optional<QString> folder = m_folder ? m_folder : (m_checkIsChoice ? std::nullopt : m_checkedFolder);
    if (!folder)
        return QStringLiteral("Choose a Files folder");
    return QStringLiteral("Files · ") + QFileInfo(*folder).fileName();
}

bool KavroExportDestinationStore::isReady() const
{
    return m_destination == Destination::photos || (m_destination == Destination::files && m_folder);
}

void KavroExportDestinationStore::setDestination(Destination destination)
{
    if (!m_prefix)
        return;
    abandonFolderChoice();
    m_destination = destination;
    m_settings.setString(*m_prefix + QStringLiteral(".destination"), rawValue(destination));
    m_error.reset();
    emit changed();
}

void KavroExportDestinationStore::setFolder(const QString& folder)
{
    if (!m_prefix || folder.isEmpty() || !QDir::isAbsolutePath(folder))
        throw DestinationError(Kind::chooseFolder);
    startFolderCheck(QDir::cleanPath(folder), true);
    emit changed();
}

void KavroExportDestinationStore::abandonFolderChoice()
{
    if (!m_checkIsChoice)
        return;
    stopFolderCheck();
    emit changed();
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

QCoro::Task<QString> KavroExportDestinationStore::deliver(QString exportPath, std::optional<QString> callerAccountID,
                                                          CancellationToken cancellation)
{
    const QPointer<KavroExportDestinationStore> self(this);
    if (!serves(callerAccountID))
        throw DestinationError(Kind::accountChanged);
    if (!m_destination)
        throw DestinationError(Kind::chooseDestination);
    const Destination destination = *m_destination;
    const QString prefix = *m_prefix;
    const std::chrono::milliseconds stallLimit = m_stallLimit;

    // The export is the project's own file: hashed on a shared worker,
    // stopping on Cancel.
    QCoro::Task<QString> hashing =
        runOnWorker([exportPath, cancellation] { return fileSHA256(exportPath, cancellation).hex; });
    const QString hash = co_await hashing;
    cancellation.throwIfCancelled();
    if (!self || !self->serves(callerAccountID))
        throw DestinationError(Kind::accountChanged);
    const QString receiptKey = prefix + QStringLiteral(".receipt.") + QFileInfo(exportPath).fileName();

    if (destination == Destination::photos) {
        // The copy in the Videos folder, not the receipt, decides whether the
        // file is delivered again: a receipt outlives a file the user removed.
        const auto named = std::make_shared<NamedCopy>();
        bool unconfirmed = false;
        try {
            QCoro::Task<void> saving =
                VideoExport::saveToPhotos(exportPath, hash, cancellation, stallLimit, NamedCopy::teller(named));
            co_await saving;
        } catch (const FolderNotAnsweringError& error) {
            if (named->named().isEmpty())
                throw FolderStoppedAnswering(error.folder());
            unconfirmed = true;
        } catch (const CancellationError&) {
            if (named->named().isEmpty())
                throw;
            unconfirmed = true;
        }
        if (!self || !self->serves(callerAccountID))
            throw DestinationError(Kind::accountChanged);
        self->m_settings.setString(receiptKey + QStringLiteral(".photos"), hash);
        if (self->m_error)
            self->publishError(std::nullopt);
        if (unconfirmed)
            co_return savedUnconfirmedSentence(QFileInfo(named->named()).absolutePath());
        // "Photos" is the Videos folder here: the sentence names where the file is.
        co_return QStringLiteral("Saved to Videos");
    }

    if (!m_folder)
        throw DestinationError(Kind::chooseFolder);
    const QString folder = *m_folder;
    const auto named = std::make_shared<NamedCopy>();
    // Never on a shared worker: a share that stops answering mid-copy would
    // hold it for good.
    const auto job = [exportPath, folder, hash, tell = NamedCopy::teller(named)] {
        return copyExport(exportPath, folder, hash, tell);
    };
    QCoro::Task<QString> copying = runInUserFolder(folder, job, cancellation, stallLimit);
    std::exception_ptr failure;
    QString delivered;
    bool cancelled = false;
    try {
        delivered = co_await copying;
    } catch (const FolderNotAnsweringError& error) {
        failure = std::make_exception_ptr(FolderStoppedAnswering(error.folder()));
    } catch (const CancellationError&) {
        failure = std::current_exception();
        cancelled = true;
    } catch (...) {
        failure = std::current_exception();
    }
    bool unconfirmed = false;
    if (const QString path = named->named(); failure && !path.isEmpty()) {
        delivered = path;
        failure = nullptr;
        cancelled = false;
        unconfirmed = true;
    }
    const bool stillServed = self && self->serves(callerAccountID);
    if (failure || !stillServed) {
        // Only the account that asked hears about its folder; a Cancel is no
        // failure of the folder.
        if (stillServed && !cancelled)
            self->publishError(sheetSentence(failure));
        if (failure)
            std::rethrow_exception(failure);
        throw DestinationError(Kind::accountChanged);
    }
    // The folder took the video: what the sheet said of an earlier try is past.
    if (self->m_error)
        self->publishError(std::nullopt);
    const QString deliveredFolder = QFileInfo(delivered).absolutePath();
    if (unconfirmed)
        co_return savedUnconfirmedSentence(deliveredFolder);
    co_return QStringLiteral("Saved to ") + QFileInfo(deliveredFolder).fileName();
}

QString KavroExportDestinationStore::savedUnconfirmedSentence(const QString& folder)
{
    const QString name = folderName(folder);
    return QStringLiteral("Saved to ") + name + QStringLiteral(", but the folder \u201C") + name +
           QStringLiteral("\u201D stopped answering before it confirmed the video is stored. Check the video there "
                          "once the folder answers again.");
}

QString KavroExportDestinationStore::folderName(const QString& folder)
{
    const QString name = QFileInfo(QDir::cleanPath(folder)).fileName();
    return name.isEmpty() ? QDir::cleanPath(folder) : name;
}

QString KavroExportDestinationStore::deliveryRecordsFolder()
{
    return standardPath(StandardFolder::applicationSupport, QStringLiteral("KavroVrel/Deliveries"));
}

KavroExportDestinationStore::DeliveryRecord KavroExportDestinationStore::DeliveryRecord::fromJson(const JsonReader& reader)
{
    DeliveryRecord record;
    record.folder = reader.read<QString>("folder");
    record.name = reader.read<QString>("name");
    record.processID = reader.read<qint64>("processID");
    record.processStart = reader.read<quint64>("processStart");
    record.machineID = reader.readOptional<QString>("machineID");
    record.bootID = reader.readOptional<QString>("bootID");
    return record;
}

void KavroExportDestinationStore::DeliveryRecord::toJson(JsonWriter& writer) const
{
    writer.write("bootID", bootID);
    writer.write("folder", folder);
    writer.write("machineID", machineID);
    writer.write("name", name);
    writer.write("processID", processID);
    writer.write("processStart", processStart);
}

QStringList KavroExportDestinationStore::sweepRecordedDeliveries(const std::optional<QString>& onlyFolder)
{
    QStringList removed;
    const QString records = deliveryRecordsFolder();
    if (records.isEmpty())
        return removed;
    // A record whose write was cut short never named a copy.
    removeStaleSaveTemporaries(records);
    QStringList names;
    if (DIR* dir = ::opendir(QFile::encodeName(records).constData())) {
        while (const dirent* entry = ::readdir(dir)) {
            const QString name = QFile::decodeName(entry->d_name);
            if (name.endsWith(QStringLiteral(".json")))
                names.append(name);
        }
        ::closedir(dir);
    }
    const std::optional<QString> folder =
        onlyFolder ? std::optional<QString>(QDir::cleanPath(*onlyFolder)) : std::nullopt;
    for (const QString& name : std::as_const(names)) {
        const QString path = records + QLatin1Char('/') + name;
        DeliveryRecord record;
        try {
            record = JsonReader::decode<DeliveryRecord>(readSmallFile(path, kMaximumRecordBytes));
        } catch (const DecodingError&) {
            // Records are written whole; one that cannot be read names nothing to find.
            removeFileIgnoringFailure(path);
            continue;
        } catch (const Error&) {
            continue;
        }
        // The record's name is its copy's UUID; anything else is not one of ours.
        if (!isTemporaryName(record.name) || recordPath(records, record.name) != path ||
            !QDir::isAbsolutePath(record.folder)) {
            removeFileIgnoringFailure(path);
            continue;
        }
        const QString recordFolder = QDir::cleanPath(record.folder);
        if ((folder && recordFolder != *folder) || !writerIsGone(record))
            continue;
        const Leftover outcome = removeRecordedCopy(recordFolder, record.name);
        if (outcome == Leftover::removed)
            removed.append(recordFolder + QLatin1Char('/') + record.name);
        if (outcome != Leftover::kept)
            removeFileIgnoringFailure(path);
    }
    return removed;
}

void KavroExportDestinationStore::sweepInBackground()
{
    BackgroundSweeps& sweeps = backgroundSweeps();
    const std::lock_guard lock(sweeps.mutex);
    sweeps.again = true;
    if (sweeps.running)
        return;
    ownThreads().begin();
    try {
        std::thread([&sweeps] { runBackgroundSweeps(sweeps); }).detach();
        sweeps.running = true;
    } catch (const std::system_error&) {
        // No thread now: the records wait for the next request or delivery.
        ownThreads().end();
    }
}

bool KavroExportDestinationStore::waitForBackgroundWork(std::chrono::milliseconds timeout)
{
    OwnThreads& threads = ownThreads();
    std::unique_lock lock(threads.mutex);
    return threads.idle.wait_for(lock, timeout, [&threads] { return threads.running == 0; });
}

QString KavroExportDestinationStore::copyExport(const QString& exportPath, const QString& folderIn, const QString& expectedHash,
                                                const std::function<void(const QString&)>& named)
{
    if (!inspectFolder(folderIn).isFolder)
        throw DestinationError(Kind::chooseFolder);
    const QString folder = QDir::cleanPath(QFileInfo(folderIn).absoluteFilePath());
    // What a killed delivery of this install left here goes before this one
    // adds its own.
    sweepRecordedDeliveries(folder);
    const QDir dir(folder);
    const QFileInfo exportFile(exportPath);
    QString candidate = dir.filePath(exportFile.fileName());
    int number = 2;
    const QString subject = namedForUser(QStringLiteral("The video"), exportPath);
    const QString where = QStringLiteral(" the folder \u201C") + folderName(folder) + QStringLiteral("\u201D");
    const QString uncopied = subject + QStringLiteral(" could not be copied into") + where;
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
                copy.create(folder, uncopied, subject + QStringLiteral(" could not be saved into") + where);
                copyFileDurablyInto(exportPath, copy.descriptor(), copy.path(), subject, uncopied);
                // Read back through the descriptor holding the lock: on a
                // share that locks mandatorily, no other descriptor may.
                QString copied;
                try {
                    copied = descriptorSHA256Hex(copy.descriptor(), copy.path());
                } catch (const FileError& error) {
                    throw fileFailure(subject + QStringLiteral(" could not be read back from") + where, error);
                }
                if (copied != expectedHash)
                    throw DestinationError(Kind::changedExport);
            }
            try {
                renameNoReplace(copy.path(), candidate, [&] {
                    if (named)
                        named(candidate);
                    // The folder's flush that follows is a step a test can hold.
                    FileSystemFaults::check(FileOperation::sync, folder);
                });
                copy.finish(candidate);
                return candidate;
            } catch (const FileError& error) {
                // A file appeared at the name since it was checked: it stays,
                // and the next name is tried. Any other failure names the
                // folder, never the hidden copy.
                if (error.kind() != FileError::Kind::alreadyExists)
                    throw fileFailure(uncopied, error);
            }
        }
    } catch (...) {
        copy.discard();
        throw;
    }
}

} // namespace kavro
