/*
 * Creates the temporary work folders of running transcriptions and removes leftover ones of the
 * same name pattern that no lease holds. create records a path in the mutex-guarded owned set
 * before the folder exists and hands back a Lease whose destructor removes the tree and then
 * releases the path. sweep skips every owned path, so a sweep running beside create never removes
 * a folder that is being made or used. Paths are keyed through folderKey so that both sides build
 * the same string for one parent.
 */
#include "transcription/TranscriptionWorkFolders.h"

#include "base/Files.h"
#include "base/UuidText.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUuid>

#include <sys/stat.h>

#include <cerrno>

namespace kavro {

namespace {

// One form of a folder's path for every way of naming it.
QString folderKey(const QString& path)
{
    // canonicalFilePath is empty for a path that does not exist, so the cleaned path stands in
    // then; a parent named through a link gives the same key as its target.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
}

} // namespace

TranscriptionWorkFolders::Lease::Lease(TranscriptionWorkFolders* owner, QString path)
    : m_owner(owner)
    , m_path(std::move(path))
{
}

TranscriptionWorkFolders::Lease::Lease(Lease&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr))
    , m_path(std::move(other.m_path))
{
}

TranscriptionWorkFolders::Lease::~Lease()
{
    if (!m_owner)
        return;
    try {
        removeTree(m_path);
    } catch (const Error&) {
        // Left for the sweep of a later run.
    }
    m_owner->release(m_path);
}

TranscriptionWorkFolders::Lease TranscriptionWorkFolders::create(const QString& parent, const QString& prefix)
{
    // The key of the parent is used here so that the string stored in m_owned equals the one sweep
    // later builds for this folder.
    const QString path = folderKey(parent) + u'/' + prefix + uuidUpperString(QUuid::createUuid());
    {
        // Owned before it exists, so a sweep never sees it unowned.
        QMutexLocker lock(&m_mutex);
        m_owned.insert(path);
    }
    Lease lease(this, path);
    if (const int fault = FileSystemFaults::check(FileOperation::createFolder, path))
        throw FileError(FileError::Kind::failed, FileOperation::createFolder, path, fault);
    // mkdir fails on an existing name, so a clashing UUID is reported as an error, never shared;
    // mode 0700 gives only the owner access.
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0) {
        const int error = errno;
        // The lease is disarmed and the path released directly, so its destructor never removes a
        // folder of that name that this call did not make.
        lease.m_owner = nullptr;
        release(path);
        throw FileError(error == ENOENT ? FileError::Kind::notFound : FileError::Kind::failed,
                        FileOperation::createFolder, path, error);
    }
    return lease;
}

QStringList TranscriptionWorkFolders::sweep(const QString& parent, const QString& prefix)
{
    const QString folder = folderKey(parent);
    const QStringList names
        = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    QStringList removed;
    for (const QString& name : names) {
        // 36 is the UUID's text length: with prefix "w-", only names of 38 characters whose tail
        // reads as a UUID qualify.
        if (!name.startsWith(prefix) || name.size() != prefix.size() + 36 || !isUuidText(name.mid(prefix.size())))
            continue;
        const QString path = folder + u'/' + name;
        struct stat status {};
        // lstat does not follow links, so a link named like a work folder is skipped rather than
        // removed.
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISDIR(status.st_mode) || owns(path))
            continue;
        try {
            removeTree(path);
            removed.append(path);
        } catch (const Error&) {
            // Never fails the work that swept; a later run tries again.
        }
    }
    return removed;
}

bool TranscriptionWorkFolders::owns(const QString& path) const
{
    QMutexLocker lock(&m_mutex);
    return m_owned.contains(path);
}

void TranscriptionWorkFolders::release(const QString& path)
{
    QMutexLocker lock(&m_mutex);
    m_owned.remove(path);
}

} // namespace kavro
