/*
 * Keeps the folder of received originals for one account. Each receipt lives in a folder named by
 * its UUID and holds receipt.json and an original.* file, which receivedFiles checks against the
 * folder name, the account, the size and the digest format. Staging folders named
 * ".<uuid>.partial" are removed by removeStaleStaging once their owner.json can be locked and
 * every item in them is recognised. makeReceiver admits a receive only after creating the root and
 * checking free space, through freeSpaceOverride when a test sets it. The free helpers walk paths
 * with lstat, so a symbolic link at any step is refused.
 */
#include "link/VrelLinkFileStorage.h"

#include "link/VrelLinkFileReceiver.h"

#include "base/Crypto.h"
#include "base/Files.h"
#include "base/UuidText.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace kavro {

namespace {

using Kind = VrelLinkFileError::Kind;

// Every refusal of a path or file in this file ends here, as VrelLinkFileError with unsafeStorage.
[[noreturn]] void unsafe()
{
    throw VrelLinkFileError(Kind::unsafeStorage);
}

// Names in a folder, hidden ones included, in listing order; nothing on error.
std::optional<QStringList> listFolder(const QString& path)
{
    DIR* dir = ::opendir(QFile::encodeName(path).constData());
    if (!dir)
        return std::nullopt;
    QStringList names;
    while (struct dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        names.append(name);
    }
    ::closedir(dir);
    return names;
}

std::optional<qint64> systemFreeSpace(const QString& path)
{
    struct statvfs info {};
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        throw FileError(FileError::Kind::failed, FileOperation::read, path, errno);
    // Free bytes for an unprivileged writer: 1,000,000 available blocks of 4,096 bytes give
    // 4,096,000,000. A statvfs failure throws FileError out of makeReceiver.
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

} // namespace

// Null by default, so makeReceiver asks statvfs.
std::optional<qint64> (*VrelLinkFileStorage::freeSpaceOverride)(const QString&) = nullptr;

QString canonicalStorageURL(const QString& folder)
{
    QString path = QDir::cleanPath(folder);
    QStringList remembered;
    struct stat status {};
    // Climbs while the path does not exist, remembering the missing tail. With only /a existing
    // and /a a link to /x, "/a/b/c" remembers [b, c], resolves /a to /x and returns "/x/b/c". If
    // realpath fails, the folder is returned exactly as given.
    while (path != QLatin1String("/") && !path.isEmpty()
           && ::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        remembered.prepend(QFileInfo(path).fileName());
        path = QFileInfo(path).path();
    }
    char* resolved = ::realpath(QFile::encodeName(path).constData(), nullptr);
    if (!resolved)
        return folder;
    QString result = QFile::decodeName(resolved);
    std::free(resolved);
    for (const QString& component : remembered)
        result = (result == QLatin1String("/") ? result : result + QLatin1Char('/')) + component;
    return result;
}

void ensureSafeDirectory(const QString& path, bool create)
{
    if (!path.startsWith(QLatin1Char('/')))
        unsafe();
    // "/a/b/" splits into ["a", "b", ""]. The trailing empty part is skipped below. "/" alone
    // gives [""] at index 0, which is refused.
    const QStringList components = path.mid(1).split(QLatin1Char('/'));
    QString partial;
    for (qsizetype index = 0; index < components.size(); ++index) {
        const QString& component = components[index];
        // A trailing "/" leaves one empty last component, which names nothing.
        if (component.isEmpty() && index == components.size() - 1 && index > 0)
            break;
        // An empty middle part (from "//"), "." or ".." could name a different folder than it
        // seems, so it is refused.
        if (component.isEmpty() || component == QLatin1String(".") || component == QLatin1String(".."))
            unsafe();
        partial += QLatin1Char('/') + component;
        const QByteArray encoded = QFile::encodeName(partial);
        struct stat status {};
        // lstat does not follow a link, so a link at any step fails the S_ISDIR check below.
        if (::lstat(encoded.constData(), &status) != 0) {
            if (!create || errno != ENOENT)
                unsafe();
            if (FileSystemFaults::check(FileOperation::createFolder, partial) != 0)
                unsafe();
            // EEXIST is tolerated in case something else made the folder between lstat and mkdir.
            // The second lstat still requires it to be a real folder.
            if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST)
                unsafe();
            if (::lstat(encoded.constData(), &status) != 0)
                unsafe();
        }
        if (!S_ISDIR(status.st_mode))
            unsafe();
    }
}

QByteArray readSmallRegularFile(const QString& path, qint64 maxBytes)
{
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. fstat then rejects anything
    // that is not a regular file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        unsafe();
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 1 || status.st_size > maxBytes) {
        ::close(fd);
        unsafe();
    }
    QByteArray data(maxBytes, Qt::Uninitialized);
    qint64 total = 0;
    // Reads at most maxBytes even if the file grew after fstat. If it shrank, fewer bytes come
    // back.
    while (total < maxBytes) {
        const ssize_t got = ::read(fd, data.data() + total, size_t(maxBytes - total));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            throw FileError(FileError::Kind::failed, FileOperation::read, path, error);
        }
        if (got == 0)
            break;
        total += got;
    }
    ::close(fd);
    data.truncate(total);
    return data;
}

qint64 regularFileSize(const QString& path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        unsafe();
    return qint64(status.st_size);
}

QString originalFileName(const QString& fileName)
{
    const QString extension = QFileInfo(fileName).suffix().toLower();
    // The extension is compared in lowercase: "Clip.MP4" gives "original.mp4". Any other name,
    // including one with no extension, gives "original.mov".
    if (extension == QLatin1String("mp4") || extension == QLatin1String("m4v"))
        return QStringLiteral("original.") + extension;
    return QStringLiteral("original.mov");
}

QByteArray encodeStagingOwner(const QString& id)
{
    // Produces {"id":"<id>","kind":"kavro-original-staging-v1"}, the record removeStaleStaging
    // reads back. It requires both fields to be strings, the kind to match and the id to equal the
    // folder's UUID.
    return QByteArrayLiteral("{\"id\":\"") + id.toLatin1() + QByteArrayLiteral("\",\"kind\":\"") + kStagingOwnerKind
        + QByteArrayLiteral("\"}");
}

VrelLinkFileStorage::VrelLinkFileStorage(QString root, std::optional<QString> accountID)
    : m_root(std::move(root))
    , m_accountID(std::move(accountID))
{
}

qint64 VrelLinkFileStorage::headroom(qint64 bytes)
{
    // Below 5 GiB the room is 256 MiB, then 5 %, capped at 2 GiB. 5 % of 5 GiB is exactly 256 MiB
    // and 5 % of 40 GiB exactly 2 GiB, so the steps join without a jump. For 10 GiB the room is
    // 536,870,912.
    if (bytes < 5'368'709'120)
        return 268'435'456;
    if (bytes < 42'949'672'960)
        return bytes / 20;
    return 2'147'483'648;
}

QList<VrelLinkReceivedFile> VrelLinkFileStorage::receivedFiles() const
{
    // Clears abandoned staging first, so the listing and the disk are freed of leftovers before
    // receipts are read.
    removeStaleStaging();
    try {
        ensureSafeDirectory(m_root, false);
    } catch (const VrelLinkFileError&) {
        return {};
    }
    const std::optional<QStringList> names = listFolder(m_root);
    if (!names)
        return {};
    QList<VrelLinkReceivedFile> files;
    int examined = 0;
    for (const QString& name : *names) {
        // Staging folders start with a dot, so they are never read as receipts here.
        if (name.startsWith(QLatin1Char('.')))
            continue;
        // Counts every visible name, valid or not, so a root holding 10,000 stray entries ends the
        // listing early.
        if (++examined > 10'000)
            break;
        try {
            const std::optional<QUuid> folderID = parseUuidText(name);
            // Besides parsing as a UUID, the name must be exactly 36 characters long.
            if (!folderID || name.size() != 36)
                continue;
            const QString folder = m_root + QLatin1Char('/') + name;
            ensureSafeDirectory(folder, false);
            VrelLinkReceivedFile file = VrelLinkReceivedFile::decodeReceiptFile(
                readSmallRegularFile(folder + QStringLiteral("/receipt.json"), 16'384));
            // A receipt that disagrees with its folder, belongs to another account (nullopt
            // matches only nullopt) or has a name that sanitising would change is skipped. It is
            // not deleted.
            if (file.id != *folderID || file.accountID != m_accountID || !isUuidText(file.peerID)
                || file.bytes <= 0 || file.bytes > kMaximumOriginalBytes || !isLowercaseSHA256Hex(file.sha256)
                || sanitizedFileName(file.fileName) != file.fileName)
                continue;
            const QString original = folder + QLatin1Char('/') + originalFileName(file.fileName);
            // A missing original or a link makes regularFileSize throw, and the catch below skips
            // that folder.
            if (regularFileSize(original) != file.bytes)
                continue;
            file.url = original;
            files.append(std::move(file));
        } catch (const std::exception&) {
            continue;
        }
    }
    // Newest first. Receipts with equal times keep their listing order.
    std::stable_sort(files.begin(), files.end(), [](const VrelLinkReceivedFile& a, const VrelLinkReceivedFile& b) {
        return a.receivedAt > b.receivedAt;
    });
    return files;
}

std::shared_ptr<VrelLinkFileReceiver> VrelLinkFileStorage::makeReceiver(
    const VrelLinkFileOffer& offer, const QString& peerID, const QString& digest,
    std::shared_ptr<VrelLinkFileCancellation> cancellation) const
{
    if (cancellation->isCancelled())
        throw VrelLinkFileError(Kind::cancelled);
    ensureSafeDirectory(m_root, true);
    const std::optional<qint64> free = freeSpaceOverride ? freeSpaceOverride(m_root) : systemFreeSpace(m_root);
    // An override that returns nullopt counts as no free space. A 1 GiB offer needs at least 1 GiB
    // plus 256 MiB free.
    if (free.value_or(0) < offer.bytes + headroom(offer.bytes))
        throw VrelLinkFileError(Kind::insufficientSpace);
    return std::make_shared<VrelLinkFileReceiver>(m_root, offer, peerID, digest, std::move(cancellation), m_accountID);
}

void VrelLinkFileStorage::removeStaleStaging() const
{
    try {
        ensureSafeDirectory(m_root, false);
    } catch (const VrelLinkFileError&) {
        return;
    }
    const std::optional<QStringList> names = listFolder(m_root);
    if (!names)
        return;
    for (const QString& name : *names) {
        if (!name.startsWith(QLatin1Char('.')) || !name.endsWith(QLatin1String(".partial")))
            continue;
        // Drops the leading dot and the 8 characters of ".partial": a 45-character name yields its
        // 36-character id.
        const QString id = name.mid(1, name.size() - 1 - 8);
        if (!isUuidText(id))
            continue;
        const QString folder = m_root + QLatin1Char('/') + name;
        int ownerFd = -1;
        try {
            ensureSafeDirectory(folder, false);
            const QString ownerPath = folder + QStringLiteral("/owner.json");
            ownerFd = ::open(QFile::encodeName(ownerPath).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            // A non-blocking exclusive flock fails while another open description holds the lock,
            // and that folder is left alone.
            if (ownerFd < 0 || ::flock(ownerFd, LOCK_EX | LOCK_NB) != 0)
                throw VrelLinkFileError(Kind::unsafeStorage);
            // Parsing without exceptions yields a discarded value for malformed JSON, which then
            // fails is_object.
            const nlohmann::json owner = nlohmann::json::parse(readSmallRegularFile(ownerPath, 2'048).toStdString(),
                                                               nullptr, false);
            if (!owner.is_object() || !owner.contains("kind") || !owner.contains("id") || !owner["kind"].is_string()
                || !owner["id"].is_string() || owner["kind"].get<std::string>() != kStagingOwnerKind)
                throw VrelLinkFileError(Kind::unsafeStorage);
            const std::optional<QUuid> ownerID = parseUuidText(QString::fromStdString(owner["id"].get<std::string>()));
            if (!ownerID || ownerID != parseUuidText(id))
                throw VrelLinkFileError(Kind::unsafeStorage);
            const std::optional<QStringList> items = listFolder(folder);
            if (!items)
                throw VrelLinkFileError(Kind::unsafeStorage);
            static const QStringList allowed = {QStringLiteral("owner.json"), QStringLiteral("receipt.json"),
                                                QStringLiteral("original.mov"), QStringLiteral("original.mp4"),
                                                QStringLiteral("original.m4v")};
            // Any unknown item, a link or a non-regular file keeps the whole folder. Only the five
            // known names may be removed.
            for (const QString& item : *items) {
                if (!allowed.contains(item))
                    throw VrelLinkFileError(Kind::unsafeStorage);
                regularFileSize(folder + QLatin1Char('/') + item);
            }
            // A failed removal is ignored, and the folder is examined again on a later call. The
            // lock stays held until after removal.
            try {
                removeTree(folder);
            } catch (const Error&) {
            }
        } catch (const std::exception&) {
        }
        if (ownerFd >= 0)
            ::close(ownerFd);
    }
}

} // namespace kavro
