#include "base/Files.h"

#include "base/ProcessIdentity.h"

#include <QtCore/QFile>
#include <QtCore/QRandomGenerator>
#include <QtCore/QStringDecoder>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h> // renameat2, RENAME_NOREPLACE
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro {

namespace {

constexpr qsizetype maxNameBytes = NAME_MAX; // 255 on Linux

QString lastComponent(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = slash < 0 ? path : path.mid(slash + 1);
    return name.isEmpty() ? path : name;
}

QString operationPhrase(FileOperation operation, const QString& name)
{
    switch (operation) {
    case FileOperation::createFolder:
        return QStringLiteral("The folder “%1” could not be created").arg(name);
    case FileOperation::write:
    case FileOperation::sync:
        return QStringLiteral("The file “%1” could not be saved").arg(name);
    case FileOperation::rename:
        return QStringLiteral("“%1” could not be moved").arg(name);
    case FileOperation::remove:
        return QStringLiteral("“%1” could not be removed").arg(name);
    case FileOperation::read:
        return QStringLiteral("“%1” could not be read").arg(name);
    case FileOperation::open:
        return QStringLiteral("“%1” could not be opened").arg(name);
    case FileOperation::inspect:
        return QStringLiteral("“%1” could not be checked").arg(name);
    case FileOperation::lock:
        return QStringLiteral("“%1” could not be locked").arg(name);
    }
    return QStringLiteral("“%1” could not be used").arg(name);
}

QString systemMessage(int errorNumber)
{
    return QString::fromLocal8Bit(strerror(errorNumber));
}

QString errorMessage(FileError::Kind kind, FileOperation operation, const QString& path, int errorNumber, qint64 limit)
{
    const QString name = lastComponent(path);
    if (kind == FileError::Kind::unsafeName)
        return QStringLiteral("“%1” is not a valid file name.").arg(path);
    const QString phrase = operationPhrase(operation, name);
    switch (kind) {
    case FileError::Kind::failed:
        return QStringLiteral("%1: %2.").arg(phrase, systemMessage(errorNumber));
    case FileError::Kind::notFound:
        return QStringLiteral("%1 because it does not exist.").arg(phrase);
    case FileError::Kind::alreadyExists:
        return QStringLiteral("%1 because an item with that name already exists.").arg(phrase);
    case FileError::Kind::notRegularFile:
        return QStringLiteral("%1 because it is not a regular file.").arg(phrase);
    case FileError::Kind::symbolicLink:
        return QStringLiteral("%1 because it is a symbolic link.").arg(phrase);
    case FileError::Kind::tooLarge:
        return QStringLiteral("%1 because it is larger than %2 bytes.").arg(phrase).arg(limit);
    case FileError::Kind::unsafeName:
        break;
    }
    return phrase + QLatin1Char('.');
}

QString underlyingText(int errorNumber)
{
    if (errorNumber == 0)
        return {};
    return QStringLiteral("%1 (errno %2)").arg(systemMessage(errorNumber)).arg(errorNumber);
}

[[noreturn]] void fail(FileOperation operation, const QString& path, int errorNumber)
{
    FileError::Kind kind = FileError::Kind::failed;
    if (errorNumber == ENOENT)
        kind = FileError::Kind::notFound;
    throw FileError(kind, operation, path, errorNumber);
}

// Asks the installed test seam; throws the injected failure.
void consultFaults(FileOperation operation, const QString& path)
{
    if (const int injected = FileSystemFaults::check(operation, path))
        fail(operation, path, injected);
}

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

// Trailing slashes make the kernel follow a symbolic link in the last
// component; the helpers always mean the item itself.
QString withoutTrailingSlashes(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

QString parentOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    if (slash == 0)
        return QStringLiteral("/");
    return path.left(slash);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1)
        : m_fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes now, reporting the error (a write can surface at close).
    int close()
    {
        const int fd = release();
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
            return errno;
        return 0;
    }

private:
    int m_fd;
};

void syncFolder(const QString& folder)
{
    // Makes the rename durable. A file system that cannot sync folders is not
    // a reason to report a write that already took effect as failed.
    FileDescriptor fd(::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0)
        ::fsync(fd.get());
}

// Gives up on an atomic write: the temporary goes, the target stays as it was.
// The temporaries of writeFileAtomically that a write of this process is
// using right now, so that removing stale ones never takes a live one.
// Never destroyed: a write abandoned on a share that stopped answering may
// end on its own thread after the process has begun to exit.
std::mutex& liveTemporariesMutex()
{
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}

std::vector<QByteArray>& liveTemporaries()
{
    static std::vector<QByteArray>* const names = new std::vector<QByteArray>;
    return *names;
}

class LiveTemporary {
public:
    explicit LiveTemporary(QByteArray name)
        : m_name(std::move(name))
    {
        const std::lock_guard lock(liveTemporariesMutex());
        liveTemporaries().push_back(m_name);
    }
    ~LiveTemporary()
    {
        const std::lock_guard lock(liveTemporariesMutex());
        auto& names = liveTemporaries();
        const auto it = std::find(names.begin(), names.end(), m_name);
        if (it != names.end())
            names.erase(it);
    }
    LiveTemporary(const LiveTemporary&) = delete;
    LiveTemporary& operator=(const LiveTemporary&) = delete;

private:
    QByteArray m_name;
};

constexpr char kSaveTemporaryPrefix[] = ".kavro-save-";

// A save temporary is named after its writer, so that a sweep in a folder
// several computers share (a network home) can tell whose it is:
// ".kavro-save-<machine id>-<boot id>-<process id>-<start time>-<16 hex
// digits>", the ids empty where this computer has none.
QString saveTemporaryName()
{
    const ProcessIdentity writer = thisProcess();
    const quint64 random = QRandomGenerator::global()->generate64();
    return QLatin1String(kSaveTemporaryPrefix) + writer.machineID + QLatin1Char('-') + writer.bootID +
           QLatin1Char('-') + QString::number(writer.processID) + QLatin1Char('-') +
           QString::number(writer.processStart) + QLatin1Char('-') +
           QStringLiteral("%1").arg(random, 16, 16, QLatin1Char('0'));
}

// The writer a save temporary's name gives; nothing for a name of another
// form (those of builds that named no writer).
std::optional<ProcessIdentity> saveTemporaryWriter(const QByteArray& name)
{
    const QList<QByteArray> fields = name.mid(sizeof kSaveTemporaryPrefix - 1).split('-');
    if (fields.size() != 5 || fields.at(4).size() != 16)
        return std::nullopt;
    const auto isID = [](const QByteArray& field) {
        return field.isEmpty() ||
               (field.size() == 32 && std::all_of(field.begin(), field.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                }));
    };
    bool pidOK = false;
    bool startOK = false;
    ProcessIdentity writer;
    writer.processID = fields.at(2).toLongLong(&pidOK);
    writer.processStart = fields.at(3).toULongLong(&startOK);
    if (!isID(fields.at(0)) || !isID(fields.at(1)) || !pidOK || !startOK)
        return std::nullopt;
    writer.machineID = QString::fromLatin1(fields.at(0));
    writer.bootID = QString::fromLatin1(fields.at(1));
    return writer;
}

[[noreturn]] void discardTemporary(FileDescriptor& fd, const QByteArray& temporaryName, const QString& path, int errorNumber)
{
    fd.close();
    ::unlink(temporaryName.constData());
    fail(FileOperation::write, path, errorNumber);
}

} // namespace

FileError::FileError(Kind kind, FileOperation operation, QString path, int errorNumber, qint64 limit)
    : Error(errorMessage(kind, operation, path, errorNumber, limit),
            errorNumber != 0 ? QStringLiteral("POSIX") : QString(),
            underlyingText(errorNumber))
    , m_kind(kind)
    , m_operation(operation)
    , m_path(std::move(path))
    , m_errorNumber(errorNumber)
{
}

bool isSafePathComponent(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    if (name.contains(QLatin1Char('/')) || name.contains(QChar(0)))
        return false;
    // Unpaired surrogates would be replaced when encoding, so the name on disk
    // would not be the name that was checked.
    QStringEncoder toUtf8(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    const QByteArray bytes = toUtf8.encode(name);
    if (toUtf8.hasError())
        return false;
    return bytes.size() <= maxNameBytes;
}

void requireSafePathComponent(const QString& name)
{
    if (!isSafePathComponent(name))
        throw FileError(FileError::Kind::unsafeName, FileOperation::read, name);
}

void createFolder(const QString& pathIn)
{
    const QString path = withoutTrailingSlashes(pathIn);
    if (path.isEmpty())
        fail(FileOperation::createFolder, pathIn, ENOENT);
    consultFaults(FileOperation::createFolder, path);

    struct stat st {};
    if (::stat(encoded(path).constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return;
        fail(FileOperation::createFolder, path, ENOTDIR);
    }

    // Create from the outermost missing folder inwards.
    const QString parent = parentOf(path);
    if (parent != path && parent != QLatin1String("/") && parent != QLatin1String("."))
        createFolder(parent);
    if (::mkdir(encoded(path).constData(), 0777) != 0 && errno != EEXIST)
        fail(FileOperation::createFolder, path, errno);
    // EEXIST: made by someone else in the meantime; it must be a folder.
    if (::stat(encoded(path).constData(), &st) != 0)
        fail(FileOperation::createFolder, path, errno);
    if (!S_ISDIR(st.st_mode))
        fail(FileOperation::createFolder, path, ENOTDIR);
}

void writeFileAtomically(const QString& pathIn, const QByteArray& data)
{
    const QString path = withoutTrailingSlashes(pathIn);
    const QString folder = parentOf(path);
    createFolder(folder);

    // The temporary's name does not depend on the target's, so it never
    // exceeds the name length limit.
    const QString temporary = folder + QLatin1Char('/') + saveTemporaryName();
    const QByteArray temporaryName = encoded(temporary);
    const LiveTemporary live(temporaryName);

    FileDescriptor fd(::open(temporaryName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0)
        fail(FileOperation::write, path, errno);

    // Keep the permissions of the file being replaced.
    struct stat existing {};
    if (::lstat(encoded(path).constData(), &existing) == 0 && S_ISREG(existing.st_mode))
        ::fchmod(fd.get(), existing.st_mode & 07777);

    if (const int injected = FileSystemFaults::check(FileOperation::write, path))
        discardTemporary(fd, temporaryName, path, injected);

    const char* cursor = data.constData();
    qsizetype remaining = data.size();
    while (remaining > 0) {
        const ssize_t written = ::write(fd.get(), cursor, static_cast<size_t>(remaining));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            discardTemporary(fd, temporaryName, path, errno);
        }
        cursor += written;
        remaining -= written;
    }
    if (::fsync(fd.get()) != 0)
        discardTemporary(fd, temporaryName, path, errno);
    if (const int closeError = fd.close()) {
        ::unlink(temporaryName.constData());
        fail(FileOperation::write, path, closeError);
    }

    int renameError = FileSystemFaults::check(FileOperation::rename, path);
    if (renameError == 0 && ::rename(temporaryName.constData(), encoded(path).constData()) != 0)
        renameError = errno;
    if (renameError != 0) {
        ::unlink(temporaryName.constData());
        fail(FileOperation::write, path, renameError);
    }
    syncFolder(folder);
}

QStringList removeStaleSaveTemporaries(const QString& folderIn)
{
    const QString folder = withoutTrailingSlashes(folderIn);
    QStringList removed;
    DIR* dir = ::opendir(encoded(folder).constData());
    if (!dir)
        return removed;
    std::vector<QByteArray> candidates;
    while (const dirent* entry = ::readdir(dir)) {
        if (::strncmp(entry->d_name, kSaveTemporaryPrefix, sizeof kSaveTemporaryPrefix - 1) == 0)
            candidates.emplace_back(entry->d_name);
    }
    ::closedir(dir);

    for (const QByteArray& name : candidates) {
        const QString path = folder + QLatin1Char('/') + QFile::decodeName(name);
        const QByteArray full = encoded(path);
        struct stat st {};
        if (::lstat(full.constData(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (FileSystemFaults::check(FileOperation::remove, path) != 0)
            continue;
        // Another process's write still running here, or another computer's,
        // about which nothing here can tell, keeps its temporary.
        if (const std::optional<ProcessIdentity> writer = saveTemporaryWriter(name)) {
            const WriterState state = writerState(*writer);
            if (state == WriterState::running || state == WriterState::elsewhere)
                continue;
        }
        // Checked and removed under the lock: a write registers its temporary
        // before creating it, so a live one of this process is never taken.
        const std::lock_guard lock(liveTemporariesMutex());
        const auto& live = liveTemporaries();
        if (std::find(live.begin(), live.end(), full) != live.end())
            continue;
        if (::unlink(full.constData()) == 0)
            removed.append(path);
    }
    return removed;
}

void renameNoReplace(const QString& fromIn, const QString& toIn, const std::function<void()>& renamed)
{
    const QString from = withoutTrailingSlashes(fromIn);
    const QString to = withoutTrailingSlashes(toIn);
    consultFaults(FileOperation::rename, to);

    const QByteArray source = encoded(from);
    const QByteArray target = encoded(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0) {
        if (renamed)
            renamed();
        syncFolder(parentOf(to));
        return;
    }
    int error = errno;
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
        // A file system without the no-replace flag: a hard link is also refused
        // when the target exists. Folders cannot be moved this way.
        struct stat st {};
        if (::lstat(source.constData(), &st) != 0) {
            error = errno;
        } else if (S_ISDIR(st.st_mode)) {
            error = EOPNOTSUPP;
        } else if (::link(source.constData(), target.constData()) == 0) {
            ::unlink(source.constData());
            if (renamed)
                renamed();
            syncFolder(parentOf(to));
            return;
        } else {
            error = errno;
        }
    }
    if (error == EEXIST || error == ENOTEMPTY)
        throw FileError(FileError::Kind::alreadyExists, FileOperation::rename, to, error);
    if (error == ENOENT)
        throw FileError(FileError::Kind::notFound, FileOperation::rename, from, error);
    fail(FileOperation::rename, to, error);
}

QByteArray readSmallFile(const QString& pathIn, qint64 maxBytes)
{
    const QString path = withoutTrailingSlashes(pathIn);
    consultFaults(FileOperation::read, path);

    const QByteArray name = encoded(path);
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
    FileDescriptor fd(::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        const int error = errno;
        struct stat st {};
        if (error == ELOOP && ::lstat(name.constData(), &st) == 0 && S_ISLNK(st.st_mode))
            throw FileError(FileError::Kind::symbolicLink, FileOperation::read, path, error);
        if (error == ENXIO) // a socket
            throw FileError(FileError::Kind::notRegularFile, FileOperation::read, path, error);
        fail(FileOperation::read, path, error);
    }

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        fail(FileOperation::read, path, errno);
    if (!S_ISREG(st.st_mode))
        throw FileError(FileError::Kind::notRegularFile, FileOperation::read, path);
    // Keeps the arithmetic below clear of overflow for "no real limit" callers.
    maxBytes = std::min<qint64>(maxBytes, std::numeric_limits<qsizetype>::max() / 4);
    if (maxBytes < 0 || st.st_size > maxBytes)
        throw FileError(FileError::Kind::tooLarge, FileOperation::read, path, 0, std::max<qint64>(maxBytes, 0));

    // The file may grow while it is read: read one byte past the limit to notice.
    QByteArray data;
    data.resize(static_cast<qsizetype>(std::min<qint64>(st.st_size, maxBytes)) + 1);
    qsizetype filled = 0;
    for (;;) {
        if (filled == data.size()) {
            if (filled > maxBytes)
                throw FileError(FileError::Kind::tooLarge, FileOperation::read, path, 0, maxBytes);
            data.resize(static_cast<qsizetype>(std::min<qint64>(maxBytes + 1, data.size() * 2 + 1)));
        }
        const ssize_t got = ::read(fd.get(), data.data() + filled, static_cast<size_t>(data.size() - filled));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail(FileOperation::read, path, errno);
        }
        if (got == 0)
            break;
        filled += got;
    }
    if (filled > maxBytes)
        throw FileError(FileError::Kind::tooLarge, FileOperation::read, path, 0, maxBytes);
    data.truncate(filled);
    return data;
}

void removeFile(const QString& pathIn)
{
    const QString path = withoutTrailingSlashes(pathIn);
    consultFaults(FileOperation::remove, path);
    if (::unlink(encoded(path).constData()) != 0) {
        const int error = errno;
        if (error == EISDIR || error == EPERM) {
            struct stat st {};
            if (::lstat(encoded(path).constData(), &st) == 0 && S_ISDIR(st.st_mode))
                throw FileError(FileError::Kind::notRegularFile, FileOperation::remove, path, error);
        }
        fail(FileOperation::remove, path, error);
    }
}

namespace {

// Entry names of an open folder, sorted, without "." and "..". Takes
// ownership of nothing: `fd` stays open.
std::vector<std::string> folderEntries(int fd, const QString& folderPath, FileOperation operation)
{
    const int own = ::dup(fd);
    if (own < 0)
        fail(operation, folderPath, errno);
    DIR* dir = ::fdopendir(own);
    if (!dir) {
        const int error = errno;
        ::close(own);
        fail(operation, folderPath, error);
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            const int error = errno;
            ::closedir(dir);
            if (error != 0)
                fail(operation, folderPath, error);
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

QString childPath(const QString& folder, const std::string& name)
{
    return folder + QLatin1Char('/') + QFile::decodeName(QByteArray::fromStdString(name));
}

// Removes everything inside the open folder `fd`. Every item is reached
// relative to its parent's descriptor and opened with O_NOFOLLOW, so a link
// swapped in during the walk is removed, never followed.
void removeContents(int fd, const QString& folderPath)
{
    for (const std::string& name : folderEntries(fd, folderPath, FileOperation::remove)) {
        const QString itemPath = childPath(folderPath, name);
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            fail(FileOperation::remove, itemPath, errno);
        }
        if (S_ISDIR(st.st_mode)) {
            FileDescriptor child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.get() >= 0) {
                removeContents(child.get(), itemPath);
                child.close();
                consultFaults(FileOperation::remove, itemPath);
                if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                    fail(FileOperation::remove, itemPath, errno);
                continue;
            }
            if (errno == ENOENT)
                continue;
            if (errno != ENOTDIR && errno != ELOOP)
                fail(FileOperation::remove, itemPath, errno);
            // Replaced by a link or a file since the stat: remove that item.
        }
        consultFaults(FileOperation::remove, itemPath);
        if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT)
            fail(FileOperation::remove, itemPath, errno);
    }
}

void listContents(int fd, const QString& folderPath, QList<TreeItem>& items)
{
    for (const std::string& name : folderEntries(fd, folderPath, FileOperation::read)) {
        const QString itemPath = childPath(folderPath, name);
        consultFaults(FileOperation::read, itemPath);
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            fail(FileOperation::read, itemPath, errno);
        TreeItem::Type type = TreeItem::Type::other;
        if (S_ISREG(st.st_mode))
            type = TreeItem::Type::file;
        else if (S_ISDIR(st.st_mode))
            type = TreeItem::Type::folder;
        else if (S_ISLNK(st.st_mode))
            type = TreeItem::Type::symbolicLink;
        items.append(TreeItem{itemPath, type});
        if (type == TreeItem::Type::folder) {
            FileDescriptor child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.get() < 0)
                fail(FileOperation::read, itemPath, errno);
            listContents(child.get(), itemPath, items);
        }
    }
}

} // namespace

void removeTree(const QString& pathIn)
{
    const QString path = withoutTrailingSlashes(pathIn);
    if (path.isEmpty())
        fail(FileOperation::remove, pathIn, ENOENT);
    // No caller means to erase the whole file system; a path built from an
    // empty component must not do it.
    if (path == QLatin1String("/"))
        fail(FileOperation::remove, path, EPERM);
    const QByteArray name = encoded(path);

    struct stat st {};
    if (::lstat(name.constData(), &st) != 0) {
        if (errno == ENOENT)
            return;
        fail(FileOperation::remove, path, errno);
    }
    if (S_ISDIR(st.st_mode)) {
        FileDescriptor fd(::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() >= 0) {
            removeContents(fd.get(), path);
            fd.close();
            consultFaults(FileOperation::remove, path);
            if (::rmdir(name.constData()) != 0 && errno != ENOENT)
                fail(FileOperation::remove, path, errno);
            return;
        }
        if (errno == ENOENT)
            return;
        if (errno != ENOTDIR && errno != ELOOP)
            fail(FileOperation::remove, path, errno);
        // Replaced by a link or a file since the stat: remove that item.
    }
    consultFaults(FileOperation::remove, path);
    if (::unlink(name.constData()) != 0 && errno != ENOENT)
        fail(FileOperation::remove, path, errno);
}

QList<TreeItem> listTree(const QString& folderIn)
{
    const QString folder = withoutTrailingSlashes(folderIn);
    consultFaults(FileOperation::read, folder);
    FileDescriptor fd(::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        fail(FileOperation::read, folder, errno);
    QList<TreeItem> items;
    listContents(fd.get(), folder, items);
    return items;
}

// ---------------------------------------------------------------------------
// Test seam

struct FileSystemFaults::State {
    Decider decider;
    std::atomic<int> failures{0};
};

namespace {

// Never destroyed, as the temporaries' registry: an abandoned call into a
// user's folder consults the seam at each step, whenever it ends.
std::mutex& faultsMutex()
{
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}

} // namespace

std::shared_ptr<FileSystemFaults::State>& FileSystemFaults::installed()
{
    static std::shared_ptr<State>* const current = new std::shared_ptr<State>;
    return *current;
}

FileSystemFaults::FileSystemFaults(Decider decider)
    : m_state(std::make_shared<State>())
{
    m_state->decider = std::move(decider);
    std::lock_guard lock(faultsMutex());
    m_previous = installed();
    installed() = m_state;
}

FileSystemFaults::FileSystemFaults(FileOperation operation, const QString& pathSuffix, int errorNumber)
    : FileSystemFaults([operation, pathSuffix, errorNumber](FileOperation asked, const QString& path) {
        return asked == operation && path.endsWith(pathSuffix) ? errorNumber : 0;
    })
{
}

FileSystemFaults::~FileSystemFaults()
{
    std::lock_guard lock(faultsMutex());
    if (installed() == m_state)
        installed() = m_previous;
}

int FileSystemFaults::failures() const
{
    return m_state->failures.load();
}

int FileSystemFaults::check(FileOperation operation, const QString& path)
{
    std::shared_ptr<State> state;
    {
        std::lock_guard lock(faultsMutex());
        state = installed();
    }
    if (!state || !state->decider)
        return 0;
    const int error = state->decider(operation, path);
    if (error != 0)
        ++state->failures;
    return error;
}

bool sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool sameContentStamp(const struct stat& a, const struct stat& b)
{
    return a.st_size == b.st_size && sameTime(a.st_mtim, b.st_mtim) && sameTime(a.st_ctim, b.st_ctim);
}

} // namespace kavro
