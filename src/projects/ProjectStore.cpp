#include "projects/ProjectStore.h"

#include "base/Clock.h"
#include "base/Files.h"
#include "base/Text.h"
#include "platform/AccountKey.h"
#include "platform/SettingsStore.h"
#include "platform/StandardFolders.h"
#include "projects/ProjectFiles.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QHashFunctions>
#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QFutureWatcher>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace kavro {

namespace {

QString describe(const std::exception& e)
{
    if (const auto* error = dynamic_cast<const Error*>(&e))
        return error->message();
    return QString::fromUtf8(e.what());
}

QString joinPath(const QString& folder, const QString& name)
{
    return folder + QLatin1Char('/') + name;
}

// A folder the store may put its own folder into: absolute and not the
// file-system root, so nothing is ever written at "/KavroVrel".
bool isUsableFolder(const QString& path)
{
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return false;
    return QDir::cleanPath(path) != QLatin1String("/");
}

} // namespace

// ---- AttachmentKey -----------------------------------------------------------

size_t qHash(const ProjectStore::AttachmentKey& key, size_t seed) noexcept
{
    return qHashMulti(seed, key.accountID, key.projectID);
}

// ---- StoreError --------------------------------------------------------------

ProjectStore::StoreError::StoreError(Kind kind)
    : Error(text(kind))
    , m_kind(kind)
{
}

QString ProjectStore::StoreError::text(Kind kind)
{
    switch (kind) {
    case Kind::missingScriptOrAccount:
        return QStringLiteral("Sign in and choose a script before creating a project.");
    case Kind::recordingExists:
        return QStringLiteral("This project already has an original. Create a new project to record again.");
    case Kind::changedOriginal:
        return QStringLiteral(
            "The original changed during transfer. Its source has been retained; retry the transfer.");
    case Kind::accountChanged:
        return QStringLiteral("The account changed before the recording finished saving.");
    case Kind::recordingSaveBusy:
        return QStringLiteral("Wait for this original to finish saving before collecting or deleting it again.");
    case Kind::pendingRecordingExists:
        return QStringLiteral(
            "This project has an original waiting to save. Retry that original before recording another video.");
    case Kind::noPendingRecording:
        return QStringLiteral("This project has no original waiting to save.");
    case Kind::invalidPendingRecording:
        return QStringLiteral("The saved original receipt could not be read safely. The source and any verified "
                              "copy have been retained.");
    case Kind::unreadableIndex:
        return QStringLiteral("The saved project index could not be loaded. It has been retained; reconnect or "
                              "reopen after restoring access before saving changes.");
    }
    return {};
}

// ---- index writes -------------------------------------------------------------

// What the write worker shares with the main thread. `lock` is held around
// every write of the index file, by the worker and by a write done on the main
// thread, so the writes land in the order of their generations.
struct ProjectStore::IndexWrites {
    std::mutex lock;
    // The newest generation queued for the worker.
    std::atomic<quint64> newestQueued{0};
    // The newest generation written (changed under `lock`).
    std::atomic<quint64> newestWritten{0};

    // A queued write not yet started is left to a newer one queued behind
    // it, or skipped after a newer one was written.
    bool supersededBeforeEncoding(quint64 generation) const
    {
        return generation < newestQueued.load(std::memory_order_acquire) || supersededByWritten(generation);
    }

    // An encoded write is skipped only when a newer one is already on disk.
    // Merely queued is not enough: while changes come faster than one
    // encoding, every encoded state would be overtaken by the next one and
    // nothing would reach the disk until the changes paused.
    bool supersededByWritten(quint64 generation) const
    {
        return generation < newestWritten.load(std::memory_order_acquire);
    }

    // The index encoder (replaceable by tests, to make it slow).
    std::function<QByteArray(const QList<KavroProject>&)> encode;
};

// ---- construction and account ------------------------------------------------

ProjectStore::ProjectStore(std::optional<QString> baseRoot, Options options, QObject* parent)
    : QObject(parent)
    , m_clock(std::move(options.clock))
    , m_settings(std::move(options.settings))
    , m_homePath(std::move(options.homePath))
{
    m_usesDeviceStorage = !baseRoot.has_value();
    if (m_usesDeviceStorage) {
        m_documentsPath = options.documentsPath.value_or(standardFolder(StandardFolder::documents));
        m_applicationSupportPath =
            options.applicationSupportPath.value_or(standardFolder(StandardFolder::applicationSupport));
    } else {
        m_documentsPath = options.documentsPath.value_or(QString());
        m_applicationSupportPath = options.applicationSupportPath.value_or(QString());
    }
    // Folders that cannot hold ours count as absent: there is no fallback.
    if (!isUsableFolder(m_documentsPath))
        m_documentsPath.clear();
    if (!isUsableFolder(m_applicationSupportPath))
        m_applicationSupportPath.clear();
    if (baseRoot)
        m_baseRoot = QDir::cleanPath(*baseRoot);
    else if (!m_documentsPath.isEmpty())
        m_baseRoot = joinPath(QDir::cleanPath(m_documentsPath), QStringLiteral("KavroVrel"));
    m_root = m_baseRoot.isEmpty() ? QString() : joinPath(m_baseRoot, QStringLiteral("SignedOut"));
    if (!m_clock)
        m_clock = std::make_shared<SystemClock>();
    if (!m_settings)
        m_settings = std::make_shared<IniSettingsStore>();
    if (m_homePath.isEmpty())
        m_homePath = QDir::homePath();
    m_indexWrites = std::make_shared<IndexWrites>();
    m_indexWrites->encode = options.encodeIndex ? std::move(options.encodeIndex) : &encodeProjectIndex;
    // One thread: the queued writes run in the order they were made.
    m_indexWriter.setMaxThreadCount(1);
}

ProjectStore::~ProjectStore()
{
    // The newest changes reach the disk before the store is gone.
    m_indexWriter.waitForDone();
}

void ProjectStore::waitForIndexWrites()
{
    m_indexWriter.waitForDone();
}

void ProjectStore::detachQueuedWrites()
{
    // Writes that end after this belong to a list no longer shown: they
    // neither report nor put anything back.
    m_acceptedGeneration = ++m_writeGeneration;
    m_savedGeneration = m_acceptedGeneration;
    m_savedProjects = m_projects;
}

void ProjectStore::setError(std::optional<QString> error)
{
    m_error = std::move(error);
    publish();
}

void ProjectStore::setAccount(const std::optional<QString>& accountID)
{
    if (accountID == m_accountID && !m_indexLoadFailure)
        return;
    // The account left keeps its newest changes, and an index read again sees them.
    waitForIndexWrites();
    m_accountID = accountID;
    m_projects.clear();
    detachQueuedWrites();
    m_error.reset();
    m_indexLoadFailure.reset();
    if (m_baseRoot.isEmpty() || !isUsableFolder(m_baseRoot)) {
        // Without a place for the account's folder nothing may be read or
        // written: the account is refused and the store stays unwritable.
        m_root.clear();
        if (accountID) {
            m_indexLoadFailure = QStringLiteral("There is no documents folder to keep projects in.");
            m_error = QStringLiteral("Projects cannot be opened or saved: there is no documents folder to keep "
                                     "them in. Create one and reopen Kavro Vrel.");
        }
        publish();
        return;
    }
    if (!accountID) {
        m_root = joinPath(m_baseRoot, QStringLiteral("SignedOut"));
        publish();
        return;
    }
    m_root = joinPath(m_baseRoot, QStringLiteral("Accounts/") + kavro::accountKey(*accountID));
    bool loaded = false;
    try {
        createFolders(m_root);
        const QString indexPath = joinPath(m_root, QString::fromLatin1(kIndexFileName));
        if (pathExists(indexPath))
            m_projects = decodeProjectIndex(readIndexFile(indexPath));
        loaded = true;
    } catch (const std::exception& e) {
        m_projects.clear();
        m_indexLoadFailure = describe(e);
        m_error = QStringLiteral("Could not load saved projects: ") + withoutFinalFullStop(*m_indexLoadFailure)
            + QStringLiteral(". The saved index has been retained.");
    }
    if (loaded)
        removeLeftovers();
    m_savedProjects = m_projects;
    publish();
}

QString ProjectStore::indexPath() const
{
    return joinPath(m_root, QString::fromLatin1(kIndexFileName));
}

void ProjectStore::saveIndex()
{
    if (!m_accountID)
        throw StoreError(StoreError::Kind::missingScriptOrAccount);
    if (m_indexLoadFailure)
        throw StoreError(StoreError::Kind::unreadableIndex);
    const quint64 generation = ++m_writeGeneration;
    const QByteArray data = m_indexWrites->encode(m_projects);
    {
        // Waits for a queued write in progress; those still waiting are older
        // than this one and are skipped once it is written.
        const std::lock_guard<std::mutex> writing(m_indexWrites->lock);
        try {
            writeFileAtomically(indexPath(), data);
        } catch (const FileError& e) {
            throw fileFailure(QStringLiteral("Your projects could not be saved"), e);
        }
        m_indexWrites->newestWritten.store(generation, std::memory_order_release);
    }
    m_acceptedGeneration = generation;
    m_savedGeneration = generation;
    m_savedProjects = m_projects;
}

// ---- queries -----------------------------------------------------------------

qsizetype ProjectStore::indexOf(const QUuid& projectID) const
{
    for (qsizetype i = 0; i < m_projects.size(); ++i) {
        if (m_projects[i].id == projectID)
            return i;
    }
    return -1;
}

std::optional<KavroProject> ProjectStore::project(const QUuid& projectID) const
{
    const qsizetype i = indexOf(projectID);
    if (i < 0)
        return std::nullopt;
    return m_projects[i];
}

QString ProjectStore::projectFolder(const QUuid& projectID) const
{
    return joinPath(m_root, uuidText(projectID));
}

QString ProjectStore::pendingRecordPath(const QUuid& projectID) const
{
    return joinPath(projectFolder(projectID), QString::fromLatin1(kPendingOriginalFileName));
}

QString ProjectStore::originalURL(const QUuid& projectID) const
{
    const qsizetype i = indexOf(projectID);
    QString name = QStringLiteral("original.mov");
    if (i >= 0 && m_projects[i].originalFileName) {
        // The name comes from a file that may have been edited: it must not
        // lead out of the project folder.
        if (!isSafePathComponent(*m_projects[i].originalFileName))
            return {};
        name = *m_projects[i].originalFileName;
    }
    return joinPath(projectFolder(projectID), name);
}

QStringList ProjectStore::exportedURLs(const KavroProject& project) const
{
    QStringList urls;
    const QString folder = projectFolder(project.id);
    for (const QString& name : project.exportedFileNames) {
        if (!isSafePathComponent(name))
            continue;
        const QString path = joinPath(folder, name);
        if (QFileInfo::exists(path))
            urls.append(path);
    }
    return urls;
}

bool ProjectStore::hasPendingOriginal(const QUuid& projectID) const
{
    const qsizetype i = indexOf(projectID);
    if (i < 0 || m_projects[i].originalFileName)
        return false;
    return pathExists(pendingRecordPath(projectID));
}

bool ProjectStore::hasSavedOriginal(const QUuid& projectID) const
{
    const qsizetype i = indexOf(projectID);
    return i >= 0 && m_projects[i].originalFileName.has_value();
}

// ---- helpers -----------------------------------------------------------------

Date ProjectStore::now() const
{
    return m_clock->now();
}

void ProjectStore::publish()
{
    emit changed();
}

void ProjectStore::saveReplacing(qsizetype index, const KavroProject& previous)
{
    try {
        saveIndex();
    } catch (...) {
        m_projects[index] = previous;
        publish();
        throw;
    }
    publish();
}

void ProjectStore::changeAndPublish(const QUuid& projectID, const std::function<void(KavroProject&)>& change)
{
    const qsizetype i = indexOf(projectID);
    if (i < 0)
        return;
    const KavroProject previous = m_projects[i];
    change(m_projects[i]);
    m_projects[i].updatedAt = now();
    try {
        saveIndex();
    } catch (const std::exception& e) {
        m_projects[i] = previous;
        m_error = describe(e);
    }
    publish();
}

void ProjectStore::changeAndQueueWrite(const QUuid& projectID, const std::function<void(KavroProject&)>& change)
{
    const qsizetype i = indexOf(projectID);
    if (i < 0)
        return;
    // Refused as a write here would be, before anything changes.
    if (!m_accountID || m_indexLoadFailure) {
        m_error = StoreError::text(m_accountID ? StoreError::Kind::unreadableIndex
                                               : StoreError::Kind::missingScriptOrAccount);
        publish();
        return;
    }
    change(m_projects[i]);
    m_projects[i].updatedAt = now();
    const quint64 generation = ++m_writeGeneration;
    m_acceptedGeneration = generation;
    m_indexWrites->newestQueued.store(generation, std::memory_order_release);
    ++m_indexWritesInFlight;
    // The copy shares the records until one side changes them: encoding and
    // writing, which grow with every project's sections, are the worker's.
    writeQueued(generation, indexPath(), m_projects, projectID);
    publish();
}

namespace {
struct IndexWriteOutcome {
    bool written = false;
    std::optional<QString> failure;
};
} // namespace

void ProjectStore::writeQueued(quint64 generation, QString path, QList<KavroProject> projects, QUuid projectID)
{
    QFuture<IndexWriteOutcome> writing =
        QtConcurrent::run(&m_indexWriter, [generation, shared = m_indexWrites, path, projects]() {
            IndexWriteOutcome outcome;
            // A newer state queued behind this one replaces the file anyway.
            if (shared->supersededBeforeEncoding(generation))
                return outcome;
            try {
                const QByteArray data = shared->encode(projects);
                const std::lock_guard<std::mutex> writingNow(shared->lock);
                // Written even when newer states were queued meanwhile, so the
                // disk moves forward at least once per encoding during a burst
                // of changes; the newest queued one follows it.
                if (shared->supersededByWritten(generation))
                    return outcome;
                writeFileAtomically(path, data);
                shared->newestWritten.store(generation, std::memory_order_release);
                outcome.written = true;
            } catch (const FileError& e) {
                outcome.failure = fileFailure(QStringLiteral("Your projects could not be saved"), e).message();
            } catch (const std::exception& e) {
                outcome.failure = describe(e);
            } catch (...) {
                outcome.failure = QStringLiteral("Your projects could not be saved.");
            }
            return outcome;
        });
    // The watcher tells of the outcome through the event loop, so always on
    // a later turn: a write that fails at once would otherwise put the list
    // back, and tell the failure, inside the change that queued it. It is
    // the store's own child, so once the store is gone nothing is left
    // waiting for the outcome.
    auto* watcher = new QFutureWatcher<IndexWriteOutcome>(this);
    connect(watcher, &QFutureWatcherBase::finished, this,
            [this, watcher, generation, projects = std::move(projects), projectID] {
                const IndexWriteOutcome outcome = watcher->result();
                watcher->deleteLater();
                --m_indexWritesInFlight;
                if (outcome.written && generation > m_savedGeneration) {
                    m_savedGeneration = generation;
                    m_savedProjects = projects;
                }
                // Only a failure of the newest change still in the list is
                // told: after a newer change, that one's write decides.
                if (outcome.failure && generation == m_acceptedGeneration) {
                    m_projects = m_savedProjects;
                    m_acceptedGeneration = m_savedGeneration;
                    m_error = *outcome.failure;
                    publish();
                    emit indexWriteFailed(projectID);
                    return;
                }
                if (m_indexWritesInFlight == 0)
                    publish();
            });
    watcher->setFuture(writing);
}

// ---- creation and deletion ---------------------------------------------------

QUuid ProjectStore::createProject(const QString& title, const QString& script)
{
    if (!m_accountID || script.trimmed().isEmpty())
        throw StoreError(StoreError::Kind::missingScriptOrAccount);
    // Refused before its folder is made: the save below would refuse anyway,
    // and without a usable root the folder could land anywhere.
    if (m_indexLoadFailure)
        throw StoreError(StoreError::Kind::unreadableIndex);

    const KavroEditPreferences preferences =
        KavroEditPreferences::load(*m_accountID, *m_settings).value_or(KavroEditPreferences{});
    KavroProject project;
    project.id = QUuid::createUuid();
    project.title = title.isEmpty() ? QStringLiteral("Untitled project") : title;
    project.scriptSnapshot = script;
    project.createdAt = now();
    project.updatedAt = project.createdAt;
    project.stage = KavroProject::Stage::setup;
    project.thresholdDB = preferences.thresholdDB;
    project.minimumSilence = preferences.minimumSilence;
    project.minimumClip = preferences.minimumClip;
    project.clipPadding = preferences.clipPadding;
    project.pausePacing = preferences.pausePacing;
    project.automaticSilence = preferences.pausePacing != KavroPausePacing::custom;

    const QString folder = projectFolder(project.id);
    createFolders(folder);
    m_projects.prepend(project);
    try {
        saveIndex();
    } catch (...) {
        m_projects.removeIf([&](const KavroProject& p) { return p.id == project.id; });
        // The folder was made for this project alone; leaving it would leave
        // an orphan that no index names.
        try {
            removeTree(folder);
        } catch (...) {
        }
        publish();
        throw;
    }
    publish();
    return project.id;
}

void ProjectStore::deleteProject(const QUuid& projectID)
{
    if (indexOf(projectID) < 0)
        return;
    if (m_accountID) {
        const AttachmentKey key{*m_accountID, projectID};
        if (m_recordingAttachments.contains(key) || m_videoImports.contains(key)) {
            m_error = StoreError::text(StoreError::Kind::recordingSaveBusy);
            publish();
            return;
        }
    }
    const QList<KavroProject> previous = m_projects;
    m_projects.removeIf([&](const KavroProject& p) { return p.id == projectID; });
    try {
        saveIndex();
    } catch (const std::exception& e) {
        m_projects = previous;
        m_error = describe(e);
        publish();
        return;
    }
    const QString folder = projectFolder(projectID);
    try {
        if (pathExistsNoFollow(folder))
            removeTree(folder);
    } catch (const std::exception& e) {
        m_error = QStringLiteral("Project deleted; local file cleanup failed: ") + endingWithFullStop(describe(e));
    }
    publish();
}

// ---- recording marks ---------------------------------------------------------

void ProjectStore::beginRecording(const QUuid& projectID, const QUuid& captureID)
{
    const qsizetype i = indexOf(projectID);
    const auto refuse = [] { throw StoreError(StoreError::Kind::pendingRecordingExists); };
    if (i < 0 || !m_accountID || m_projects[i].originalFileName || hasPendingOriginal(projectID)
        || !m_recordingAttachments.isEmpty() || !m_videoImports.isEmpty() || m_projects[i].activeRecordingCaptureID)
        refuse();
    const KavroProject previous = m_projects[i];
    m_projects[i].activeRecordingCaptureID = captureID;
    m_projects[i].stage = KavroProject::Stage::recording;
    m_projects[i].updatedAt = now();
    saveReplacing(i, previous);
}

void ProjectStore::restoreActiveRecording(const QUuid& projectID, const QUuid& captureID, const QString& accountID)
{
    if (!m_accountID || *m_accountID != accountID)
        throw StoreError(StoreError::Kind::pendingRecordingExists);
    const qsizetype i = indexOf(projectID);
    if (i < 0 || m_projects[i].originalFileName || hasPendingOriginal(projectID)
        || (m_projects[i].activeRecordingCaptureID && *m_projects[i].activeRecordingCaptureID != captureID))
        throw StoreError(StoreError::Kind::pendingRecordingExists);
    if (m_projects[i].activeRecordingCaptureID == captureID)
        return;
    const KavroProject previous = m_projects[i];
    m_projects[i].activeRecordingCaptureID = captureID;
    m_projects[i].stage = KavroProject::Stage::recording;
    saveReplacing(i, previous);
}

void ProjectStore::clearActiveRecording(const QUuid& projectID, const QUuid& captureID)
{
    const qsizetype i = indexOf(projectID);
    if (i < 0 || m_projects[i].originalFileName || hasPendingOriginal(projectID)
        || m_projects[i].activeRecordingCaptureID != captureID || !m_recordingAttachments.isEmpty()
        || !m_videoImports.isEmpty())
        throw StoreError(StoreError::Kind::pendingRecordingExists);
    const KavroProject previous = m_projects[i];
    m_projects[i].activeRecordingCaptureID.reset();
    m_projects[i].stage = KavroProject::Stage::setup;
    m_projects[i].updatedAt = now();
    saveReplacing(i, previous);
}

void ProjectStore::setRecordingOrientation(KavroRecordingOrientation orientation, const QUuid& projectID)
{
    const qsizetype i = indexOf(projectID);
    if (!m_accountID || i < 0)
        throw StoreError(StoreError::Kind::missingScriptOrAccount);
    if (m_projects[i].stage == KavroProject::Stage::recording || m_projects[i].originalFileName)
        throw StoreError(StoreError::Kind::recordingExists);
    const KavroProject previous = m_projects[i];
    m_projects[i].recordingOrientation = orientation;
    m_projects[i].updatedAt = now();
    saveReplacing(i, previous);
}

// ---- editor results ----------------------------------------------------------

void ProjectStore::saveReview(const QUuid& projectID, const QList<ReviewClip>& clips,
                              const std::optional<QList<PhoneAutoEditWord>>& sourceWords, double duration)
{
    changeAndQueueWrite(projectID, [&](KavroProject& project) {
        project.clips = clips;
        project.duration = duration;
        project.stage = KavroProject::Stage::editing;
        project.reviewSourceWords = sourceWords;
    });
}

void ProjectStore::setReviewFlags(const QStringList& flags, const QUuid& projectID)
{
    changeAndQueueWrite(projectID, [&](KavroProject& project) { project.reviewFlags = flags; });
}

void ProjectStore::saveEditPreferences(const KavroEditPreferences& preferences, const QUuid& projectID)
{
    changeAndPublish(projectID, [&](KavroProject& project) {
        project.thresholdDB = preferences.thresholdDB;
        project.minimumSilence = preferences.minimumSilence;
        project.minimumClip = preferences.minimumClip;
        project.clipPadding = preferences.clipPadding;
        project.automaticSilence = preferences.pausePacing != KavroPausePacing::custom;
        project.pausePacing = preferences.pausePacing;
    });
}

void ProjectStore::setAutomaticThresholdDB(std::optional<int> thresholdDB, const QUuid& projectID)
{
    changeAndPublish(projectID, [&](KavroProject& project) {
        if (thresholdDB)
            project.automaticThresholdDB = std::clamp(*thresholdDB, -60, 0);
        else
            project.automaticThresholdDB.reset();
    });
}

void ProjectStore::update(const QUuid& projectID, const std::function<void(KavroProject&)>& change)
{
    changeAndPublish(projectID, change);
}

// ---- video imports -------------------------------------------------------------

bool ProjectStore::beginVideoImport(const AttachmentKey& key)
{
    if (m_videoImports.contains(key))
        return false;
    m_videoImports.insert(key);
    publish();
    return true;
}

void ProjectStore::endVideoImport(const AttachmentKey& key)
{
    if (m_videoImports.remove(key))
        publish();
}

} // namespace kavro
