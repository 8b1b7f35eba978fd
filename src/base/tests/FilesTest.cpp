/*
 * Exercises the file helpers against a real temporary directory: the check on safe entry names,
 * bounded reads of regular files, tree removal, no-replace rename, atomic writes, and the sweep of
 * leftover save temporaries. Symbolic links are treated as entries in their own right and never
 * followed. FileSystemFaults hooks run inside operations, either to observe intermediate state or
 * to inject an errno. Each failure case then checks that the previous files are untouched, and
 * nested hooks restore the outer one. Save-temporary names carry computer, boot and process
 * identities, overridden here so that the sweep's keep-or-remove decisions are predictable.
 */
#include "base/Files.h"
#include "base/ProcessIdentity.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>

namespace kavro {
namespace {

// A fatal ASSERT inside a helper only returns from the helper, and the calling test carries on; a
// later content check will then fail.
void writeRaw(const QString& path, const QByteArray& data)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(data), data.size());
}

// A file that cannot be opened reads as "<missing>", a text no test writes, so comparisons against
// expected contents fail visibly.
QByteArray readRaw(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<missing>";
    return file.readAll();
}

// The link is created with the raw system call, so its target may not exist, which the
// dangling-link cases need.
void symlinkTo(const QString& target, const QString& link)
{
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
}

// Hidden and system entries are included, so dot-prefixed temporaries show up, and names are
// sorted so lists can be compared exactly.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Returns the FileError kind, or nullopt when f completes; exceptions of other types propagate and
// fail the test.
template <typename F>
std::optional<FileError::Kind> errorKindOf(F&& f)
{
    try {
        f();
    } catch (const FileError& error) {
        return error.kind();
    }
    return std::nullopt;
}

class FilesTest : public ::testing::Test {
protected:
    // Every path in the tests lies under this directory, so a failure to create it stops the test
    // before any file is touched.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString path(const QString& relative) const { return m_dir.filePath(relative); }

    QTemporaryDir m_dir;
};

TEST(SafePathComponent, AcceptsOnlyOneRealEntryName)
{
    struct Case {
        QString name;
        bool safe;
    };
    // A lone high surrogate followed by "x" is not valid UTF-16, so the name has no UTF-8 form and
    // has to be refused.
    const QString lone = QString(QChar(0xD800)) + QStringLiteral("x");
    // The length limit is 255 bytes of UTF-8, not 255 characters. 127 × "é" (2 bytes each) + "a" =
    // 255 bytes passes, and 128 × "é" = 256 bytes fails. Dots beyond "." and "..", spaces and
    // backslashes are allowed; slashes, NUL and empty names are not.
    const Case cases[] = {
        {QStringLiteral("original.mov"), true},
        {QStringLiteral(".pending-original.json"), true},
        {QStringLiteral("..."), true},
        {QStringLiteral("a b\\c"), true},
        {QStringLiteral("Übung 🎬.mov"), true},
        {QString(255, QLatin1Char('a')), true},
        {QString(127, QChar(0x00E9)) + QStringLiteral("a"), true}, // 255 bytes in UTF-8
        {QString(), false},
        {QStringLiteral("."), false},
        {QStringLiteral(".."), false},
        {QStringLiteral("/"), false},
        {QStringLiteral("a/b"), false},
        {QStringLiteral("original.mov/x"), false},
        {QStringLiteral("../x"), false},
        {QStringLiteral("a") + QChar(0) + QStringLiteral("b"), false},
        {QString(256, QLatin1Char('a')), false},
        {QString(128, QChar(0x00E9)), false}, // 128 characters but 256 bytes
        {lone, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(isSafePathComponent(c.name), c.safe);
        // The throwing form has to agree with the predicate: it throws unsafeName exactly when the
        // name is unsafe, and nothing otherwise.
        EXPECT_EQ(errorKindOf([&] { requireSafePathComponent(c.name); }),
                  c.safe ? std::nullopt : std::optional(FileError::Kind::unsafeName));
    }
}

TEST_F(FilesTest, ReadSmallFileRefusesWhatIsNotASmallRegularFile)
{
    writeRaw(path("ten"), "0123456789");
    writeRaw(path("empty"), "");
    symlinkTo(path("ten"), path("link"));
    ASSERT_TRUE(QDir().mkdir(path("folder")));
    // A FIFO is a case where simply opening for reading would wait for a writer; it has to be
    // rejected as not regular.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);

    // Binding a Unix-domain socket creates a socket entry on disk at that path for the
    // not-regular-file case.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray socketPath = QFile::encodeName(path("socket"));
    // sun_path has a fixed size and its terminating NUL comes from the zero-initialised address,
    // so the path must be strictly shorter than the buffer.
    ASSERT_LT(static_cast<size_t>(socketPath.size()), sizeof(address.sun_path));
    std::memcpy(address.sun_path, socketPath.constData(), static_cast<size_t>(socketPath.size()));
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    struct Case {
        const char* name;
        qint64 cap;
        std::optional<FileError::Kind> error;
    };
    // The cap is inclusive: a 10-byte file reads with cap 10 and fails with cap 9, and an empty
    // file reads with cap 0. A link is refused as symbolicLink, without following it to its
    // 10-byte target.
    const Case cases[] = {
        {"ten", 10, std::nullopt},
        {"ten", 1000, std::nullopt},
        {"empty", 0, std::nullopt},
        {"ten", 9, FileError::Kind::tooLarge},
        {"ten", 0, FileError::Kind::tooLarge},
        {"link", 1000, FileError::Kind::symbolicLink},
        {"folder", 1000, FileError::Kind::notRegularFile},
        {"fifo", 1000, FileError::Kind::notRegularFile}, // must not block waiting for a writer
        {"socket", 1000, FileError::Kind::notRegularFile},
        {"missing", 1000, FileError::Kind::notFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " cap " + std::to_string(c.cap));
        QByteArray data;
        EXPECT_EQ(errorKindOf([&] { data = readSmallFile(path(c.name), c.cap); }), c.error);
        if (!c.error) {
            // On success the returned bytes must equal the whole file as read directly.
            EXPECT_EQ(data, readRaw(path(c.name)));
        }
    }
    ::close(sock);
}

TEST_F(FilesTest, RemoveTreeRemovesLinksButNeverWhatTheyPointTo)
{
    // Outside the tree: a folder and a file that links inside the tree point to.
    ASSERT_TRUE(QDir().mkpath(path("outside/deep")));
    writeRaw(path("outside/keep.txt"), "keep");
    writeRaw(path("outside/deep/keep2.txt"), "keep2");

    ASSERT_TRUE(QDir().mkpath(path("tree/a/b")));
    writeRaw(path("tree/a/b/file"), "x");
    writeRaw(path("tree/.hidden"), "x");
    // Links inside the tree point to an outside folder, to an outside file and to nothing; removal
    // must delete each link without entering or deleting its target.
    symlinkTo(path("outside"), path("tree/a/folderLink"));
    symlinkTo(path("outside/keep.txt"), path("tree/a/b/fileLink"));
    symlinkTo(path("nowhere"), path("tree/dangling"));

    removeTree(path("tree"));

    EXPECT_FALSE(QFileInfo::exists(path("tree")));
    EXPECT_EQ(readRaw(path("outside/keep.txt")), "keep");
    EXPECT_EQ(readRaw(path("outside/deep/keep2.txt")), "keep2");

    // A link given as the tree itself (even with a trailing slash) is removed
    // as a link.
    symlinkTo(path("outside"), path("topLink"));
    // With a trailing slash, path resolution would normally go through the link to the folder, so
    // the helper has to remove the link itself, while the folder's contents stay.
    removeTree(path("topLink") + QStringLiteral("/"));
    EXPECT_FALSE(QFileInfo(path("topLink")).isSymLink());
    EXPECT_EQ(entries(path("outside")), (QStringList{"deep", "keep.txt"}));

    // Nothing there is not an error; a plain file is removed.
    EXPECT_NO_THROW(removeTree(path("never-existed")));
    writeRaw(path("single"), "x");
    removeTree(path("single"));
    EXPECT_FALSE(QFileInfo::exists(path("single")));
}

TEST_F(FilesTest, RenameNoReplaceRefusesAnExistingTarget)
{
    writeRaw(path("source"), "new");
    writeRaw(path("target"), "old");
    ASSERT_TRUE(QDir().mkdir(path("folderTarget")));

    // Both an existing file and an existing folder block the rename with alreadyExists, leaving
    // source and target as they were.
    for (const char* target : {"target", "folderTarget"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(errorKindOf([&] { renameNoReplace(path("source"), path(target)); }), FileError::Kind::alreadyExists);
    }
    EXPECT_EQ(readRaw(path("source")), "new");
    EXPECT_EQ(readRaw(path("target")), "old");

    // A dangling link at the target also occupies the name.
    symlinkTo(path("nowhere"), path("danglingTarget"));
    EXPECT_EQ(errorKindOf([&] { renameNoReplace(path("source"), path("danglingTarget")); }),
              FileError::Kind::alreadyExists);
    // The link was not followed, so nothing was created at its missing target.
    EXPECT_FALSE(QFileInfo::exists(path("nowhere")));

    renameNoReplace(path("source"), path("moved"));
    EXPECT_EQ(readRaw(path("moved")), "new");
    EXPECT_FALSE(QFileInfo::exists(path("source")));

    // Once the source has been moved away, renaming it again reports notFound.
    EXPECT_EQ(errorKindOf([&] { renameNoReplace(path("source"), path("other")); }), FileError::Kind::notFound);
}

TEST_F(FilesTest, WriteFileAtomicallyCreatesFoldersAndReplacesInPlace)
{
    // Neither "Accounts" nor "abc" exists yet, so the write also has to create both folders.
    const QString file = path("Accounts/abc/projects.json");
    writeFileAtomically(file, "first");
    EXPECT_EQ(readRaw(file), "first");

    // The mode is changed between writes to show that a replacing write keeps the existing file's
    // permissions: 0640 is still there after the second write.
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0640), 0);
    writeFileAtomically(file, "second");
    EXPECT_EQ(readRaw(file), "second");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Only the target remains in the folder, so no temporary is left after a successful write.
    EXPECT_EQ(entries(path("Accounts/abc")), QStringList{"projects.json"});

    // A link at the target is replaced; its target is not written through.
    writeRaw(path("elsewhere"), "untouched");
    symlinkTo(path("elsewhere"), path("Accounts/abc/linked.json"));
    // The link is replaced by a regular file holding the new contents, and "elsewhere" keeps its
    // old text.
    writeFileAtomically(path("Accounts/abc/linked.json"), "own");
    EXPECT_FALSE(QFileInfo(path("Accounts/abc/linked.json")).isSymLink());
    EXPECT_EQ(readRaw(path("Accounts/abc/linked.json")), "own");
    EXPECT_EQ(readRaw(path("elsewhere")), "untouched");
}

// Temporaries left by a killed writer go; the one a write of this process is
// using at that moment stays, and so do links and folders that merely carry
// such a name.
TEST_F(FilesTest, StaleSaveTemporariesGoButALiveOneStays)
{
    const QString folder = path("Accounts/abc");
    ASSERT_TRUE(QDir().mkpath(folder));
    // A temporary named with only a 16-character tail, without writer fields, stands for one left
    // behind by a killed writer.
    writeRaw(path("Accounts/abc/.kavro-save-0123456789abcdef"), "stale");
    writeRaw(path("elsewhere"), "untouched");
    // A link and a folder with the temporary prefix must survive the sweep: only regular files
    // count as temporaries.
    symlinkTo(path("elsewhere"), path("Accounts/abc/.kavro-save-link"));
    ASSERT_TRUE(QDir().mkpath(path("Accounts/abc/.kavro-save-folder")));
    writeRaw(path("Accounts/abc/projects.json"), "old");

    // The fault seam is asked just before the temporary is renamed into
    // place: the sweep runs in the middle of a write.
    QStringList presentDuringWrite;
    QStringList removedDuringWrite;
    {
        // Returning 0 lets the rename go ahead. The callback only records the folder's state and
        // runs a sweep while the write's own temporary still exists.
        FileSystemFaults seam([&](FileOperation operation, const QString& target) {
            if (operation == FileOperation::rename && target.endsWith(QLatin1String("projects.json"))) {
                presentDuringWrite = entries(folder).filter(QStringLiteral(".kavro-save-"));
                removedDuringWrite = removeStaleSaveTemporaries(folder);
            }
            return 0;
        });
        writeFileAtomically(path("Accounts/abc/projects.json"), "new");
    }
    EXPECT_EQ(presentDuringWrite.size(), 4); // the live temporary, the stale one, the link, the folder
    // The sweep returns the full paths of what it removed; only the stale file is listed, not the
    // live temporary of the write in progress.
    EXPECT_EQ(removedDuringWrite, QStringList{path("Accounts/abc/.kavro-save-0123456789abcdef")});
    EXPECT_EQ(readRaw(path("Accounts/abc/projects.json")), "new");
    // After the write completes, its temporary has been renamed into place and only the link and
    // folder with the prefix remain.
    EXPECT_EQ(entries(folder), (QStringList{".kavro-save-folder", ".kavro-save-link", "projects.json"}));
    EXPECT_EQ(readRaw(path("elsewhere")), "untouched");

    // A second sweep finds nothing, and sweeping a folder that does not exist returns an empty
    // list instead of throwing.
    EXPECT_TRUE(removeStaleSaveTemporaries(folder).isEmpty());
    EXPECT_TRUE(removeStaleSaveTemporaries(path("missing")).isEmpty());
}

// A save temporary names its writer's computer, boot and process: a sweep
// removes it only when that writer is gone from this computer (ended, or of
// an earlier boot), never one of another computer or of a process still
// running here. Names without a writer (older builds) go as before.
TEST_F(FilesTest, SaveTemporariesGoOnlyWhenTheirWriterIsGoneFromThisComputer)
{
    // Fixed 32-hex-digit identities for this computer, its current boot, another computer and an
    // earlier boot, so names can be built for each case.
    const QString here = QStringLiteral("0123456789abcdef0123456789abcdef");
    const QString thisBoot = QStringLiteral("11111111111111111111111111111111");
    const QString other = QStringLiteral("fedcba9876543210fedcba9876543210");
    const QString earlierBoot = QStringLiteral("22222222222222222222222222222222");
    // While this object lives, the computer and boot identities are the given values, so the names
    // that writes produce and the sweep's decisions are predictable.
    const ComputerIdentityOverride computer(here, thisBoot);
    // This process's ID and start time are the remaining parts of its temporaries' names; a start
    // time of zero would make the prefix checks below meaningless.
    const ProcessIdentity self = thisProcess();
    ASSERT_GT(self.processStart, 0u);

    // What a real write names its temporary.
    const QString folder = path("records");
    ASSERT_TRUE(QDir().mkpath(folder));
    QStringList live;
    {
        FileSystemFaults seam([&](FileOperation operation, const QString& target) {
            // Captures the name of the temporary that actually exists just before it is renamed
            // into place.
            if (operation == FileOperation::rename && target.endsWith(QLatin1String("noted.json")))
                live = entries(folder).filter(QStringLiteral(".kavro-save-"));
            return 0;
        });
        writeFileAtomically(folder + QStringLiteral("/noted.json"), "{}");
    }
    ASSERT_EQ(live.size(), 1);
    const QString ownPrefix = QStringLiteral(".kavro-save-%1-%2-%3-%4-").arg(here, thisBoot).arg(self.processID).arg(self.processStart);
    EXPECT_TRUE(live.first().startsWith(ownPrefix)) << live.first().toStdString();
    EXPECT_EQ(live.first().size(), ownPrefix.size() + 16);

    // A process of this computer that ended (a reaped child), and one still
    // running (the parent of this one).
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    // The parent of the test process is running, and its start time is read so a case can match
    // both ID and start.
    const qint64 running = ::getppid();
    const std::optional<quint64> runningStart = processStartTime(running);
    ASSERT_TRUE(runningStart);

    // Each row names one temporary's writer fields and whether the sweep must keep it. A start
    // value of 1 is one no running process here has.
    const struct {
        const char* name;
        QString machine;
        QString boot;
        qint64 pid;
        quint64 start;
        bool stays;
    } cases[] = {
        {"another computer's, its id gone here", other, thisBoot, child, 1, true},
        {"another computer's, its id running here", other, thisBoot, running, *runningStart, true},
        {"another computer's, as this process", other, thisBoot, self.processID, self.processStart, true},
        {"an earlier boot's, its id running now", here, earlierBoot, running, *runningStart, false},
        {"an ended process's", here, thisBoot, child, 1, false},
        {"a running process's", here, thisBoot, running, *runningStart, true},
        {"a running process's, id used again", here, thisBoot, running, *runningStart + 1, false},
        {"this process's, no write using it", here, thisBoot, self.processID, self.processStart, false},
        {"no computer named, an ended process's", {}, {}, child, 1, false},
        {"no computer named, a running process's", {}, {}, running, *runningStart, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixed 16-character tail stands in for the one a write appends; only the writer
        // fields differ between cases.
        const QString name = QStringLiteral(".kavro-save-%1-%2-%3-%4-00000000000000ab")
                                 .arg(c.machine, c.boot)
                                 .arg(c.pid)
                                 .arg(c.start);
        writeRaw(folder + QLatin1Char('/') + name, "{");
        const QStringList removed = removeStaleSaveTemporaries(folder);
        EXPECT_EQ(removed.isEmpty(), c.stays) << removed.join(u' ').toStdString();
        EXPECT_EQ(QFileInfo::exists(folder + QLatin1Char('/') + name), c.stays);
        // Each case's file is removed afterwards so that the next sweep sees only its own
        // temporary.
        QFile::remove(folder + QLatin1Char('/') + name);
    }
}

TEST_F(FilesTest, InjectedFailuresLeaveThePreviousStateIntact)
{
    const QString file = path("data/projects.json");
    writeFileAtomically(file, "previous");
    ASSERT_TRUE(QDir().mkpath(path("tree/sub")));
    writeRaw(path("tree/sub/a"), "a");
    writeRaw(path("tree/sub/b"), "b");
    writeRaw(path("source"), "source");

    struct Case {
        const char* name;
        FileOperation operation;
        QString suffix;
        std::function<void()> action;
        std::function<void()> expectUnchanged;
    };
    // Checks that the old contents are intact and that the folder holds only the target, so a
    // failed write left no temporary behind.
    const auto fileIntact = [&] {
        EXPECT_EQ(readRaw(file), "previous");
        EXPECT_EQ(entries(path("data")), QStringList{"projects.json"}); // no temporary left behind
    };
    // Each row fails one operation with ENOSPC on a path ending in the given suffix. A failed
    // write or rename must keep the old file, a failed folder creation must create nothing, and a
    // failed removal must keep the file it was removing.
    const Case cases[] = {
        {"write", FileOperation::write, "projects.json", [&] { writeFileAtomically(file, "next"); }, fileIntact},
        {"atomic rename", FileOperation::rename, "projects.json", [&] { writeFileAtomically(file, "next"); }, fileIntact},
        {"folder creation", FileOperation::createFolder, "other", [&] { writeFileAtomically(path("other/x"), "x"); },
         [&] { EXPECT_FALSE(QFileInfo::exists(path("other"))); }},
        {"no-replace rename", FileOperation::rename, "moved", [&] { renameNoReplace(path("source"), path("moved")); },
         [&] {
             EXPECT_EQ(readRaw(path("source")), "source");
             EXPECT_FALSE(QFileInfo::exists(path("moved")));
         }},
        {"removal inside a tree", FileOperation::remove, "sub/b", [&] { removeTree(path("tree")); },
         [&] { EXPECT_EQ(readRaw(path("tree/sub/b")), "b"); }},
        {"file removal", FileOperation::remove, "source", [&] { removeFile(path("source")); },
         [&] { EXPECT_EQ(readRaw(path("source")), "source"); }},
        {"read", FileOperation::read, "projects.json", [&] { readSmallFile(file, 100); }, fileIntact},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The hook fails the chosen operation on paths ending with the suffix with this errno, and
        // it is removed when the object goes out of scope at the end of the iteration.
        FileSystemFaults faults(c.operation, c.suffix, ENOSPC);
        try {
            c.action();
            ADD_FAILURE() << "the injected failure was not reported";
        } catch (const FileError& error) {
            // An injected failure appears as kind failed, carrying the injected errno, a non-empty
            // message and the POSIX error domain.
            EXPECT_EQ(error.kind(), FileError::Kind::failed);
            EXPECT_EQ(error.errorNumber(), ENOSPC);
            EXPECT_FALSE(error.message().isEmpty());
            EXPECT_EQ(error.domain(), QStringLiteral("POSIX"));
        }
        // Exactly one injected failure was reported for each action, so the operation stopped at
        // the first failure.
        EXPECT_EQ(faults.failures(), 1);
        c.expectUnchanged();
    }

    // With the seam gone, the same operations work again.
    writeFileAtomically(file, "next");
    EXPECT_EQ(readRaw(file), "next");
}

TEST_F(FilesTest, FaultsNestAndRestore)
{
    // An empty suffix here means every write is failed with EIO.
    FileSystemFaults outer(FileOperation::write, {}, EIO);
    {
        // The inner hook, which fails nothing, takes over while it exists, so the write in this
        // block succeeds despite the outer one.
        FileSystemFaults inner([](FileOperation, const QString&) { return 0; });
        EXPECT_NO_THROW(writeFileAtomically(path("a"), "a"));
        EXPECT_EQ(inner.failures(), 0);
    }
    // Once the inner hook is destroyed, the outer one applies again and the next write fails.
    EXPECT_EQ(errorKindOf([&] { writeFileAtomically(path("b"), "b"); }), FileError::Kind::failed);
    EXPECT_EQ(outer.failures(), 1);
}

TEST_F(FilesTest, ListTreeWalksWithoutFollowingLinks)
{
    // "sub.json" is created as a folder, so the listing has to report it as a folder from the
    // entry's type and not from its name.
    ASSERT_TRUE(QDir().mkpath(path("root/p1/sub.json")));
    ASSERT_TRUE(QDir().mkpath(path("outside")));
    writeRaw(path("outside/secret.json"), "x");
    writeRaw(path("root/projects.json"), "x");
    writeRaw(path("root/p1/.pending-original.json"), "x");
    writeRaw(path("root/p1/sub.json/inner.JSON"), "x");
    symlinkTo(path("outside"), path("root/p1/link"));

    using T = TreeItem::Type;
    // The expected order is pre-order, each folder's entries in name order, and the root itself is
    // not listed. The link is listed as a link, and the outside file it points to never appears.
    const QList<std::pair<QString, T>> expected = {
        {"p1", T::folder},
        {"p1/.pending-original.json", T::file},
        {"p1/link", T::symbolicLink},
        {"p1/sub.json", T::folder},
        {"p1/sub.json/inner.JSON", T::file},
        {"projects.json", T::file},
    };
    QList<std::pair<QString, T>> actual;
    for (const TreeItem& item : listTree(path("root")))
        actual.append({QDir(path("root")).relativeFilePath(item.path), item.type});
    EXPECT_EQ(actual, expected);

    // A root that does not exist is an error, unlike removeTree's quiet success.
    EXPECT_EQ(errorKindOf([&] { listTree(path("missing")); }), FileError::Kind::notFound);
}

} // namespace
} // namespace kavro
