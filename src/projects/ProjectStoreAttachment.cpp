// Adoption of a verified original: the write-ahead record, the verified copy
// off the main thread and the commit into the index.

#include "projects/ProjectStore.h"

#include "base/Async.h"
#include "base/CancellationToken.h"
#include "base/Crypto.h"
#include "base/FileDigest.h"
#include "base/Files.h"
#include "base/Json.h"
#include "projects/ProjectFiles.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>

#include <utility>

namespace kavro {

namespace {

using Kind = ProjectStore::StoreError::Kind;

// Strips trailing separators with cleanPath, then adds exactly one, so "/Users/a/" and "/Users/a"
// both become "/Users/a/". The slash keeps the prefix test in make from matching a sibling such as
// "/Users/ab/x" against home "/Users/a".
QString homeWithSlash(const QString& homePath)
{
    QString home = QDir::cleanPath(homePath);
    if (!home.endsWith(QLatin1Char('/')))
        home.append(QLatin1Char('/'));
    return home;
}

QString destinationExtension(const QString& source)
{
    // Lowercases the source's suffix, so "clip.MP4" gives "mp4". The result becomes part of a file
    // name in the project folder.
    const QString suffix = QFileInfo(source).suffix().toLower();
    // An empty suffix, or one longer than 16 characters, falls back to "mov".
    if (suffix.isEmpty() || suffix.size() > 16)
        return QStringLiteral("mov");
    for (const QChar c : suffix) {
        const char16_t u = c.unicode();
        // Any character outside a–z and 0–9 also falls back to "mov", so "a.tar-gz" gives "mov".
        if (!((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')))
            return QStringLiteral("mov");
    }
    return suffix;
}

QByteArray encodeRecord(const ProjectStore::PendingOriginal& record)
{
    return JsonWriter::encode(record);
}

void saveRecord(const QString& path, const ProjectStore::PendingOriginal& record)
{
    try {
        // The record is written atomically. A FileError is rethrown as a fileFailure that carries
        // the user-facing sentence.
        writeFileAtomically(path, encodeRecord(record));
    } catch (const FileError& e) {
        throw fileFailure(QStringLiteral("The original could not be saved into the project"), e);
    }
}

ProjectStore::PendingOriginal decodeRecord(const QByteArray& data)
{
    return JsonReader::decode<ProjectStore::PendingOriginal>(data);
}

// Ends an attachment on every exit of the collection, thrown or returned.
class AttachmentScope {
public:
    AttachmentScope(std::function<void()> end)
        : m_end(std::move(end))
    {
    }
    // Runs the end callback once when the scope is destroyed. Copying is deleted so that a copy
    // cannot run the callback a second time.
    ~AttachmentScope() { m_end(); }
    AttachmentScope(const AttachmentScope&) = delete;
    AttachmentScope& operator=(const AttachmentScope&) = delete;

private:
    std::function<void()> m_end;
};

void checkCancellation(const CancellationToken& cancellation)
{
    cancellation.throwIfCancelled();
}

} // namespace

// ---- the pending record --------------------------------------------------------

ProjectStore::PendingOriginal ProjectStore::PendingOriginal::make(const QString& source, const QString& accountID,
                                                                  const QUuid& projectID, const QString& homePath,
                                                                  Date now)
{
    PendingOriginal record;
    // Splits the cleaned source into a home-relative part when it lies under home. With home
    // "/Users/a", "/Users/a/Movies/x.mov" is stored as "Movies/x.mov" with sourceRelativeToHome
    // true. resolvedSource rejoins it with whatever home is current at that time.
    const QString standardized = QDir::cleanPath(source);
    const QString home = homeWithSlash(homePath);
    if (standardized.startsWith(home)) {
        record.sourcePath = standardized.mid(home.size());
        record.sourceRelativeToHome = true;
    } else {
        record.sourcePath = standardized;
        record.sourceRelativeToHome = false;
    }
    record.accountID = accountID;
    record.projectID = projectID;
    record.createdAt = now;
    // Gives names such as "original.mov" or "original.mp4".
    record.destinationName = QStringLiteral("original.") + destinationExtension(standardized);
    return record;
}

void ProjectStore::PendingOriginal::validate(const QString& expectedAccountID, const QUuid& expectedProjectID) const
{
    // Every failed check throws invalidPendingRecording, so the checks after it never run.
    const auto refuse = [] { throw StoreError(Kind::invalidPendingRecording); };
    if (accountID != expectedAccountID || projectID != expectedProjectID)
        refuse();
    // The destination name must keep the "original." prefix and be a safe path component, because
    // collectOriginal joins it directly onto the project folder.
    if (!destinationName.startsWith(QLatin1String("original.")) || !isSafePathComponent(destinationName))
        refuse();
    if (sourcePath.isEmpty())
        refuse();
    if (sourceRelativeToHome) {
        if (sourcePath.startsWith(QLatin1Char('/')))
            refuse();
        // Empty parts are skipped, so "a//b" passes. Any ".." part, as in "Movies/../../x",
        // refuses the record, so a relative source cannot resolve to a path outside home.
        const QStringList components = sourcePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (components.contains(QStringLiteral("..")))
            refuse();
    } else if (!sourcePath.startsWith(QLatin1Char('/'))) {
        refuse();
    }
    // The expected hash, when present, must be SHA-256 hex in either letter case.
    if (expectedHash && !isSHA256Hex(*expectedHash, HexLetters::eitherCase))
        refuse();
    if (expectedBytes && *expectedBytes <= 0)
        refuse();
    // A record tied to a capture must carry both the hash and the byte count, which
    // attachCollectedOriginal always sets.
    if (captureID && (!expectedHash || !expectedBytes))
        refuse();
}

QString ProjectStore::PendingOriginal::resolvedSource(const QString& homePath) const
{
    if (sourceRelativeToHome)
        return homeWithSlash(homePath) + sourcePath;
    return sourcePath;
}

void ProjectStore::PendingOriginal::toJson(JsonWriter& json) const
{
    json.write("accountID", accountID);
    json.write("projectID", projectID);
    json.write("sourcePath", sourcePath);
    json.write("sourceRelativeToHome", sourceRelativeToHome);
    json.write("destinationName", destinationName);
    json.write("createdAt", createdAt);
    // The last three fields are optionals, which fromJson reads back with readOptional.
    json.write("expectedHash", expectedHash);
    json.write("captureID", captureID);
    json.write("expectedBytes", expectedBytes);
}

ProjectStore::PendingOriginal ProjectStore::PendingOriginal::fromJson(const JsonReader& json)
{
    PendingOriginal record;
    record.accountID = json.read<QString>("accountID");
    record.projectID = json.read<QUuid>("projectID");
    record.sourcePath = json.read<QString>("sourcePath");
    record.sourceRelativeToHome = json.read<bool>("sourceRelativeToHome");
    record.destinationName = json.read<QString>("destinationName");
    record.createdAt = json.read<Date>("createdAt");
    record.expectedHash = json.readOptional<QString>("expectedHash");
    record.captureID = json.readOptional<QUuid>("captureID");
    record.expectedBytes = json.readOptional<qint64>("expectedBytes");
    return record;
}

// ---- entry points ----------------------------------------------------------------

std::optional<ProjectStore::PendingOriginal> ProjectStore::readPendingRecord(const QString& path) const
{
    // A missing file gives nullopt. A file that exists but cannot be read or decoded throws. The
    // record is not validated here, so callers call validate themselves.
    if (!pathExists(path))
        return std::nullopt;
    return decodeRecord(readRecordFile(path));
}

QCoro::Task<void> ProjectStore::attachCollectedOriginal(KavroCollectedOriginal original, QUuid projectID,
                                                        CancellationToken cancellation)
{
    const qsizetype i = indexOf(projectID);
    std::optional<QUuid> activeCapture;
    if (i >= 0)
        activeCapture = m_projects[i].activeRecordingCaptureID;
    original.matches(m_accountID, projectID, activeCapture);

    // Refuses a missing project, a capture other than the project's active recording capture, and
    // a project that already has an original.
    if (i < 0 || m_projects[i].activeRecordingCaptureID != original.captureID || m_projects[i].originalFileName)
        throw StoreError(Kind::invalidPendingRecording);

    const QString recordPath = pendingRecordPath(projectID);
    std::optional<PendingOriginal> saved = readPendingRecord(recordPath);
    if (!saved) {
        // No record exists yet, so a new one is built with the capture, hash and byte count from
        // the collected original and written before collection starts.
        PendingOriginal record =
            PendingOriginal::make(original.sourceURL, original.accountID, projectID, m_homePath, now());
        record.captureID = original.captureID;
        record.expectedHash = original.sha256;
        record.expectedBytes = original.bytes;
        co_await collectOriginal(std::move(record), recordPath, true, std::move(cancellation));
        co_return;
    }

    saved->validate(original.accountID, projectID);
    // An existing record must describe the same capture, byte count and digest. A different one
    // belongs to another collection and is left alone.
    if (saved->captureID != original.captureID || saved->expectedHash != original.sha256
        || saved->expectedBytes != original.bytes)
        throw StoreError(Kind::pendingRecordingExists);

    // The same capture, bytes and digest are at hand from a new source while
    // the one the record names is gone (cleaned up, or moved by a restarted
    // camera side): point the record at the new source, or the original could
    // never be saved.
    const QString savedSource = saved->resolvedSource(m_homePath);
    const QString newSource = QDir::cleanPath(original.sourceURL);
    // The record is re-pointed only when the source it names is gone, the new source exists, and
    // the two differ. writeRecord is true so that the changed source is saved.
    if (!pathExists(savedSource) && pathExists(newSource) && QDir::cleanPath(savedSource) != newSource) {
        PendingOriginal moved = PendingOriginal::make(newSource, original.accountID, projectID, m_homePath, now());
        saved->sourcePath = moved.sourcePath;
        saved->sourceRelativeToHome = moved.sourceRelativeToHome;
        co_await collectOriginal(std::move(*saved), recordPath, true, std::move(cancellation));
        co_return;
    }
    // Otherwise the saved record is used as it stands and is not rewritten.
    co_await collectOriginal(std::move(*saved), recordPath, false, std::move(cancellation));
}

// Resumes solely from the record on disk. Without one there is nothing to retry, and
// noPendingRecording is thrown.
QCoro::Task<void> ProjectStore::retryPendingOriginal(QUuid projectID, CancellationToken cancellation)
{
    const qsizetype i = indexOf(projectID);
    if (!m_accountID || i < 0 || m_projects[i].originalFileName)
        throw StoreError(Kind::recordingExists);
    const QString recordPath = pendingRecordPath(projectID);
    std::optional<PendingOriginal> saved = readPendingRecord(recordPath);
    if (!saved)
        throw StoreError(Kind::noPendingRecording);
    saved->validate(*m_accountID, projectID);
    co_await collectOriginal(std::move(*saved), recordPath, false, std::move(cancellation));
}

QCoro::Task<void> ProjectStore::attachImportedOriginal(QString source, QUuid projectID,
                                                       CancellationToken cancellation)
{
    const qsizetype i = indexOf(projectID);
    if (!m_accountID || i < 0 || m_projects[i].originalFileName)
        throw StoreError(Kind::recordingExists);
    // Only a non-empty absolute source is accepted, because make stores the path either
    // home-relative or absolute.
    if (source.isEmpty() || !QDir::isAbsolutePath(source))
        throw StoreError(Kind::invalidPendingRecording);
    const QString recordPath = pendingRecordPath(projectID);
    std::optional<PendingOriginal> saved = readPendingRecord(recordPath);
    if (!saved) {
        PendingOriginal record = PendingOriginal::make(source, *m_accountID, projectID, m_homePath, now());
        co_await collectOriginal(std::move(record), recordPath, true, std::move(cancellation));
        co_return;
    }
    saved->validate(*m_accountID, projectID);
    // A record from an earlier import must name the same file after path cleaning. A record naming
    // another source blocks this import with pendingRecordingExists.
    if (QDir::cleanPath(saved->resolvedSource(m_homePath)) != QDir::cleanPath(source))
        throw StoreError(Kind::pendingRecordingExists);
    co_await collectOriginal(std::move(*saved), recordPath, false, std::move(cancellation));
}

// ---- the verified collection -------------------------------------------------------

void ProjectStore::setProgressPhase(const AttachmentKey& key, KavroOriginalCollectionProgress::Phase phase)
{
    const auto it = m_progress.find(key);
    // Does nothing when no progress entry exists, for example after endAttachment has erased it.
    // Every phase change also clears the previous phase's detail.
    if (it == m_progress.end())
        return;
    it->phase = phase;
    it->detail.reset();
    publish();
}

void ProjectStore::endAttachment(const AttachmentKey& key, const QUuid& operationID)
{
    // The key is always freed, but the progress entry is erased only while it still carries this
    // operation's ID. An entry that belongs to another operation under the same key is left in
    // place.
    m_recordingAttachments.remove(key);
    const auto it = m_progress.find(key);
    if (it != m_progress.end() && it->operationID == operationID)
        m_progress.erase(it);
    publish();
}

QCoro::Task<void> ProjectStore::collectOriginal(PendingOriginal record, QString recordPath, bool writeRecord,
                                                CancellationToken cancellation)
{
    const AttachmentKey key{record.accountID, record.projectID};
    // Only one attachment may run per account and project. A second one gets recordingSaveBusy.
    if (m_recordingAttachments.contains(key))
        throw StoreError(Kind::recordingSaveBusy);
    qsizetype i = indexOf(record.projectID);
    if (!m_accountID || *m_accountID != record.accountID || i < 0 || m_projects[i].originalFileName)
        throw StoreError(Kind::recordingExists);
    if (record.captureID && m_projects[i].activeRecordingCaptureID != record.captureID)
        throw StoreError(Kind::invalidPendingRecording);

    // The checks above and the taking of the key happen before any co_await, so two callers cannot
    // both get past the checks.
    m_recordingAttachments.insert(key);
    const QUuid operationID = QUuid::createUuid();
    KavroOriginalCollectionProgress progress;
    progress.operationID = operationID;
    progress.accountID = record.accountID;
    progress.projectID = record.projectID;
    progress.phase = KavroOriginalCollectionProgress::Phase::verifying;
    progress.receivedBytes = 0;
    m_progress.insert(key, progress);
    publish();

    // The store can be destroyed while this coroutine is suspended. The scope and stillOurs test
    // this pointer before they touch the store.
    QPointer<ProjectStore> self(this);
    const AttachmentScope scope([self, key, operationID] {
        if (self)
            self->endAttachment(key, operationID);
    });
    // Gives -1 when the store is gone or the account has switched; otherwise gives the project's
    // current index, which is also -1 if the project was removed. The index is looked up again
    // because m_projects can change across a suspension.
    const auto stillOurs = [&]() -> qsizetype {
        if (!self || !self->m_accountID || *self->m_accountID != record.accountID)
            return -1;
        return self->indexOf(record.projectID);
    };

    // The destination sits beside the record file, in the project folder.
    const QString destination = QFileInfo(recordPath).path() + QLatin1Char('/') + record.destinationName;
    // The record goes to disk before any hashing or copying, so an interrupted collection can
    // later be resumed by retryPendingOriginal.
    if (writeRecord)
        saveRecord(recordPath, record);

    // Imported originals arrive without a digest. It is computed from the source off the main
    // thread and saved into the record, so a retry verifies against the same digest.
    if (!record.expectedHash) {
        const QString source = record.resolvedSource(m_homePath);
        QCoro::Task<QString> hashing = fileSHA256HexOffMain(source);
        const QString digest = co_await hashing;
        record.expectedHash = digest;
        saveRecord(recordPath, record);
    }

    if (stillOurs() < 0)
        throw StoreError(Kind::accountChanged);
    checkCancellation(cancellation);
    {
        const QString source = record.resolvedSource(m_homePath);
        setProgressPhase(key, KavroOriginalCollectionProgress::Phase::saving);
        // The values are copied into the job because the job runs on a worker thread and must not
        // reach into the record or the store.
        const QString expectedHash = *record.expectedHash;
        const std::optional<qint64> expectedBytes = record.expectedBytes;
        // The job and its task are named: a temporary in the awaited
        // expression is destroyed twice by this compiler.
        const auto copyJob = [source, destination, expectedHash, expectedBytes] {
            copyVerifiedOriginal(source, destination, expectedHash, expectedBytes);
        };
        QCoro::Task<void> copying = runOnWorker(copyJob);
        co_await copying;
    }

    // Cancellation or an account change after the copy leaves the verified destination on disk. A
    // later attempt adopts it through the existing-destination branch of copyVerifiedOriginal.
    checkCancellation(cancellation);
    i = stillOurs();
    if (i < 0)
        throw StoreError(Kind::accountChanged);
    // Another path may have committed an original while the copy ran.
    if (m_projects[i].originalFileName)
        throw StoreError(Kind::recordingExists);
    setProgressPhase(key, KavroOriginalCollectionProgress::Phase::awaitingCommit);

    // previous holds the project as it was before the edits below and is passed to saveReplacing
    // together with the index.
    const KavroProject previous = m_projects[i];
    KavroProject& project = m_projects[i];
    project.originalFileName = record.destinationName;
    // Stored in lowercase, although the record may hold the digest in either case.
    project.originalSHA256 = record.expectedHash->toLower();
    project.originalCaptureID = record.captureID;
    project.activeRecordingCaptureID.reset();
    project.stage = KavroProject::Stage::editing;
    project.updatedAt = now();
    saveReplacing(i, previous);

    // The record is removed only after the commit, and a failure to remove it is ignored.
    removeFileIgnoringFailure(recordPath);
    // A staged copy of an imported movie has served its purpose once the
    // original is committed: after a retry nothing else would remove it.
    const QFileInfo source(QDir::cleanPath(record.resolvedSource(m_homePath)));
    // The source is deleted only if it is a regular file, not a link, that sits in the record's
    // folder and has the staged-import prefix. A movie anywhere else is never removed here.
    if (source.path() == QDir::cleanPath(QFileInfo(recordPath).path())
        && source.fileName().startsWith(QLatin1String(kStagedImportPrefix)) && isRegularFileNoFollow(source.filePath()))
        removeFileIgnoringFailure(source.filePath());
}

// ---- leftovers of a killed process -----------------------------------------------

void ProjectStore::removeLeftovers()
{
    // Temporaries of index and record writes whose process was killed.
    removeStaleSaveTemporaries(m_root);
    for (const KavroProject& project : std::as_const(m_projects)) {
        const QString folder = projectFolder(project.id);
        removeStaleSaveTemporaries(folder);
        // The copies of an attachment or import running in this process (the
        // account was switched away and back) are in use.
        const AttachmentKey key{*m_accountID, project.id};
        // Assumes an account is set, since it dereferences m_accountID. Projects with an
        // attachment or import in progress keep their files.
        if (m_recordingAttachments.contains(key) || m_videoImports.contains(key))
            continue;

        // A staged import copy stays only as the source of a record still
        // waiting; when that record cannot be read, every staged copy stays.
        // (Matched by name: the staged name is unique, and a home folder that
        // moved must not cost the record its source.)
        std::optional<QString> kept;
        bool keepAllStaged = false;
        // Only a project without an original can still have a waiting record whose staged source
        // must survive.
        if (!project.originalFileName) {
            try {
                if (const auto record = readPendingRecord(pendingRecordPath(project.id)))
                    kept = QFileInfo(QDir::cleanPath(record->resolvedSource(m_homePath))).fileName();
            } catch (...) {
                // The record could not be read, so which staged copy it names is unknown, and all
                // staged copies are kept.
                keepAllStaged = true;
            }
        }
        const QStringList names =
            QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& name : names) {
            const QString path = folder + QLatin1Char('/') + name;
            const bool incoming = name.startsWith(QLatin1String(kIncomingPrefix));
            const bool staged = name.startsWith(QLatin1String(kStagedImportPrefix));
            // Incoming temporaries are always removed. Staged copies are removed unless they are
            // kept. Entries that are not regular files, links included, are skipped.
            if (!(incoming || (staged && !keepAllStaged && kept != name)) || !isRegularFileNoFollow(path))
                continue;
            removeFileIgnoringFailure(path);
        }
    }
}

// ---- the verified copy -------------------------------------------------------------

void copyVerifiedOriginal(const QString& source, const QString& destination, const QString& expectedHash,
                          std::optional<qint64> expectedBytes)
{
    // Compares digests case-insensitively, and checks the size only when an expected byte count
    // exists.
    const auto matches = [&](const QString& path) {
        const QString digest = fileSHA256Hex(path);
        if (digest.compare(expectedHash, Qt::CaseInsensitive) != 0)
            return false;
        return !expectedBytes || fileSizeOrZero(path) == *expectedBytes;
    };

    // A destination that already exists comes from an earlier run. It is adopted only if its
    // digest and size match.
    if (pathExistsNoFollow(destination)) {
        // Only a regular file can be adopted; anything else at that name is
        // left for the user and never replaced.
        if (!isRegularFileNoFollow(destination) || !matches(destination))
            throw ProjectStore::StoreError(Kind::changedOriginal);
        return;
    }

    // The temporary sits in the destination's folder under the incoming prefix, so the rename
    // stays within one folder. removeLeftovers deletes temporaries left behind by a killed
    // process.
    const QString temporary = QFileInfo(destination).path() + QLatin1Char('/') + QLatin1String(kIncomingPrefix)
        + uuidText(QUuid::createUuid());
    try {
        copyFileDurably(source, temporary, namedForUser(QStringLiteral("The original"), source));
        if (!matches(temporary))
            throw ProjectStore::StoreError(Kind::changedOriginal);
        // The rename never replaces a file that has appeared at the destination meanwhile.
        renameNoReplace(temporary, destination);
    } catch (...) {
        // Any failure, including a verification mismatch, removes the temporary before rethrowing.
        removeFileIgnoringFailure(temporary);
        throw;
    }
}

} // namespace kavro
