#include "editor/KavroExportDestinationStore.h"
#include "editor/VideoExport.h"

#include "base/Crypto.h"
#include "base/FileDigest.h"
#include "base/Files.h"
#include "base/Json.h"
#include "base/ProcessIdentity.h"
#include "platform/AccountKey.h"
#include "platform/SettingsStore.h"
#include "platform/StandardFolders.h"
#include "testing/AsyncTest.h"
#include "testing/ChildTestProcess.h"
#include "editor/tests/DestinationTestSupport.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QUuid>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kavro {
namespace {

using edittest::folderChecked;
using edittest::useFolder;
using Destination = KavroExportDestinationStore::Destination;
using DestinationKind = KavroExportDestinationStore::DestinationError::Kind;

const QString kAlice = QStringLiteral("alice@example.com");
constexpr char kParentHome[] = "KAVRO_EDITOR_TEST_PARENT_HOME";
const QString kBob = QStringLiteral("bob@example.com");

void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray readBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString prefixOf(const QString& account)
{
    return QStringLiteral("KavroVrel.export.") + accountKey(account);
}

// Names in the folder, hidden ones included, sorted.
QStringList namesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

class ExportDestinationStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_movies = m_dir.filePath(QStringLiteral("Movies"));
        m_videos = m_dir.filePath(QStringLiteral("Videos"));
        m_exports = m_dir.filePath(QStringLiteral("exports"));
        ASSERT_TRUE(QDir().mkpath(m_movies));
        ASSERT_TRUE(QDir().mkpath(m_exports));
        // Photos is the user's Videos folder: "Videos" in a home folder of the test's own.
        m_oldHome = qgetenv("HOME");
        // A child process of a test shares its parent's home, and so the
        // records of deliveries that did not finish.
        const QByteArray parentHome = qgetenv(kParentHome);
        qputenv("HOME", parentHome.isEmpty() ? m_dir.path().toUtf8() : parentHome);
        if (parentHome.isEmpty()) {
            ASSERT_EQ(standardFolder(StandardFolder::videos), m_videos);
        }

        m_export = m_exports + QStringLiteral("/A.mp4");
        writeBytes(m_export, QByteArray("finished movie ").repeated(1000));
        m_settings.emplace(m_dir.filePath(QStringLiteral("settings.ini")));
        m_store.emplace(*m_settings);
    }

    void TearDown() override
    {
        m_store.reset();
        qputenv("HOME", m_oldHome);
    }

    QString deliver(const QString& path, const std::optional<QString>& account)
    {
        return testing::runTask(m_store->deliver(path, account));
    }

    // The kind of the DestinationError that delivering throws; nothing when it throws none.
    std::optional<DestinationKind> deliveryError(const QString& path, const std::optional<QString>& account)
    {
        try {
            deliver(path, account);
        } catch (const KavroExportDestinationStore::DestinationError& error) {
            EXPECT_EQ(error.message(), KavroExportDestinationStore::DestinationError::sentence(error.kind()));
            return error.kind();
        }
        return std::nullopt;
    }

    QTemporaryDir m_dir;
    QString m_movies;
    QString m_videos;
    QString m_exports;
    QString m_export;
    QByteArray m_oldHome;
    std::optional<IniSettingsStore> m_settings;
    std::optional<KavroExportDestinationStore> m_store;
};

TEST_F(ExportDestinationStoreTest, EachAccountKeepsItsOwnChoice)
{
    // Unbound, nothing can be chosen or delivered.
    m_store->setDestination(Destination::photos);
    EXPECT_FALSE(m_store->destination());
    EXPECT_THROW(m_store->setFolder(m_movies), KavroExportDestinationStore::DestinationError);
    EXPECT_EQ(deliveryError(m_export, kAlice), DestinationKind::accountChanged);
    EXPECT_EQ(m_store->summary(), QStringLiteral("Choose Photos or Files"));

    m_store->bind(kAlice);
    EXPECT_EQ(m_store->prefix(), prefixOf(kAlice));
    EXPECT_FALSE(m_store->isReady());
    m_store->setDestination(Destination::files);
    EXPECT_EQ(m_store->summary(), QStringLiteral("Choose a Files folder"));
    EXPECT_FALSE(m_store->isReady());
    EXPECT_THROW(m_store->setFolder(QStringLiteral("Movies")), KavroExportDestinationStore::DestinationError);
    // A file or nothing at the path: its check refuses it, and nothing is saved.
    for (const QString& bad : {m_export, m_dir.filePath(QStringLiteral("missing"))}) {
        m_store->setFolder(bad);
        EXPECT_EQ(m_store->checkedFolder(), bad);
        ASSERT_TRUE(folderChecked(*m_store));
        EXPECT_FALSE(m_store->folder()) << bad.toStdString();
        EXPECT_EQ(m_store->error(), KavroExportDestinationStore::DestinationError::sentence(DestinationKind::chooseFolder));
        EXPECT_EQ(m_store->destination(), Destination::files);
        EXPECT_FALSE(m_settings->contains(prefixOf(kAlice) + QStringLiteral(".folder")));
    }
    useFolder(*m_store, m_movies);
    EXPECT_FALSE(m_store->error());
    EXPECT_EQ(m_store->summary(), QStringLiteral("Files · Movies"));
    EXPECT_TRUE(m_store->isReady());
    EXPECT_EQ(m_settings->string(prefixOf(kAlice) + QStringLiteral(".destination")), QStringLiteral("files"));
    EXPECT_EQ(m_settings->data(prefixOf(kAlice) + QStringLiteral(".folder")), m_movies.toUtf8());

    m_store->bind(kBob);
    EXPECT_FALSE(m_store->destination());
    EXPECT_FALSE(m_store->folder());
    m_store->setDestination(Destination::photos);
    EXPECT_EQ(m_store->summary(), QStringLiteral("Photos"));

    // Back to the first account, from a new store on the same file: its choice again.
    m_settings->sync();
    m_store.emplace(*m_settings);
    m_store->bind(kAlice);
    EXPECT_EQ(m_store->destination(), Destination::files);
    // The stored folder is the choice while it is checked, but not yet usable.
    EXPECT_EQ(m_store->summary(), QStringLiteral("Files · Movies"));
    EXPECT_FALSE(m_store->isReady());
    ASSERT_TRUE(folderChecked(*m_store));
    EXPECT_EQ(m_store->folder(), m_movies);
    EXPECT_TRUE(m_store->isReady());
    EXPECT_FALSE(m_store->error());

    // Binding again to the same account changes nothing and says nothing.
    int changes = 0;
    QObject::connect(&*m_store, &KavroExportDestinationStore::changed, [&changes] { ++changes; });
    m_store->setDestination(Destination::photos);
    m_store->bind(kAlice);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(m_store->destination(), Destination::photos);
    EXPECT_EQ(m_store->folder(), m_movies);
}

TEST_F(ExportDestinationStoreTest, StoredValuesThatCannotBeUsedAreDropped)
{
    const QString file = m_dir.filePath(QStringLiteral("plain-file"));
    writeBytes(file, "x");
    const struct {
        const char* name;
        QVariant destination;
        std::optional<QByteArray> folder;
        std::optional<Destination> expectedDestination;
        bool folderKept;
    } cases[] = {
        {"a usable folder", QStringLiteral("files"), m_movies.toUtf8(), Destination::files, true},
        {"a relative path", QStringLiteral("files"), QByteArray("Movies"), Destination::files, false},
        {"a path naming a file", QStringLiteral("photos"), file.toUtf8(), Destination::photos, false},
        {"a folder since removed", QStringLiteral("files"), m_dir.filePath(QStringLiteral("gone")).toUtf8(), Destination::files, false},
        {"an unknown destination", QStringLiteral("Photos"), std::nullopt, std::nullopt, true},
        {"a destination that is not text", QByteArray("files"), std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        m_settings->setValue(prefixOf(kAlice) + QStringLiteral(".destination"), c.destination);
        if (c.folder)
            m_settings->setData(prefixOf(kAlice) + QStringLiteral(".folder"), *c.folder);
        else
            m_settings->remove(prefixOf(kAlice) + QStringLiteral(".folder"));
        m_store->bind(std::nullopt);
        m_store->bind(kAlice);
        ASSERT_TRUE(folderChecked(*m_store)) << c.name;
        EXPECT_EQ(m_store->destination(), c.expectedDestination) << c.name;
        if (c.folderKept) {
            EXPECT_FALSE(m_store->error()) << c.name;
        } else {
            EXPECT_FALSE(m_store->folder()) << c.name;
            EXPECT_EQ(m_store->error(), QStringLiteral("Choose your Files folder again to restore access.")) << c.name;
            // The stored path stays; only the published folder is dropped.
            EXPECT_EQ(m_settings->data(prefixOf(kAlice) + QStringLiteral(".folder")), c.folder) << c.name;
        }
    }
}

TEST_F(ExportDestinationStoreTest, DeliveringTwiceCopiesOnce)
{
    const QString hash = fileSHA256Hex(m_export);
    const struct {
        Destination destination;
        QString folder;
        QString sentence;
    } cases[] = {
        {Destination::files, m_movies, QStringLiteral("Saved to Movies")},
        {Destination::photos, m_videos, QStringLiteral("Saved to Videos")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence.toStdString());
        m_store->bind(kAlice);
        if (c.destination == Destination::files)
            useFolder(*m_store, m_movies);
        else
            m_store->setDestination(Destination::photos);
        EXPECT_EQ(deliver(m_export, kAlice), c.sentence);
        const QString delivered = c.folder + QStringLiteral("/A.mp4");
        const QDateTime firstWrite = QFileInfo(delivered).lastModified();
        EXPECT_EQ(deliver(m_export, kAlice), c.sentence);
        EXPECT_EQ(namesIn(c.folder), QStringList{QStringLiteral("A.mp4")});
        EXPECT_EQ(QFileInfo(delivered).lastModified(), firstWrite);
        EXPECT_EQ(readBytes(delivered), readBytes(m_export));

        // A delivered file the user removed is delivered again.
        ASSERT_TRUE(QFile::remove(delivered));
        EXPECT_EQ(deliver(m_export, kAlice), c.sentence);
        EXPECT_EQ(readBytes(delivered), readBytes(m_export));
    }
    EXPECT_EQ(m_settings->string(prefixOf(kAlice) + QStringLiteral(".receipt.A.mp4.photos")), hash);
    EXPECT_TRUE(QFileInfo::exists(m_export));
}

TEST_F(ExportDestinationStoreTest, TakenNamesGetTheNextNumberAndAreNeverReplaced)
{
    const QString hash = fileSHA256Hex(m_export);
    writeBytes(m_movies + QStringLiteral("/A.mp4"), "someone else's A");
    EXPECT_EQ(KavroExportDestinationStore::copyExport(m_export, m_movies, hash), m_movies + QStringLiteral("/A-2.mp4"));

    // A different export of the same name: "-2" holds the first, so "-3".
    const QString other = m_dir.filePath(QStringLiteral("A.mp4"));
    writeBytes(other, "another export");
    EXPECT_EQ(KavroExportDestinationStore::copyExport(other, m_movies, fileSHA256Hex(other)),
              m_movies + QStringLiteral("/A-3.mp4"));
    EXPECT_EQ(readBytes(m_movies + QStringLiteral("/A.mp4")), "someone else's A");
    EXPECT_EQ(readBytes(m_movies + QStringLiteral("/A-2.mp4")), readBytes(m_export));

    // A same-named file that cannot be read fails the delivery with its error.
    {
        FileSystemFaults unreadable(FileOperation::read, QStringLiteral("/Movies/A.mp4"));
        EXPECT_THROW(KavroExportDestinationStore::copyExport(m_export, m_movies, hash), Error);
        EXPECT_EQ(unreadable.failures(), 1);
    }

    // A file that appears at the free name between the check and the move stays.
    int raced = 0;
    {
        FileSystemFaults seam([&](FileOperation operation, const QString& path) {
            if (operation == FileOperation::rename && path.endsWith(QStringLiteral("/B-2.mp4")) && raced++ == 0)
                writeBytes(path, "arrived meanwhile");
            return 0;
        });
        const QString b = m_exports + QStringLiteral("/B.mp4");
        writeBytes(b, "export B");
        writeBytes(m_movies + QStringLiteral("/B.mp4"), "old B");
        EXPECT_EQ(KavroExportDestinationStore::copyExport(b, m_movies, fileSHA256Hex(b)), m_movies + QStringLiteral("/B-3.mp4"));
    }
    EXPECT_EQ(raced, 1);
    EXPECT_EQ(readBytes(m_movies + QStringLiteral("/B-2.mp4")), "arrived meanwhile");
    EXPECT_EQ(readBytes(m_movies + QStringLiteral("/B-3.mp4")), "export B");

    // Every name up to "-10000" taken: the file-exists error, nothing written.
    const QString crowded = m_dir.filePath(QStringLiteral("crowded"));
    ASSERT_TRUE(QDir().mkpath(crowded));
    writeBytes(crowded + QStringLiteral("/A.mp4"), "taken");
    for (int n = 2; n <= 10000; ++n)
        writeBytes(crowded + QStringLiteral("/A-%1.mp4").arg(n), "taken");
    try {
        KavroExportDestinationStore::copyExport(m_export, crowded, hash);
        ADD_FAILURE() << "no error";
    } catch (const FileError& error) {
        EXPECT_EQ(error.kind(), FileError::Kind::alreadyExists);
    }
    EXPECT_EQ(namesIn(crowded).size(), 10000);
    EXPECT_FALSE(namesIn(m_movies).join(u' ').contains(QStringLiteral(".kavro-export-")));
}

TEST_F(ExportDestinationStoreTest, AnExportChangedDuringTheCopyNeverReachesItsName)
{
    m_store->bind(kAlice);
    useFolder(*m_store, m_movies);
    // The export changes after it was hashed, as the copy starts (once: the
    // copy asks before each piece it writes).
    std::atomic<bool> changed = false;
    FileSystemFaults seam([this, &changed](FileOperation operation, const QString& path) {
        if (operation == FileOperation::write && QFileInfo(path).fileName().startsWith(QStringLiteral(".kavro-export-")) &&
            !changed.exchange(true)) {
            QFile file(m_export);
            if (file.open(QIODevice::Append))
                file.write("more");
        }
        return 0;
    });
    EXPECT_EQ(deliveryError(m_export, kAlice), DestinationKind::changedExport);
    EXPECT_TRUE(namesIn(m_movies).isEmpty()) << namesIn(m_movies).join(u' ').toStdString();
    EXPECT_EQ(m_store->error(), KavroExportDestinationStore::folderFailedSentence());
}

TEST_F(ExportDestinationStoreTest, FolderAndPhotosFailures)
{
    // The chosen folder removed after it was chosen.
    m_store->bind(kAlice);
    useFolder(*m_store, m_movies);
    ASSERT_TRUE(QDir(m_movies).removeRecursively());
    EXPECT_EQ(deliveryError(m_export, kAlice), DestinationKind::chooseFolder);
    EXPECT_EQ(m_store->error(), QStringLiteral("Could not save in this folder. Choose the folder again, or switch to Photos. Your export is retained."));

    // No choice yet.
    m_store->bind(kBob);
    EXPECT_EQ(deliveryError(m_export, kBob), DestinationKind::chooseDestination);

    // The Videos folder cannot be made (a file holds its name): Photos access is denied.
    m_store->setDestination(Destination::photos);
    writeBytes(m_videos, "not a folder");
    try {
        deliver(m_export, kBob);
        ADD_FAILURE() << "no error";
    } catch (const VideoExport::ExportError& error) {
        EXPECT_EQ(error.kind(), VideoExport::ExportError::Kind::photosDenied);
        EXPECT_EQ(error.message(), QStringLiteral("Allow Photos access to save the video."));
    }
    EXPECT_FALSE(m_settings->contains(prefixOf(kBob) + QStringLiteral(".receipt.A.mp4.photos")));

    // An export that cannot be read fails with its error, untouched.
    ASSERT_TRUE(QFile::remove(m_videos));
    const QByteArray before = readBytes(m_export);
    {
        FileSystemFaults unreadable(FileOperation::read, QStringLiteral("/A.mp4"));
        EXPECT_THROW(deliver(m_export, kBob), Error);
    }
    EXPECT_EQ(readBytes(m_export), before);
    EXPECT_FALSE(QFileInfo::exists(m_videos + QStringLiteral("/A.mp4")));
}

TEST_F(ExportDestinationStoreTest, AnAccountSwitchDuringTheWorkFailsTheDelivery)
{
    // Another account signs in while the export is hashed (Photos) or copied (Files).
    const struct {
        const char* name;
        Destination destination;
        FileOperation step;
        QString pathPart;
        QString copyMade;  // what the work already did when the switch came
    } cases[] = {
        {"while hashing", Destination::photos, FileOperation::read, QStringLiteral("/exports/A.mp4"), QString()},
        {"while copying", Destination::files, FileOperation::write, QStringLiteral("/.kavro-export-"),
         m_movies + QStringLiteral("/A.mp4")},
    };
    for (const auto& c : cases) {
        m_store->bind(std::nullopt);
        m_store->bind(kAlice);
        useFolder(*m_store, m_movies);
        m_store->setDestination(c.destination);
        KavroExportDestinationStore* store = &*m_store;
        std::atomic<int> switches = 0;
        FileSystemFaults seam([&](FileOperation operation, const QString& path) {
            // Once, at the step's first call (the copy asks again before each piece).
            if (operation == c.step && path.contains(c.pathPart) && switches == 0) {
                ++switches;
                QMetaObject::invokeMethod(store, [store] { store->bind(kBob); }, Qt::BlockingQueuedConnection);
            }
            return 0;
        });
        EXPECT_EQ(deliveryError(m_export, kAlice), DestinationKind::accountChanged) << c.name;
        EXPECT_EQ(switches, 1) << c.name;
        EXPECT_EQ(m_store->accountID(), kBob) << c.name;
        // Nothing of the first account's delivery reaches the second's screen or records.
        EXPECT_FALSE(m_store->error()) << c.name;
        EXPECT_FALSE(m_settings->contains(prefixOf(kAlice) + QStringLiteral(".receipt.A.mp4.photos"))) << c.name;
        EXPECT_FALSE(m_settings->contains(prefixOf(kBob) + QStringLiteral(".receipt.A.mp4.photos"))) << c.name;
        EXPECT_EQ(namesIn(m_videos).isEmpty(), true) << c.name;
        EXPECT_EQ(QFileInfo::exists(m_movies + QStringLiteral("/A.mp4")), !c.copyMade.isEmpty()) << c.name;
    }
}

// Names a user may give their own files in a delivery folder: each starts like
// a delivery's hidden copy but is not exactly the prefix and a UUID, or is no
// regular file, or is a hidden copy no record of this install names. A sweep
// leaves every one alone.
QStringList placeLookAlikes(const QString& folder, const QString& outside)
{
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString prefix = KavroExportDestinationStore::temporaryPrefix;
    const QStringList files{prefix, prefix + QStringLiteral("notes"), prefix + uuid + QStringLiteral(".mp4"),
                            QStringLiteral(".kavro-export") + uuid, prefix + uuid.left(35),
                            prefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()};
    for (const QString& name : files)
        writeBytes(folder + QLatin1Char('/') + name, "the user's own");
    // A link and a folder under an exact name: neither is followed nor removed.
    const QString linkName = prefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    writeBytes(outside, "what the link points to");
    EXPECT_TRUE(QFile::link(outside, folder + QLatin1Char('/') + linkName));
    const QString folderName = prefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    EXPECT_TRUE(QDir().mkpath(folder + QLatin1Char('/') + folderName + QStringLiteral("/inside")));
    QStringList names = files;
    names << linkName << folderName;
    names.sort();
    return names;
}

// The records of this install's deliveries that have not finished.
QStringList records()
{
    return edittest::deliveryRecords();
}

// A share that locks mandatorily, as the kernel's SMB client does: while an
// flock is held on a file, opening it through another descriptor fails with
// EACCES. The lock is probed through a descriptor of the seam's own.
int refusedWhileLocked(FileOperation operation, const QString& path)
{
    if (operation != FileOperation::open)
        return 0;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held ? EACCES : 0;
}

// A folder whose file system has no locks: every flock fails with ENOLCK.
int withoutLocks(FileOperation operation, const QString&)
{
    return operation == FileOperation::lock ? ENOLCK : 0;
}

TEST_F(ExportDestinationStoreTest, ADeliveryIntoAShareThatLocksMandatorilySucceeds)
{
    std::atomic<int> refused = 0;
    FileSystemFaults smb([&refused](FileOperation operation, const QString& path) {
        const int error = refusedWhileLocked(operation, path);
        if (error)
            ++refused;
        return error;
    });
    // The seam is live: a locked file cannot be hashed through its path, and
    // the failure names the file.
    const QString held = m_dir.filePath(QStringLiteral("held.mp4"));
    writeBytes(held, "locked elsewhere");
    {
        const int fd = ::open(QFile::encodeName(held).constData(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        try {
            fileSHA256Hex(held);
            ADD_FAILURE() << "no error";
        } catch (const FileError& error) {
            EXPECT_EQ(error.message(), QStringLiteral("\u201Cheld.mp4\u201D could not be read: ") +
                                           QString::fromLocal8Bit(std::strerror(EACCES)) + QLatin1Char('.'));
        }
        // Through the descriptor holding the lock it reads.
        EXPECT_EQ(descriptorSHA256Hex(fd, held), sha256HexText(QByteArray("locked elsewhere")));
        ::close(fd);
    }
    ASSERT_EQ(refused.exchange(0), 1);

    // Into a chosen folder (its own name, then past a name taken by another
    // file) and into Videos: every delivery completes, and no open of a
    // locked file was refused on the way.
    m_store->bind(kAlice);
    useFolder(*m_store, m_movies);
    EXPECT_EQ(deliver(m_export, kAlice), QStringLiteral("Saved to Movies"));
    const QString other = m_dir.filePath(QStringLiteral("A.mp4"));
    writeBytes(other, "another export of the same name");
    EXPECT_EQ(KavroExportDestinationStore::copyExport(other, m_movies, fileSHA256Hex(other)),
              m_movies + QStringLiteral("/A-2.mp4"));
    m_store->setDestination(Destination::photos);
    EXPECT_EQ(deliver(m_export, kAlice), QStringLiteral("Saved to Videos"));
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(namesIn(m_movies).join(u'|').toStdString(), "A-2.mp4|A.mp4");
    EXPECT_EQ(readBytes(m_movies + QStringLiteral("/A.mp4")), readBytes(m_export));
    EXPECT_EQ(readBytes(m_movies + QStringLiteral("/A-2.mp4")), readBytes(other));
    EXPECT_EQ(readBytes(m_videos + QStringLiteral("/A.mp4")), readBytes(m_export));
    EXPECT_TRUE(records().isEmpty()) << records().join(u' ').toStdString();
}

// A failed write into the export folder names that folder; a hidden copy
// that cannot be read back names the video and the folder.
TEST_F(ExportDestinationStoreTest, FailuresInTheFolderNameTheFolder)
{
    const auto hidden = [](const QString& path) {
        return QFileInfo(path).fileName().startsWith(KavroExportDestinationStore::temporaryPrefix);
    };
    const QString full = QString::fromLocal8Bit(std::strerror(ENOSPC));
    const QString vanished = QString::fromLocal8Bit(std::strerror(ENOENT));
    const QString movies = m_movies;
    const struct {
        const char* name;
        std::function<int(FileOperation, const QString&)> fault;
        QString sentence;
    } cases[] = {
        {"the copy", [&](FileOperation operation, const QString& path) {
             return operation == FileOperation::write && hidden(path) ? ENOSPC : 0;
         },
         QStringLiteral("The video \u201CA.mp4\u201D could not be copied into the folder \u201CMovies\u201D: ") + full +
             QLatin1Char('.')},
        {"the read back", [&](FileOperation operation, const QString& path) {
             return operation == FileOperation::read && hidden(path) ? ENOSPC : 0;
         },
         QStringLiteral("The video \u201CA.mp4\u201D could not be read back from the folder \u201CMovies\u201D: ") +
             full + QLatin1Char('.')},
        // The hidden copy is gone when it is to take its name.
        {"the rename", [movies](FileOperation operation, const QString& path) {
             if (operation == FileOperation::rename && path == movies + QStringLiteral("/A.mp4")) {
                 for (const QString& name : namesIn(movies))
                     QFile::remove(movies + QLatin1Char('/') + name);
             }
             return 0;
         },
         QStringLiteral("The video \u201CA.mp4\u201D could not be copied into the folder \u201CMovies\u201D: ") +
             vanished + QLatin1Char('.')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileSystemFaults fault(c.fault);
        try {
            KavroExportDestinationStore::copyExport(m_export, m_movies, fileSHA256Hex(m_export));
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.message(), c.sentence);
        }
        EXPECT_TRUE(namesIn(m_movies).isEmpty()) << namesIn(m_movies).join(u' ').toStdString();
        EXPECT_TRUE(records().isEmpty()) << records().join(u' ').toStdString();
    }
}

// A record names its computer and boot; one written before records named
// them reads as before, without them, and is written back the same.
TEST_F(ExportDestinationStoreTest, DeliveryRecordsRoundTrip)
{
    const QByteArray older =
        R"({"folder":"\/home\/u\/Movies","name":".kavro-export-0F8FAD5B-D9CB-469F-A165-70867728950E","processID":4242,"processStart":18446744073709551615})";
    const auto record = JsonReader::decode<KavroExportDestinationStore::DeliveryRecord>(older);
    EXPECT_EQ(record.folder, QStringLiteral("/home/u/Movies"));
    EXPECT_EQ(record.name, QStringLiteral(".kavro-export-0F8FAD5B-D9CB-469F-A165-70867728950E"));
    EXPECT_EQ(record.processID, 4242);
    EXPECT_EQ(record.processStart, std::numeric_limits<quint64>::max());
    EXPECT_FALSE(record.machineID);
    EXPECT_FALSE(record.bootID);
    EXPECT_EQ(JsonWriter::encode(record), older);

    const QByteArray named =
        R"({"bootID":"9791b9b6748247c6bb0cc47c18f9bdf6","folder":"\/m","machineID":"3d1219c7c4c5404aaa1f6d2a48adfda4","name":".kavro-export-0F8FAD5B-D9CB-469F-A165-70867728950E","processID":7,"processStart":8})";
    const auto withComputer = JsonReader::decode<KavroExportDestinationStore::DeliveryRecord>(named);
    EXPECT_EQ(withComputer.machineID, QStringLiteral("3d1219c7c4c5404aaa1f6d2a48adfda4"));
    EXPECT_EQ(withComputer.bootID, QStringLiteral("9791b9b6748247c6bb0cc47c18f9bdf6"));
    EXPECT_EQ(JsonWriter::encode(withComputer), named);
    EXPECT_THROW(JsonReader::decode<KavroExportDestinationStore::DeliveryRecord>(R"({"folder":"\/x","name":"n","processID":1})"),
                 DecodingError);
}

// A delivery killed between its copy and the rename leaves its full hidden
// copy and its record, on a folder with locks and on one without; the next
// use of the folder (a delivery to Files or to Photos) finds the copy by its
// record and removes it, and leaves only the delivered movie and the user's
// own files.
TEST_F(ExportDestinationStoreTest, TheHiddenCopyOfADeliveryKilledBeforeItsRenameGoesAtTheNextDelivery)
{
    const char* const folderVariable = "KAVRO_EDITOR_TEST_DELIVERY_FOLDER";
    const char* const exportVariable = "KAVRO_EDITOR_TEST_DELIVERY_EXPORT";
    const char* const locklessVariable = "KAVRO_EDITOR_TEST_DELIVERY_LOCKLESS";
    if (qEnvironmentVariableIsSet(folderVariable)) {
        // The child: killed once the copy is complete, as it takes its name.
        const QString exportPath = qEnvironmentVariable(exportVariable);
        const bool lockless = qEnvironmentVariableIsSet(locklessVariable);
        FileSystemFaults kill([lockless](FileOperation operation, const QString& path) {
            if (operation == FileOperation::rename && path.endsWith(QStringLiteral("/A.mp4")))
                ::kill(::getpid(), SIGKILL);
            return lockless ? withoutLocks(operation, path) : 0;
        });
        KavroExportDestinationStore::copyExport(exportPath, qEnvironmentVariable(folderVariable),
                                                fileSHA256Hex(exportPath));
        ADD_FAILURE() << "not killed";
        return;
    }

    const struct {
        const char* name;
        Destination destination;
        QString folder;
        bool lockless;
    } cases[] = {
        {"Files", Destination::files, m_movies, false},
        {"Photos", Destination::photos, m_videos, false},
        {"Files without locks", Destination::files, m_dir.filePath(QStringLiteral("NoLocks")), true},
    };
    m_store->bind(kAlice);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir().mkpath(c.folder));
        // The child's own temporary folders stay inside this test's.
        const QString temporary = m_dir.filePath(QStringLiteral("child-tmp"));
        ASSERT_TRUE(QDir().mkpath(temporary));
        QList<QPair<QByteArray, QByteArray>> variables{{folderVariable, QFile::encodeName(c.folder)},
                                                       {exportVariable, QFile::encodeName(m_export)},
                                                       {kParentHome, QFile::encodeName(m_dir.path())},
                                                       {"TMPDIR", QFile::encodeName(temporary)}};
        if (c.lockless)
            variables.append(qMakePair(QByteArray(locklessVariable), QByteArray("1")));
        pid_t child = 0;
        ASSERT_EQ(testing::startCurrentTestInChild(variables, child), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        const QStringList left = namesIn(c.folder);
        ASSERT_EQ(left.size(), 1);
        ASSERT_TRUE(left.first().startsWith(KavroExportDestinationStore::temporaryPrefix));
        EXPECT_EQ(QFileInfo(c.folder + QLatin1Char('/') + left.first()).size(), QFileInfo(m_export).size());
        ASSERT_EQ(records().size(), 1);

        const QString outside = m_dir.filePath(QStringLiteral("outside-%1").arg(c.name));
        QStringList expected = placeLookAlikes(c.folder, outside);
        std::optional<FileSystemFaults> noLocks;
        if (c.lockless)
            noLocks.emplace(&withoutLocks);
        if (c.destination == Destination::files)
            useFolder(*m_store, c.folder);
        else
            m_store->setDestination(Destination::photos);
        deliver(m_export, kAlice);
        expected.append(QStringLiteral("A.mp4"));
        expected.sort();
        EXPECT_EQ(namesIn(c.folder).join(u'|').toStdString(), expected.join(u'|').toStdString());
        EXPECT_EQ(readBytes(c.folder + QStringLiteral("/A.mp4")), readBytes(m_export));
        EXPECT_EQ(readBytes(outside), "what the link points to");
        EXPECT_TRUE(records().isEmpty()) << records().join(u' ').toStdString();
    }
}

// A sweep while a delivery of this process is writing its hidden copy leaves
// that copy alone: its record names a live process. Also where the file
// system has no locks, and the copy is not locked.
TEST_F(ExportDestinationStoreTest, ASweepDuringADeliveryLeavesItsHiddenCopy)
{
    for (const bool lockless : {false, true}) {
        SCOPED_TRACE(lockless ? "without locks" : "with locks");
        const QString folder = m_dir.filePath(lockless ? QStringLiteral("NoLocks") : QStringLiteral("Locks"));
        ASSERT_TRUE(QDir().mkpath(folder));
        QStringList swept{QStringLiteral("not yet")};
        QStringList noted;
        {
            FileSystemFaults seam([&](FileOperation operation, const QString& path) {
                if (operation == FileOperation::rename && path.endsWith(QStringLiteral("/A.mp4"))) {
                    noted = records();
                    swept = KavroExportDestinationStore::sweepRecordedDeliveries();
                }
                return lockless ? withoutLocks(operation, path) : 0;
            });
            EXPECT_EQ(KavroExportDestinationStore::copyExport(m_export, folder, fileSHA256Hex(m_export)),
                      folder + QStringLiteral("/A.mp4"));
        }
        EXPECT_EQ(swept.join(u'|').toStdString(), "");
        EXPECT_EQ(noted.size(), 1);
        EXPECT_EQ(namesIn(folder).join(u'|').toStdString(), "A.mp4");
        EXPECT_EQ(readBytes(folder + QStringLiteral("/A.mp4")), readBytes(m_export));
        EXPECT_TRUE(records().isEmpty());
    }
}

// A recorded leftover is removed only while its name still names the file
// the sweep opened and locked: a file put at that name in between stays, and
// so does its record, so a later sweep removes it. A record of this very
// process (its id and start time) keeps its copy; one of a process that only
// had the same id (another start time) does not; a record whose copy is gone
// goes.
TEST_F(ExportDestinationStoreTest, ASweepRemovesOnlyWhatItsRecordsName)
{
    const quint64 start = processStartTime(::getpid()).value();
    const QString name = edittest::newHiddenName();
    const QString path = m_movies + QLatin1Char('/') + name;
    const QString live = m_movies + QLatin1Char('/') + edittest::newHiddenName();
    const QString gone = edittest::newHiddenName();
    writeBytes(path, "left by a killed delivery");
    writeBytes(live, "being written");
    edittest::writeDeliveryRecord(m_movies, name, ::getpid(), start + 1);
    edittest::writeDeliveryRecord(m_movies, QFileInfo(live).fileName(), ::getpid(), start);
    edittest::writeDeliveryRecord(m_movies, gone, ::getpid(), start + 1);
    const QString replacement = m_dir.filePath(QStringLiteral("replacement"));
    writeBytes(replacement, "put at the name meanwhile");
    QStringList swept{QStringLiteral("not yet")};
    {
        int replaced = 0;
        FileSystemFaults seam([&](FileOperation operation, const QString& at) {
            if (operation == FileOperation::remove && at == path && replaced++ == 0) {
                EXPECT_EQ(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(path).constData()), 0);
            }
            return 0;
        });
        swept = KavroExportDestinationStore::sweepRecordedDeliveries();
        EXPECT_EQ(replaced, 1);
    }
    EXPECT_EQ(swept.join(u'|').toStdString(), "");
    EXPECT_EQ(readBytes(path), "put at the name meanwhile");
    EXPECT_EQ(records().size(), 2);
    EXPECT_EQ(KavroExportDestinationStore::sweepRecordedDeliveries().join(u'|').toStdString(), path.toStdString());
    EXPECT_EQ(namesIn(m_movies).join(u'|').toStdString(), QFileInfo(live).fileName().toStdString());
    EXPECT_EQ(records().size(), 1);
}

// Another process of this install delivers into the same folder and is held
// between its copy and its rename. A sweep here, alone and as a delivery of
// this process begins, leaves its hidden copy, and the held delivery then
// completes. Once that process is killed the copy is removed.
TEST_F(ExportDestinationStoreTest, TheHiddenCopyOfAnotherLiveProcessStays)
{
    const char* const folderVariable = "KAVRO_EDITOR_TEST_HELD_FOLDER";
    const char* const exportVariable = "KAVRO_EDITOR_TEST_HELD_EXPORT";
    const char* const signalsVariable = "KAVRO_EDITOR_TEST_HELD_SIGNALS";
    constexpr int kPatience = 60000;
    if (qEnvironmentVariableIsSet(folderVariable)) {
        // The child: tells it holds a complete copy as it is about to rename
        // it, and renames once told to go on.
        const QString signalFolder = qEnvironmentVariable(signalsVariable);
        const QString exportPath = qEnvironmentVariable(exportVariable);
        FileSystemFaults hold([&](FileOperation operation, const QString& path) {
            if (operation == FileOperation::rename && path.endsWith(QStringLiteral("/A.mp4"))) {
                writeBytes(signalFolder + QStringLiteral("/held"), {});
                EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(signalFolder + QStringLiteral("/go")); },
                                            kPatience));
            }
            return 0;
        });
        EXPECT_EQ(KavroExportDestinationStore::copyExport(exportPath, qEnvironmentVariable(folderVariable),
                                                          fileSHA256Hex(exportPath)),
                  qEnvironmentVariable(folderVariable) + QStringLiteral("/A.mp4"));
        return;
    }

    const QString other = m_exports + QStringLiteral("/B.mp4");
    writeBytes(other, QByteArray("another movie ").repeated(800));
    const struct {
        const char* name;
        bool killed;
    } cases[] = {{"let go", false}, {"killed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = m_dir.filePath(QStringLiteral("shared-%1").arg(c.killed));
        const QString signalFolder = m_dir.filePath(QStringLiteral("signals-%1").arg(c.killed));
        const QString temporary = m_dir.filePath(QStringLiteral("child-tmp"));
        for (const QString& made : {folder, signalFolder, temporary})
            ASSERT_TRUE(QDir().mkpath(made));
        pid_t child = 0;
        ASSERT_EQ(testing::startCurrentTestInChild({{folderVariable, QFile::encodeName(folder)},
                                                    {exportVariable, QFile::encodeName(m_export)},
                                                    {signalsVariable, QFile::encodeName(signalFolder)},
                                                    {kParentHome, QFile::encodeName(m_dir.path())},
                                                    {"TMPDIR", QFile::encodeName(temporary)}},
                                                   child),
                  0);
        int status = 0;
        bool ended = false;
        const bool held = QTest::qWaitFor(
            [&] {
                ended = ended || ::waitpid(child, &status, WNOHANG) == child;
                return ended || QFileInfo::exists(signalFolder + QStringLiteral("/held"));
            },
            kPatience);
        if (!held || ended) {
            if (!ended)
                ::kill(child, SIGKILL);
            FAIL() << "the child did not reach its rename; status " << status;
        }
        const QStringList copies = namesIn(folder);
        ASSERT_EQ(copies.size(), 1) << copies.join(u' ').toStdString();
        const QString copy = folder + QLatin1Char('/') + copies.first();
        ASSERT_TRUE(copies.first().startsWith(KavroExportDestinationStore::temporaryPrefix));
        EXPECT_EQ(QFileInfo(copy).size(), QFileInfo(m_export).size());

        if (c.killed) {
            ASSERT_EQ(::kill(child, SIGKILL), 0);
            ASSERT_EQ(::waitpid(child, &status, 0), child);
        }
        EXPECT_EQ(KavroExportDestinationStore::sweepRecordedDeliveries().join(u'|').toStdString(),
                  c.killed ? copy.toStdString() : std::string());
        EXPECT_EQ(KavroExportDestinationStore::copyExport(other, folder, fileSHA256Hex(other)),
                  folder + QStringLiteral("/B.mp4"));
        EXPECT_EQ(QFileInfo::exists(copy), !c.killed);

        if (!c.killed) {
            writeBytes(signalFolder + QStringLiteral("/go"), {});
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            EXPECT_TRUE(readBytes(folder + QStringLiteral("/A.mp4")) == readBytes(m_export));
        }
        QStringList expected{QStringLiteral("B.mp4")};
        if (!c.killed)
            expected.prepend(QStringLiteral("A.mp4"));
        EXPECT_EQ(namesIn(folder).join(u'|').toStdString(), expected.join(u'|').toStdString());
        EXPECT_TRUE(readBytes(folder + QStringLiteral("/B.mp4")) == readBytes(other));
        EXPECT_TRUE(records().isEmpty()) << records().join(u' ').toStdString();
    }
}

// The name of a save temporary of the writer given, in the records folder.
QString saveTemporaryOf(const ProcessIdentity& writer)
{
    return KavroExportDestinationStore::deliveryRecordsFolder() +
           QStringLiteral("/.kavro-save-%1-%2-%3-%4-00000000000000ab")
               .arg(writer.machineID, writer.bootID)
               .arg(writer.processID)
               .arg(writer.processStart);
}

// Several computers share the records folder when the home folder is on a
// network. A sweep leaves everything of another computer's deliveries (the
// hidden copy, the record and a record's save temporary), whether or not
// its process id names a process here, and removes those of an earlier boot
// of this computer even when their id names a process running now. The
// other computers' own sweeps remove their leftovers. Their deliveries are
// real ones, killed as they write their record and as their copy takes its
// name.
TEST_F(ExportDestinationStoreTest, ASweepLeavesAnotherComputersDeliveriesAndRemovesAnEarlierBootsOnes)
{
    const char* const folderVariable = "KAVRO_EDITOR_TEST_ELSEWHERE_FOLDER";
    const char* const exportVariable = "KAVRO_EDITOR_TEST_ELSEWHERE_EXPORT";
    const char* const killVariable = "KAVRO_EDITOR_TEST_ELSEWHERE_KILL_AT";
    const char* const machineVariable = "KAVRO_EDITOR_TEST_ELSEWHERE_MACHINE";
    const QString here = QStringLiteral("0123456789abcdef0123456789abcdef");
    const QString thisBoot = QStringLiteral("11111111111111111111111111111111");
    const QString other = QStringLiteral("fedcba9876543210fedcba9876543210");
    const QString third = QStringLiteral("abababababababababababababababab");
    const QString earlierBoot = QStringLiteral("22222222222222222222222222222222");
    if (qEnvironmentVariableIsSet(folderVariable)) {
        // The child, on another computer: killed at the step it is told.
        const ComputerIdentityOverride elsewhere(qEnvironmentVariable(machineVariable), thisBoot);
        const QString exportPath = qEnvironmentVariable(exportVariable);
        const bool atRecord = qEnvironmentVariable(killVariable) == QLatin1String("record");
        const QString records = KavroExportDestinationStore::deliveryRecordsFolder() + QLatin1Char('/');
        FileSystemFaults kill([atRecord, records](FileOperation operation, const QString& path) {
            if (atRecord ? operation == FileOperation::write && path.startsWith(records)
                         : operation == FileOperation::rename && path.endsWith(QStringLiteral("/A.mp4")))
                ::kill(::getpid(), SIGKILL);
            return 0;
        });
        KavroExportDestinationStore::copyExport(exportPath, qEnvironmentVariable(folderVariable), fileSHA256Hex(exportPath));
        ADD_FAILURE() << "not killed";
        return;
    }

    const ComputerIdentityOverride computer(here, thisBoot);
    struct Left {
        std::string name;
        QStringList paths; // the hidden copy, the record, a save temporary
        bool stays;
    };
    std::vector<Left> left;
    const auto made = [&](std::string name, const QStringList& moviesBefore, const QStringList& recordsBefore,
                          bool stays) {
        QStringList paths;
        for (const QString& name : namesIn(m_movies))
            if (!moviesBefore.contains(name))
                paths.append(m_movies + QLatin1Char('/') + name);
        for (const QString& name : records())
            if (!recordsBefore.contains(name))
                paths.append(KavroExportDestinationStore::deliveryRecordsFolder() + QLatin1Char('/') + name);
        EXPECT_FALSE(paths.isEmpty()) << name;
        left.push_back({std::move(name), paths, stays});
    };

    const QString temporary = m_dir.filePath(QStringLiteral("child-tmp"));
    ASSERT_TRUE(QDir().mkpath(temporary));
    // Each on a computer of its own: a computer's sweep removes its own
    // leftovers, which the second delivery's would otherwise do.
    for (const auto& [step, machine] : {std::pair{"record", other}, std::pair{"rename", third}}) {
        const QStringList moviesBefore = namesIn(m_movies);
        const QStringList recordsBefore = records();
        pid_t child = 0;
        ASSERT_EQ(testing::startCurrentTestInChild({{folderVariable, QFile::encodeName(m_movies)},
                                                    {exportVariable, QFile::encodeName(m_export)},
                                                    {killVariable, step},
                                                    {machineVariable, machine.toUtf8()},
                                                    {kParentHome, QFile::encodeName(m_dir.path())},
                                                    {"TMPDIR", QFile::encodeName(temporary)}},
                                                   child),
                  0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        made(std::string("another computer's, killed at its ") + step, moviesBefore, recordsBefore, true);
    }
    // By hand: writers whose process id is this process's, which runs.
    const ProcessIdentity self = thisProcess();
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const struct {
        const char* name;
        ProcessIdentity writer;
        bool stays;
    } cases[] = {
        {"another computer's, its id this process's", {other, thisBoot, self.processID, self.processStart}, true},
        {"an earlier boot's, its id this process's", {here, earlierBoot, self.processID, self.processStart}, false},
        {"an earlier boot's, its id gone", {here, earlierBoot, ended, 1}, false},
    };
    for (const auto& c : cases) {
        const QStringList moviesBefore = namesIn(m_movies);
        const QStringList recordsBefore = records();
        const QString name = edittest::newHiddenName();
        writeBytes(m_movies + QLatin1Char('/') + name, "a copy being written, or left");
        edittest::writeDeliveryRecord(m_movies, name, c.writer.processID, c.writer.processStart, c.writer.machineID,
                                      c.writer.bootID);
        writeBytes(saveTemporaryOf(c.writer), "{\"folder\":");
        made(c.name, moviesBefore, recordsBefore, c.stays);
    }

    const auto check = [&left](const char* when, const std::function<bool(const Left&)>& stays) {
        for (const Left& l : left) {
            SCOPED_TRACE(std::string(when) + ": " + l.name);
            for (const QString& path : l.paths)
                EXPECT_EQ(QFileInfo::exists(path), stays(l)) << path.toStdString();
        }
    };
    KavroExportDestinationStore::sweepRecordedDeliveries();
    check("swept here", [](const Left& l) { return l.stays; });
    // A delivery here leaves them too.
    EXPECT_EQ(KavroExportDestinationStore::copyExport(m_export, m_movies, fileSHA256Hex(m_export)),
              m_movies + QStringLiteral("/A.mp4"));
    check("after a delivery here", [](const Left& l) { return l.stays; });

    // On their own computers, the killed deliveries leave nothing.
    for (const QString& there : {other, third}) {
        const ComputerIdentityOverride onTheOther(there, thisBoot);
        KavroExportDestinationStore::sweepRecordedDeliveries();
    }
    left.resize(2);
    check("swept on their computers", [](const Left&) { return false; });
}

// Two processes of this install deliver a movie of the same name into one
// folder at once, each a different movie: started together, and meeting
// at the rename of the name both want, or one sweeping the records folder
// while the other writes its record. Every delivery succeeds, as "A.mp4"
// and "A-2.mp4", one movie each, and nothing else is left.
TEST_F(ExportDestinationStoreTest, TwoProcessesDeliveringIntoOneFolderAtOnceAllSucceed)
{
    const char* const folderVariable = "KAVRO_EDITOR_TEST_PAIR_FOLDER";
    const char* const exportVariable = "KAVRO_EDITOR_TEST_PAIR_EXPORT";
    const char* const signalsVariable = "KAVRO_EDITOR_TEST_PAIR_SIGNALS";
    const char* const roleVariable = "KAVRO_EDITOR_TEST_PAIR_ROLE";
    const char* const meetingVariable = "KAVRO_EDITOR_TEST_PAIR_MEETING";
    constexpr int kPatience = 60000;
    if (qEnvironmentVariableIsSet(folderVariable)) {
        // A child: "first" or "second", meeting the other where told.
        const QString folder = qEnvironmentVariable(folderVariable);
        const QString signalFolder = qEnvironmentVariable(signalsVariable);
        const QString exportPath = qEnvironmentVariable(exportVariable);
        const QString role = qEnvironmentVariable(roleVariable);
        const QString meeting = qEnvironmentVariable(meetingVariable);
        const QString records = KavroExportDestinationStore::deliveryRecordsFolder() + QLatin1Char('/');
        const QString otherRole = role == QLatin1String("first") ? QStringLiteral("second") : QStringLiteral("first");
        const auto tell = [&](const QString& what) { writeBytes(signalFolder + QLatin1Char('/') + what, {}); };
        const auto await = [&](const QString& what) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(signalFolder + QLatin1Char('/') + what); },
                                        kPatience))
                << what.toStdString();
        };
        bool atRename = false;
        bool waitedToSweep = false;
        bool heldRecord = false;
        FileSystemFaults meet([&](FileOperation operation, const QString& path) {
            if (meeting == QLatin1String("rename") && operation == FileOperation::rename &&
                path == folder + QStringLiteral("/A.mp4") && !atRename) {
                atRename = true;
                tell(role + QStringLiteral("-at-rename"));
                await(otherRole + QStringLiteral("-at-rename"));
            }
            if (meeting == QLatin1String("sweep") && operation == FileOperation::write && path.startsWith(records) &&
                path.endsWith(QStringLiteral(".json"))) {
                // The first holds its record's save temporary while the second sweeps.
                if (role == QLatin1String("first") && !heldRecord) {
                    heldRecord = true;
                    tell(QStringLiteral("first-writing-its-record"));
                    await(QStringLiteral("second-swept"));
                } else if (role == QLatin1String("second")) {
                    tell(QStringLiteral("second-swept"));
                }
            }
            if (meeting == QLatin1String("sweep") && role == QLatin1String("second") &&
                operation == FileOperation::inspect && path == folder && !waitedToSweep) {
                waitedToSweep = true;
                await(QStringLiteral("first-writing-its-record"));
            }
            return 0;
        });
        tell(role + QStringLiteral("-started"));
        await(otherRole + QStringLiteral("-started"));
        try {
            const QString delivered = KavroExportDestinationStore::copyExport(exportPath, folder, fileSHA256Hex(exportPath));
            EXPECT_TRUE(delivered == folder + QStringLiteral("/A.mp4") || delivered == folder + QStringLiteral("/A-2.mp4"))
                << delivered.toStdString();
        } catch (const Error& error) {
            ADD_FAILURE() << error.message().toStdString();
        }
        return;
    }

    const QString otherExports = m_dir.filePath(QStringLiteral("other-exports"));
    ASSERT_TRUE(QDir().mkpath(otherExports));
    const QString otherExport = otherExports + QStringLiteral("/A.mp4");
    writeBytes(otherExport, QByteArray("another movie ").repeated(1200));
    const QString temporary = m_dir.filePath(QStringLiteral("child-tmp"));
    ASSERT_TRUE(QDir().mkpath(temporary));
    constexpr int kRounds = 8;
    int deliveries = 0;
    int failed = 0;
    for (const char* meeting : {"start", "rename", "sweep"}) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(meeting) + " round " + std::to_string(round));
            const QString tag = QStringLiteral("%1-%2").arg(QLatin1String(meeting)).arg(round);
            const QString folder = m_dir.filePath(QStringLiteral("pair-") + tag);
            const QString signalFolder = m_dir.filePath(QStringLiteral("signals-") + tag);
            ASSERT_TRUE(QDir().mkpath(folder) && QDir().mkpath(signalFolder));
            pid_t children[2] = {0, 0};
            const QString exports[2] = {m_export, otherExport};
            const char* const roles[2] = {"first", "second"};
            for (int i = 0; i < 2; ++i) {
                ASSERT_EQ(testing::startCurrentTestInChild({{folderVariable, QFile::encodeName(folder)},
                                                            {exportVariable, QFile::encodeName(exports[i])},
                                                            {signalsVariable, QFile::encodeName(signalFolder)},
                                                            {roleVariable, roles[i]},
                                                            {meetingVariable, meeting},
                                                            {kParentHome, QFile::encodeName(m_dir.path())},
                                                            {"TMPDIR", QFile::encodeName(temporary)}},
                                                           children[i]),
                          0);
            }
            for (const pid_t child : children) {
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                ++deliveries;
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    ++failed;
                    ADD_FAILURE() << "a delivery failed; status " << status;
                }
            }
            EXPECT_EQ(namesIn(folder).join(u'|').toStdString(), "A-2.mp4|A.mp4");
            const QByteArray delivered[2] = {readBytes(folder + QStringLiteral("/A.mp4")),
                                             readBytes(folder + QStringLiteral("/A-2.mp4"))};
            const QByteArray movies[2] = {readBytes(m_export), readBytes(otherExport)};
            EXPECT_TRUE((delivered[0] == movies[0] && delivered[1] == movies[1]) ||
                        (delivered[0] == movies[1] && delivered[1] == movies[0]));
            EXPECT_TRUE(records().isEmpty()) << records().join(u' ').toStdString();
        }
    }
    EXPECT_EQ(failed, 0) << "of " << deliveries;
}

// When this computer's records folder cannot take a delivery's record (full,
// or read-only), the sentence names that folder and what to do, the sheet
// of a chosen folder says the same (choosing the folder again would not
// help), and nothing is left in the user's folder.
TEST_F(ExportDestinationStoreTest, ARecordsFolderThatCannotBeWrittenIsNamed)
{
    const QString recordsFolder = KavroExportDestinationStore::deliveryRecordsFolder();
    const struct {
        const char* name;
        Destination destination;
        QString folder;
        int error;
    } cases[] = {
        {"Files, full", Destination::files, m_movies, ENOSPC},
        {"Files, read-only", Destination::files, m_movies, EROFS},
        {"Photos, full", Destination::photos, m_videos, ENOSPC},
    };
    m_store->bind(kAlice);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.destination == Destination::files)
            useFolder(*m_store, c.folder);
        else
            m_store->setDestination(Destination::photos);
        const QString sentence =
            QStringLiteral("The video \u201CA.mp4\u201D could not be saved into the folder \u201C") +
            QFileInfo(c.folder).fileName() +
            QStringLiteral("\u201D because this computer\u2019s application-data folder \u201C") + recordsFolder +
            QStringLiteral("\u201D is full or cannot be written: ") + QString::fromLocal8Bit(std::strerror(c.error)) +
            QStringLiteral(". Free some space there or fix its permissions, then try again.");
        FileSystemFaults unwritable([&](FileOperation operation, const QString& path) {
            return (operation == FileOperation::write || operation == FileOperation::createFolder) &&
                           path.startsWith(recordsFolder)
                       ? c.error
                       : 0;
        });
        try {
            deliver(m_export, kAlice);
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.message().toStdString(), sentence.toStdString());
        }
        EXPECT_EQ(m_store->error().value_or(QString()).toStdString(),
                  c.destination == Destination::files ? sentence.toStdString() : std::string());
        EXPECT_TRUE(namesIn(c.folder).isEmpty()) << namesIn(c.folder).join(u' ').toStdString();
        EXPECT_TRUE(records().isEmpty()) << records().join(u' ').toStdString();
    }
}

} // namespace
} // namespace kavro
