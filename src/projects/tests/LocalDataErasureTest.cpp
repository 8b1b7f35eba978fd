/*
 * Tests erasing an account's local data with deleteLocalData, in its two modes. With the second
 * argument false, the account's folders go while another account's folders stay. With it true,
 * JSON record files are removed and videos and folders are kept. The tests also check that links
 * are never followed out of the account, that an account with an attachment in progress is
 * refused, and that a failure stops the erasure. Each test builds its folders under the fixture's
 * `dir` and checks what is left with filesBelow.
 */
#include "ProjectStoreTestSupport.h"

#include "testing/AsyncTest.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>

#include <unistd.h>

namespace kavro {
namespace {

using testing::expectStoreError;
using Kind = ProjectStore::StoreError::Kind;

// Documents and Support are folders inside the test's own directory. The first test checks that a
// store made with makeStore(true) puts its root at the first of deviceFolders, so these paths
// match where that store writes.
class LocalDataErasureTest : public testing::StoreFixture {
protected:
    QString documents() const { return dir.filePath(QStringLiteral("Documents")); }
    QString support() const { return dir.filePath(QStringLiteral("Support")); }

    // The seven per-account folders of a store on the device's storage.
    QStringList deviceFolders(const QString& account) const
    {
        // All seven paths end in the same key, so two accounts' lists differ only in that last
        // part. That lets the first test put "me" and "them" side by side and check that only one
        // set goes.
        const QString key = accountKey(account);
        return {documents() + QStringLiteral("/KavroVrel/Accounts/") + key,
                documents() + QStringLiteral("/KavroVrel/Captures/Accounts/") + key,
                support() + QStringLiteral("/KavroVrel/Accounts/") + key,
                support() + QStringLiteral("/KavroVrel/Camera/") + key,
                support() + QStringLiteral("/KavroVrel/CameraRouter/") + key,
                support() + QStringLiteral("/KavroVrel/Wired/") + key,
                support() + QStringLiteral("/KavroVrel/Link/Accounts/") + key};
    }

    // Lists every entry below `folder` as a sorted path relative to it, counting folders and
    // hidden entries, so the expected lists compare in a fixed order. mid(size + 1) drops the
    // folder and its slash: "/t/root/P/original.mov" under "/t/root" becomes "P/original.mov".
    // Links are listed as entries, not followed.
    static QStringList filesBelow(const QString& folder)
    {
        QStringList found;
        QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found.append(it.next().mid(folder.size() + 1));
        found.sort();
        return found;
    }
};

TEST_F(LocalDataErasureTest, RemovesEveryFolderOfTheAccountOnTheDevice)
{
    store = makeStore(true);
    EXPECT_TRUE(store->usesDeviceStorage());
    const QStringList mine = deviceFolders(QStringLiteral("me"));
    const QStringList theirs = deviceFolders(QStringLiteral("them"));
    // A file in every folder of both accounts makes it visible which folders the erasure reached.
    for (const QString& folder : mine + theirs)
        writeAll(folder + QStringLiteral("/data/file.bin"), "x");

    store->setAccount(QStringLiteral("me"));
    ASSERT_EQ(store->root(), mine.front());
    // The project and the stale error are there to show that the erasure empties the list and
    // clears the error.
    store->createProject(QStringLiteral("T"), QStringLiteral("S"));
    store->setError(QStringLiteral("old"));

    store->deleteLocalData(QStringLiteral("me"), false);
    for (const QString& folder : mine)
        EXPECT_FALSE(QFileInfo::exists(folder)) << folder.toStdString();
    for (const QString& folder : theirs)
        EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/data/file.bin"))) << folder.toStdString();
    EXPECT_TRUE(store->projects().isEmpty());
    EXPECT_FALSE(store->error());

    // Nothing left: nothing to do, no error.
    EXPECT_NO_THROW(store->deleteLocalData(QStringLiteral("me"), false));
}

TEST_F(LocalDataErasureTest, RecordsOnlyKeepsVideosAndFolders)
{
    const QUuid id = signInWithProject(QStringLiteral("me"));
    const QString root = store->root();
    const QString folder = store->projectFolder(id);
    writeAll(folder + QStringLiteral("/.pending-original.json"), "{}");
    writeAll(folder + QStringLiteral("/review-decisions.json"), "{}");
    writeAll(folder + QStringLiteral("/original.mov"), "movie");
    writeAll(folder + QStringLiteral("/X.JSON"), "{}");
    writeAll(folder + QStringLiteral("/looks.json/inner.json"), "{}");
    writeAll(folder + QStringLiteral("/looks.json/keep.txt"), "t");

    // Records-only erasure. It removes .pending-original.json, review-decisions.json, the
    // upper-case X.JSON, looks.json/inner.json and the account's projects.json. It keeps the
    // folder named looks.json and the files that are not JSON.
    store->deleteLocalData(QStringLiteral("me"), true);
    const QString name = QFileInfo(folder).fileName();
    EXPECT_EQ(filesBelow(root), (QStringList{name, name + QStringLiteral("/looks.json"),
                                              name + QStringLiteral("/looks.json/keep.txt"),
                                              name + QStringLiteral("/original.mov")}));
    EXPECT_TRUE(store->projects().isEmpty());
}

TEST_F(LocalDataErasureTest, NeverFollowsSymbolicLinksOutOfTheAccount)
{
    const QUuid id = signInWithProject(QStringLiteral("me"));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    writeAll(outside + QStringLiteral("/precious.json"), "keep");
    writeAll(outside + QStringLiteral("/precious.mov"), "keep");
    const QString folder = store->projectFolder(id);
    // Two links point outside the account: "linked" to a whole folder and "link.json" to a JSON
    // file. A records-only pass that followed either one would delete precious.json.
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                        QFile::encodeName(folder + QStringLiteral("/linked")).constData()),
              0);
    ASSERT_EQ(::symlink(QFile::encodeName(outside + QStringLiteral("/precious.json")).constData(),
                        QFile::encodeName(folder + QStringLiteral("/link.json")).constData()),
              0);

    // The records-only pass runs first, so the full erasure then meets the links that are left.
    for (const bool recordsOnly : {true, false}) {
        SCOPED_TRACE(recordsOnly);
        store->deleteLocalData(QStringLiteral("me"), recordsOnly);
        EXPECT_EQ(filesBelow(outside), (QStringList{QStringLiteral("precious.json"), QStringLiteral("precious.mov")}));
        EXPECT_EQ(readAll(outside + QStringLiteral("/precious.json")), QByteArray("keep"));
    }
    EXPECT_FALSE(QFileInfo::exists(accountRoot(QStringLiteral("me"))));

    // A link in place of the account's whole folder is removed as a link.
    QDir().mkpath(base + QStringLiteral("/Accounts"));
    // The account's root itself is now a link to the outside folder. Both erasures must remove the
    // link and leave its target whole.
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                        QFile::encodeName(accountRoot(QStringLiteral("me"))).constData()),
              0);
    store->deleteLocalData(QStringLiteral("me"), true);
    store->deleteLocalData(QStringLiteral("me"), false);
    EXPECT_FALSE(QFileInfo(accountRoot(QStringLiteral("me"))).isSymLink());
    EXPECT_EQ(filesBelow(outside), (QStringList{QStringLiteral("precious.json"), QStringLiteral("precious.mov")}));
}

TEST_F(LocalDataErasureTest, BusyAccountIsRefusedOthersAreNot)
{
    const QUuid id = signInWithProject(QStringLiteral("me"));
    // Marks an attachment in progress for this project, which is what makes the account busy.
    ProjectStoreTestAccess::beginVideoImport(*store, {QStringLiteral("me"), id});
    expectStoreError(Kind::recordingSaveBusy, [&] { store->deleteLocalData(QStringLiteral("me"), false); });
    EXPECT_TRUE(QFileInfo(store->projectFolder(id)).isDir());
    EXPECT_EQ(store->projects().size(), 1);

    // The "other" account was never signed in. Its folder is still erased, and the list of the
    // signed-in account is untouched.
    writeAll(accountRoot(QStringLiteral("other")) + QStringLiteral("/projects.json"), "[]");
    store->deleteLocalData(QStringLiteral("other"), false);
    EXPECT_FALSE(QFileInfo::exists(accountRoot(QStringLiteral("other"))));
    // Another account's erasure leaves the current list alone.
    EXPECT_EQ(store->projects().size(), 1);
}

TEST_F(LocalDataErasureTest, FailuresStopTheErasureWhereTheyHappen)
{
    const QUuid id = signInWithProject(QStringLiteral("me"));
    const QString folder = store->projectFolder(id);
    writeAll(folder + QStringLiteral("/a.json"), "{}");
    writeAll(folder + QStringLiteral("/z.json"), "{}");
    {
        // A walk that fails removes nothing of the folder.
        const QString root = store->root();
        // Fails only the read of the account root itself, that is, the listing that starts the
        // walk. failures() == 1 shows the walk was tried once and stopped there, before any file
        // was removed.
        FileSystemFaults faults([root](FileOperation operation, const QString& path) {
            return operation == FileOperation::read && path == root ? EIO : 0;
        });
        EXPECT_THROW(store->deleteLocalData(QStringLiteral("me"), true), FileError);
        EXPECT_EQ(faults.failures(), 1);
    }
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/a.json")));
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/z.json")));
    EXPECT_TRUE(QFileInfo::exists(indexPath()));
    EXPECT_EQ(store->projects().size(), 1);
    {
        // With removes faulted, the full erasure throws and the in-memory list keeps its project.
        FileSystemFaults faults(FileOperation::remove);
        EXPECT_THROW(store->deleteLocalData(QStringLiteral("me"), false), FileError);
    }
    EXPECT_EQ(store->projects().size(), 1);
}

} // namespace
} // namespace kavro
