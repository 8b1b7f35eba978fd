/*
 * Drives ProjectStore through the StoreFixture, which supplies the store, a settable clock, a
 * settings object, temporary folders and a way to build a new store over the same disk. Signing in
 * with setAccount picks a per-account root and loads projects.json from it; the tests then create,
 * mark, edit and delete projects and check both the in-memory list and the bytes on disk. Store
 * calls fail in two ways: some throw a StoreError whose Kind expectStoreError checks, others
 * publish a message through error() and undo their change. Injected file-system faults show that a
 * failed write leaves record, list and folders as they were.
 */
#include "ProjectStoreTestSupport.h"

#include "base/Json.h"
#include "base/ProcessIdentity.h"
#include "model/KavroEditPreferences.h"

#include <QtCore/QFileInfo>

#include <functional>

namespace kavro {
namespace {

using testing::expectStoreError;
using Kind = ProjectStore::StoreError::Kind;

// Adds nothing to the fixture; it only gives these tests their own suite name.
class ProjectStoreTest : public testing::StoreFixture {};

TEST_F(ProjectStoreTest, StartsSignedOutAndRefusesEveryWrite)
{
    EXPECT_TRUE(store->projects().isEmpty());
    EXPECT_FALSE(store->usesDeviceStorage());
    // Signed out, the root is named but not created: nothing exists under base until an account is
    // set.
    EXPECT_EQ(store->root(), base + QStringLiteral("/SignedOut"));
    EXPECT_FALSE(QFileInfo::exists(base));
    // Without an account every write throws missingScriptOrAccount before touching the disk.
    expectStoreError(Kind::missingScriptOrAccount, [&] { store->createProject({}, QStringLiteral("Script")); });
    expectStoreError(Kind::missingScriptOrAccount, [&] { store->saveIndex(); });
    // Signing out while already signed out still creates nothing.
    store->setAccount(std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(base));
}

TEST_F(ProjectStoreTest, CreatesProjectsFromTheAccountsSavedPreferences)
{
    // Signing in creates the account's root folder at once, but projects.json appears only with
    // the first save.
    store->setAccount(QStringLiteral("account-1"));
    EXPECT_EQ(store->root(), accountRoot(QStringLiteral("account-1")));
    EXPECT_TRUE(QFileInfo(store->root()).isDir());
    EXPECT_FALSE(QFileInfo::exists(indexPath()));
    EXPECT_FALSE(store->error());

    // Scripts that are empty or only whitespace are refused with the same kind as a missing
    // account.
    for (const char* blank : {"", "   ", " \n\t\n "}) {
        SCOPED_TRACE(blank);
        expectStoreError(Kind::missingScriptOrAccount,
                         [&] { store->createProject(QStringLiteral("T"), QString::fromLatin1(blank)); });
    }

    // An empty title becomes Untitled project, while the script keeps its surrounding spaces.
    const QUuid first = store->createProject(QString(), QStringLiteral("  Script  "));
    const KavroProject p = *store->project(first);
    EXPECT_EQ(p.title, QStringLiteral("Untitled project"));
    EXPECT_EQ(p.scriptSnapshot, QStringLiteral("  Script  "));
    EXPECT_EQ(p.stage, KavroProject::Stage::setup);
    // New projects are stamped with the fixture clock, and updatedAt starts equal to createdAt.
    EXPECT_EQ(p.createdAt, now());
    EXPECT_EQ(p.updatedAt, p.createdAt);
    // With no saved preferences the defaults are -34, 0.4, 0.2, 0.06 and natural pacing, with
    // automaticSilence true.
    EXPECT_EQ(p.thresholdDB, -34);
    EXPECT_EQ(p.minimumSilence, 0.4);
    EXPECT_EQ(p.minimumClip, 0.2);
    EXPECT_EQ(p.clipPadding, 0.06);
    EXPECT_EQ(p.pausePacing, KavroPausePacing::natural);
    EXPECT_EQ(p.automaticSilence, true);
    EXPECT_TRUE(p.exportedFileNames.isEmpty());
    EXPECT_TRUE(QFileInfo(store->projectFolder(first)).isDir());
    // The folder is named by the project UUID in upper case without braces.
    EXPECT_TRUE(store->projectFolder(first).endsWith(first.toString(QUuid::WithoutBraces).toUpper()));

    // Preferences saved under the account's settings key replace the defaults for projects created
    // afterwards; custom pacing leaves automaticSilence false.
    settings->setData(KavroEditPreferences::settingsKey(QStringLiteral("account-1")),
                      R"({"thresholdDB":-20,"minimumSilence":0.8,"minimumClip":0.5,"clipPadding":0.1,"pausePacing":"custom"})");
    const QUuid second = store->createProject(QStringLiteral("   "), QStringLiteral("Script"));
    const KavroProject q = *store->project(second);
    // A title of only spaces is not treated as blank and is kept as given.
    EXPECT_EQ(q.title, QStringLiteral("   "));
    EXPECT_EQ(q.thresholdDB, -20);
    EXPECT_EQ(q.pausePacing, KavroPausePacing::custom);
    EXPECT_EQ(q.automaticSilence, false);
    // The newest project comes first in the list.
    EXPECT_EQ(store->projects().front().id, second);

    // What was saved is what a new store loads.
    auto reloaded = makeStore();
    // A second store over the same disk must load the same records, field for field.
    reloaded->setAccount(QStringLiteral("account-1"));
    EXPECT_EQ(reloaded->projects(), store->projects());

    // Another account sees nothing of it.
    store->setAccount(QStringLiteral("account-2"));
    // Switching accounts replaces both the loaded list and the root.
    EXPECT_TRUE(store->projects().isEmpty());
    EXPECT_NE(store->root(), accountRoot(QStringLiteral("account-1")));
    // The account folder name is 64 characters long and differs between accounts, so the raw
    // account ID is not the folder name.
    EXPECT_EQ(QFileInfo(store->root()).fileName().size(), 64);
}

TEST_F(ProjectStoreTest, UnreadableIndexIsRetainedUntilRepaired)
{
    const QString account = QStringLiteral("account-1");
    // A record missing most required keys, so decoding the whole index fails.
    const QByteArray broken = R"([{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","title":"T"}])";
    writeAll(accountRoot(account) + QStringLiteral("/projects.json"), broken);

    // Loading fails, the list stays empty, and the error says the file was retained rather than
    // discarded.
    store->setAccount(account);
    EXPECT_TRUE(store->projects().isEmpty());
    ASSERT_TRUE(store->error());
    EXPECT_TRUE(store->error()->startsWith(QStringLiteral("Could not load saved projects: ")));
    EXPECT_TRUE(store->error()->endsWith(QStringLiteral(". The saved index has been retained.")));
    EXPECT_TRUE(store->indexLoadFailure());

    // While the load has failed, writes throw unreadableIndex and the broken bytes stay on disk
    // untouched.
    expectStoreError(Kind::unreadableIndex, [&] { store->createProject(QStringLiteral("T"), QStringLiteral("S")); });
    expectStoreError(Kind::unreadableIndex, [&] { store->saveIndex(); });
    EXPECT_EQ(readAll(indexPath()), broken);
    // The refused project leaves no folder behind.
    EXPECT_EQ(QDir(store->root()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{});

    // Same account again retries (and still fails on the same file).
    store->setAccount(account);
    // Setting the same account retries only because the last load failed; the file is still
    // broken, so it fails again.
    EXPECT_TRUE(store->indexLoadFailure());

    // Once the file is repaired, the retry succeeds and clears the error.
    writeAll(indexPath(), "[]");
    store->setAccount(account);
    EXPECT_FALSE(store->indexLoadFailure());
    EXPECT_FALSE(store->error());

    // With no failure, the same account changes nothing, not even the error.
    store->setError(QStringLiteral("shown"));
    writeAll(indexPath(), "not json");
    // After a successful load the same account is a no-op: the bad file is not read and the shown
    // error stays.
    store->setAccount(account);
    EXPECT_EQ(store->error(), QStringLiteral("shown"));
    EXPECT_FALSE(store->indexLoadFailure());
}

TEST_F(ProjectStoreTest, FailedCreationRemovesItsFolderAndListEntry)
{
    store->setAccount(QStringLiteral("account-1"));
    // Every write to projects.json fails while this object lives.
    FileSystemFaults faults(FileOperation::write, QStringLiteral("projects.json"));
    // Creation reports the index write failure and then undoes itself.
    testing::expectErrorMessage(testing::kIndexWriteFailure,
                                [&] { store->createProject(QStringLiteral("T"), QStringLiteral("S")); });
    EXPECT_TRUE(store->projects().isEmpty());
    // Hidden entries are listed too, so neither a leftover temporary file nor the new project
    // folder may remain.
    EXPECT_EQ(QDir(store->root()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{});
}

// Each recording mark's guards, one failing at a time: the mark is refused
// with its error and the index is not written.
TEST_F(ProjectStoreTest, RecordingMarkGuardsRefuseWithoutWriting)
{
    const QString account = QStringLiteral("account-1");
    const QUuid capture = QUuid::createUuid();
    const QUuid other = QUuid::createUuid();
    // Each case prepares one condition, then runs one call that must be refused with the expected
    // kind, or accepted when none is expected, without changing the record or the index file.
    struct Case {
        const char* name;
        std::function<void(ProjectStore&, const QUuid&)> arrange;
        std::function<void(ProjectStore&, const QUuid&)> act;
        std::optional<Kind> expected; // none: accepted without writing
    };
    // Gives the project an original file name, which blocks new recording marks and orientation
    // changes.
    const auto withOriginal = [](ProjectStore& s, const QUuid& id) {
        s.update(id, [](KavroProject& p) { p.originalFileName = QStringLiteral("original.mov"); });
    };
    // Arrange step: the project already carries a recording mark for capture.
    const auto marked = [capture](ProjectStore& s, const QUuid& id) { s.beginRecording(id, capture); };
    const auto pendingFile = [](ProjectStore& s, const QUuid& id) {
        // A pending-original record on disk counts as an original still being saved.
        testing::StoreFixture::writeAll(s.projectFolder(id) + QStringLiteral("/.pending-original.json"), "{}");
    };
    const auto importing = [](ProjectStore& s, const QUuid&) {
        // Starts a video import for another account and project; even that blocks beginning and
        // clearing marks here.
        ProjectStoreTestAccess::beginVideoImport(s, {QStringLiteral("someone"), QUuid::createUuid()});
    };
    const auto begin = [capture](ProjectStore& s, const QUuid& id) { s.beginRecording(id, capture); };
    const auto restore = [capture, account](ProjectStore& s, const QUuid& id) {
        s.restoreActiveRecording(id, capture, account);
    };
    const auto clear = [capture](ProjectStore& s, const QUuid& id) { s.clearActiveRecording(id, capture); };
    const auto orient = [](ProjectStore& s, const QUuid& id) {
        s.setRecordingOrientation(KavroRecordingOrientation::landscape, id);
    };
    // Refused marks all use pendingRecordingExists; orientation uses missingScriptOrAccount for an
    // unknown project and recordingExists otherwise.
    const Case cases[] = {
        {"begin: unknown project", {}, [&](ProjectStore& s, const QUuid&) { s.beginRecording(other, capture); },
         Kind::pendingRecordingExists},
        {"begin: has original", withOriginal, begin, Kind::pendingRecordingExists},
        {"begin: pending original", pendingFile, begin, Kind::pendingRecordingExists},
        {"begin: an import runs elsewhere", importing, begin, Kind::pendingRecordingExists},
        {"begin: already marked", marked,
         [&](ProjectStore& s, const QUuid& id) { s.beginRecording(id, other); }, Kind::pendingRecordingExists},
        {"restore: other account", {},
         [&](ProjectStore& s, const QUuid& id) { s.restoreActiveRecording(id, capture, QStringLiteral("x")); },
         Kind::pendingRecordingExists},
        {"restore: has original", withOriginal, restore, Kind::pendingRecordingExists},
        {"restore: pending original", pendingFile, restore, Kind::pendingRecordingExists},
        {"restore: other capture marked", marked,
         [&](ProjectStore& s, const QUuid& id) { s.restoreActiveRecording(id, other, account); },
         Kind::pendingRecordingExists},
        {"restore: same capture already marked", marked, restore, std::nullopt},
        {"clear: nothing marked", {}, clear, Kind::pendingRecordingExists},
        {"clear: other capture", marked,
         [&](ProjectStore& s, const QUuid& id) { s.clearActiveRecording(id, other); }, Kind::pendingRecordingExists},
        {"clear: an import runs elsewhere",
         [&](ProjectStore& s, const QUuid& id) {
             marked(s, id);
             importing(s, id);
         },
         clear, Kind::pendingRecordingExists},
        {"orientation: unknown project", {},
         [&](ProjectStore& s, const QUuid&) { s.setRecordingOrientation(KavroRecordingOrientation::portrait, other); },
         Kind::missingScriptOrAccount},
        {"orientation: recording", marked, orient, Kind::recordingExists},
        {"orientation: has original", withOriginal, orient, Kind::recordingExists},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store and sign-in per case keep one case's marks and files from reaching the
        // next.
        store = makeStore();
        const QUuid id = signInWithProject(account);
        if (c.arrange)
            c.arrange(*store, id);
        const QByteArray before = readAll(indexPath());
        const KavroProject project = *store->project(id);
        // Advancing the clock turns any stamp into a visible change, so the record comparison
        // below also catches a silent touch of updatedAt.
        clock->advance(5);
        if (c.expected)
            expectStoreError(*c.expected, [&] { c.act(*store, id); });
        else
            EXPECT_NO_THROW(c.act(*store, id));
        // The index bytes must match what was on disk before the call.
        EXPECT_EQ(readAll(indexPath()), before);
        EXPECT_EQ(*store->project(id), project);
        // Removing the whole base folder lets the next case start on an empty disk.
        ASSERT_TRUE(QDir(base).removeRecursively());
    }
}

TEST_F(ProjectStoreTest, RecordingMarksChangeStageAndStampAsSpecified)
{
    const QUuid id = signInWithProject();
    const QUuid capture = QUuid::createUuid();
    const Date created = now();

    clock->advance(10);
    // Beginning a recording stores the capture, sets the stage to recording and stamps the time.
    store->beginRecording(id, capture);
    EXPECT_EQ(store->project(id)->stage, KavroProject::Stage::recording);
    EXPECT_EQ(store->project(id)->activeRecordingCaptureID, capture);
    EXPECT_EQ(store->project(id)->updatedAt, created + 10);

    clock->advance(10);
    // Clearing with the same capture returns to setup and stamps again, 20 seconds after creation.
    store->clearActiveRecording(id, capture);
    EXPECT_EQ(store->project(id)->stage, KavroProject::Stage::setup);
    EXPECT_FALSE(store->project(id)->activeRecordingCaptureID);
    EXPECT_EQ(store->project(id)->updatedAt, created + 20);

    // Restoring leaves the time of the last change alone.
    clock->advance(10);
    // Restore also names the owning account, account-1, the one signInWithProject signed in with
    // here.
    store->restoreActiveRecording(id, capture, QStringLiteral("account-1"));
    EXPECT_EQ(store->project(id)->stage, KavroProject::Stage::recording);
    EXPECT_EQ(store->project(id)->updatedAt, created + 20);

    // The marks were saved: a new store reads the same record back.
    auto reloaded = makeStore();
    reloaded->setAccount(QStringLiteral("account-1"));
    EXPECT_EQ(*reloaded->project(id), *store->project(id));

    const QUuid other = store->createProject(QStringLiteral("T"), QStringLiteral("S"));
    // A project with no mark and no original accepts an orientation change.
    store->setRecordingOrientation(KavroRecordingOrientation::landscape, other);
    EXPECT_EQ(store->project(other)->recordingOrientation, KavroRecordingOrientation::landscape);
}

TEST_F(ProjectStoreTest, FailedWriteRestoresThePreviousRecord)
{
    const QUuid id = signInWithProject();
    const QUuid capture = QUuid::createUuid();
    const KavroProject before = *store->project(id);
    const QByteArray file = readAll(indexPath());
    // The clock moves so that a change which went through would have altered updatedAt.
    clock->advance(1);

    // All writes to projects.json fail from here to the end of the test.
    FileSystemFaults faults(FileOperation::write, QStringLiteral("projects.json"));
    // Throwing style.
    testing::expectErrorMessage(testing::kIndexWriteFailure, [&] { store->beginRecording(id, capture); });
    testing::expectErrorMessage(testing::kIndexWriteFailure,
                                [&] { store->setRecordingOrientation(KavroRecordingOrientation::portrait, id); });
    EXPECT_EQ(*store->project(id), before);

    // Publishing style (the review's own saves, written on the worker, are
    // in IndexWriteWorkerTest).
    const std::function<void()> publishing[] = {
        [&] { store->saveEditPreferences(KavroEditPreferences{}, id); },
        [&] { store->setAutomaticThresholdDB(-10, id); },
        [&] { store->update(id, [](KavroProject& p) { p.recordExport(QStringLiteral("/x/movie.mp4")); }); },
    };
    // Each publishing call sets error() instead of throwing and puts the previous record back; the
    // error is cleared first so each call must set it anew.
    for (const auto& call : publishing) {
        store->setError(std::nullopt);
        call();
        EXPECT_TRUE(store->error());
        EXPECT_EQ(*store->project(id), before);
    }

    // Deletion puts the whole list back and keeps the folder.
    store->setError(std::nullopt);
    // A failed deletion restores the whole list and leaves both the folder and the index bytes as
    // they were.
    store->deleteProject(id);
    EXPECT_TRUE(store->error());
    EXPECT_EQ(store->projects().size(), 1);
    EXPECT_TRUE(QFileInfo(store->projectFolder(id)).isDir());
    EXPECT_EQ(readAll(indexPath()), file);
    // Two throwing calls, three publishing calls and one deletion give at least six failed writes.
    EXPECT_GE(faults.failures(), 6);
}

TEST_F(ProjectStoreTest, EditorResultsChangeTheirFieldsAndStamp)
{
    const QUuid id = signInWithProject();
    // recordExport inside update marks the project exported, and the change is saved.
    store->update(id, [](KavroProject& p) { p.recordExport(QStringLiteral("/x/movie.mp4")); });
    EXPECT_EQ(store->project(id)->stage, KavroProject::Stage::exported);

    clock->advance(3);
    const ReviewClip clip{1, 0, 1, QStringLiteral("t"), true, QStringLiteral("r"), {}, {}, {}};
    // Saving a review moves even an exported project back to editing and stores the clips, the
    // duration and the source words, here an empty but present list.
    store->saveReview(id, {clip}, QList<PhoneAutoEditWord>{}, 12.5);
    KavroProject p = *store->project(id);
    EXPECT_EQ(p.stage, KavroProject::Stage::editing);
    EXPECT_EQ(p.clips, QList<ReviewClip>{clip});
    EXPECT_EQ(p.duration, 12.5);
    EXPECT_EQ(p.reviewSourceWords, QList<PhoneAutoEditWord>{});
    EXPECT_EQ(p.updatedAt, now());

    struct Clamp {
        std::optional<int> in;
        std::optional<int> out;
    };
    // Thresholds are clamped into -60 to 0: -75 becomes -60, 3 becomes 0, -20 stays, and an absent
    // value stays absent.
    for (const Clamp& c : {Clamp{-75, -60}, Clamp{3, 0}, Clamp{-20, -20}, Clamp{std::nullopt, std::nullopt}}) {
        store->setAutomaticThresholdDB(c.in, id);
        EXPECT_EQ(store->project(id)->automaticThresholdDB, c.out);
    }
    // The last value was absent, so the saved index omits the key entirely.
    EXPECT_FALSE(readAll(indexPath()).contains("automaticThresholdDB"));

    // Custom pacing saves automaticSilence false; tight pacing with the same numbers sets it true.
    store->saveEditPreferences({-30, 1, 0.5, 0.2, KavroPausePacing::custom}, id);
    EXPECT_EQ(store->project(id)->automaticSilence, false);
    store->saveEditPreferences({-30, 1, 0.5, 0.2, KavroPausePacing::tight}, id);
    EXPECT_EQ(store->project(id)->automaticSilence, true);
    // The saved preferences read back exactly as passed in.
    EXPECT_EQ(store->project(id)->editPreferences(),
              (KavroEditPreferences{-30, 1, 0.5, 0.2, KavroPausePacing::tight}));

    // update() stamps after the change, so the change cannot set the time.
    clock->advance(7);
    store->update(id, [](KavroProject& p) { p.updatedAt = Date(); });
    EXPECT_EQ(store->project(id)->updatedAt, now());

    // Unknown projects are ignored silently.
    store->setReviewFlags({QStringLiteral("x")}, QUuid::createUuid());
    EXPECT_FALSE(store->error());
}

TEST_F(ProjectStoreTest, DeletionRemovesTheFolderUnlessTheOriginalIsBeingSaved)
{
    const QUuid id = signInWithProject();
    const QUuid kept = store->createProject(QStringLiteral("Kept"), QStringLiteral("S"));
    // A pending-original record sits in the folder that is about to be deleted.
    writeAll(store->projectFolder(id) + QStringLiteral("/.pending-original.json"), "{}");

    // A running video import for this very project makes deletion publish recordingSaveBusy and
    // keep the project.
    ProjectStoreTestAccess::beginVideoImport(*store, {QStringLiteral("account-1"), id});
    store->deleteProject(id);
    EXPECT_EQ(store->error(), ProjectStore::StoreError::text(Kind::recordingSaveBusy));
    EXPECT_TRUE(store->project(id));
    ProjectStoreTestAccess::endVideoImport(*store, {QStringLiteral("account-1"), id});

    store->setError(std::nullopt);
    // Deleting an unknown ID is ignored without an error.
    store->deleteProject(QUuid::createUuid());
    EXPECT_FALSE(store->error());

    // Once the import ends, deletion succeeds and removes the folder, pending record included,
    // while the other project's folder remains.
    store->deleteProject(id);
    EXPECT_FALSE(store->error());
    EXPECT_FALSE(store->project(id));
    EXPECT_FALSE(QFileInfo::exists(store->projectFolder(id)));
    EXPECT_TRUE(QFileInfo(store->projectFolder(kept)).isDir());

    // The saved index holds only the project that was kept.
    auto reloaded = makeStore();
    reloaded->setAccount(QStringLiteral("account-1"));
    ASSERT_EQ(reloaded->projects().size(), 1);
    EXPECT_EQ(reloaded->projects().front().id, kept);
}

TEST_F(ProjectStoreTest, PathsNamedInTheIndexStayInsideTheProjectFolder)
{
    const QUuid id = signInWithProject();
    const QString folder = store->projectFolder(id);
    // With no original file name set, the original path defaults to original.mov in the project
    // folder; an unknown project still gets a path ending in that name.
    EXPECT_EQ(store->originalURL(id), folder + QStringLiteral("/original.mov"));
    EXPECT_EQ(store->originalURL(QUuid::createUuid()).section(QLatin1Char('/'), -1), QStringLiteral("original.mov"));

    writeAll(folder + QStringLiteral("/a.mp4"), "a");
    writeAll(folder + QStringLiteral("/sub/b.mp4"), "b");
    writeAll(dir.filePath(QStringLiteral("outside.mp4")), "o");
    // Of these names only a.mp4 both exists and sits directly in the folder: gone.mp4 is missing,
    // sub/b.mp4 is in a subfolder, and the last two leave the folder.
    store->update(id, [](KavroProject& p) {
        p.exportedFileNames = {QStringLiteral("a.mp4"), QStringLiteral("gone.mp4"), QStringLiteral("sub/b.mp4"),
                               QStringLiteral(".."), QStringLiteral("../../../../outside.mp4")};
    });
    EXPECT_EQ(store->exportedURLs(*store->project(id)), QStringList{folder + QStringLiteral("/a.mp4")});

    // A name that climbs out, names the parent, has a subfolder or is empty yields an empty path
    // rather than one outside the folder.
    for (const char* unsafe : {"../../escape.mov", "..", "a/b.mov", ""}) {
        SCOPED_TRACE(unsafe);
        store->update(id, [&](KavroProject& p) { p.originalFileName = QString::fromLatin1(unsafe); });
        EXPECT_EQ(store->originalURL(id), QString());
    }
    // A plain file name is accepted and resolved inside the folder.
    store->update(id, [](KavroProject& p) { p.originalFileName = QStringLiteral("original.mp4"); });
    EXPECT_EQ(store->originalURL(id), folder + QStringLiteral("/original.mp4"));
}

// With no usable documents folder there is nowhere to keep projects: the
// account is refused with a reason, and nothing is written anywhere, least of
// all at the file-system root or relative to the working folder.
TEST_F(ProjectStoreTest, NoUsableDocumentsFolderRefusesTheAccount)
{
    // Covers no path, the file-system root and a relative path.
    for (const QString& documents : {QString(), QStringLiteral("/"), QStringLiteral("Documents")}) {
        SCOPED_TRACE(documents.toStdString());
        ProjectStore::Options options;
        options.clock = clock;
        options.settings = settings;
        options.homePath = home;
        options.documentsPath = documents;
        options.applicationSupportPath = dir.filePath(QStringLiteral("Support"));
        // Constructed with std::nullopt first, the store reports device storage, and with no
        // usable documents folder its baseRoot is empty.
        ProjectStore device(std::nullopt, options);
        EXPECT_TRUE(device.usesDeviceStorage());
        EXPECT_TRUE(device.baseRoot().isEmpty());

        // The account is still recorded, but loading is marked failed with an error saying there
        // is nowhere to keep projects.
        device.setAccount(QStringLiteral("account-1"));
        EXPECT_EQ(device.accountID(), std::optional<QString>(QStringLiteral("account-1")));
        EXPECT_TRUE(device.indexLoadFailure());
        EXPECT_EQ(device.error(), std::optional<QString>(QStringLiteral(
                                      "Projects cannot be opened or saved: there is no documents folder to keep them "
                                      "in. Create one and reopen Kavro Vrel.")));
        // Writes are refused the same way as for an unreadable index.
        expectStoreError(Kind::unreadableIndex,
                         [&] { device.createProject(QStringLiteral("T"), QStringLiteral("S")); });
        expectStoreError(Kind::unreadableIndex, [&] { device.saveIndex(); });
        // Deleting local data finds nothing to remove and does not throw.
        EXPECT_NO_THROW(device.deleteLocalData(QStringLiteral("account-1"), false));
        // Signing out clears the error.
        device.setAccount(std::nullopt);
        EXPECT_FALSE(device.error());

        // None of the store's folder names may appear at the root or relative to the working
        // folder.
        for (const char* nowhere : {"/KavroVrel", "/SignedOut", "/Accounts", "Documents", "KavroVrel"})
            EXPECT_FALSE(QFileInfo::exists(QString::fromLatin1(nowhere))) << nowhere;
    }
}

// A process killed while writing leaves temporaries and copies behind; the
// next load of the index removes them and keeps everything that is still
// needed: the staged movie a waiting record names, the user's files, and
// whatever a symbolic link points at.
TEST_F(ProjectStoreTest, LoadingTheIndexRemovesWhatAKilledProcessLeftBehind)
{
    const QUuid waiting = signInWithProject();
    const QUuid adopted = store->createProject(QStringLiteral("Adopted"), QStringLiteral("S"));
    store->update(adopted, [](KavroProject& p) { p.originalFileName = QStringLiteral("original.mov"); });
    const QString root = store->root();
    const QString a = store->projectFolder(waiting);
    const QString b = store->projectFolder(adopted);
    const QString outside = dir.filePath(QStringLiteral("outside.mov"));
    writeAll(outside, "keep");

    // Save temporaries with only a short suffix are removed from both the root and a project
    // folder.
    writeAll(root + QStringLiteral("/.kavro-save-00000000000000aa"), "[");
    writeAll(a + QStringLiteral("/.kavro-save-00000000000000bb"), "{");
    // On a home folder on a network: a write of another computer (its
    // process id may name nothing here) stays; a leftover of an earlier boot
    // of this computer goes, whatever its process id names now.
    const QString here = QStringLiteral("0123456789abcdef0123456789abcdef");
    const QString thisBoot = QStringLiteral("11111111111111111111111111111111");
    // Sets the computer and boot identities that leftover names are compared with.
    const ComputerIdentityOverride computer(here, thisBoot);
    const ProcessIdentity self = thisProcess();
    // The name carries computer, boot, process ID, process start and a suffix, in that order; this
    // one comes from another computer and is kept.
    const QString elsewhere = QStringLiteral(".kavro-save-fedcba9876543210fedcba9876543210-%1-1-1-00000000000000cc").arg(thisBoot);
    writeAll(root + QLatin1Char('/') + elsewhere, "[");
    // Same computer but an earlier boot: removed, even though its process ID and start match the
    // running process.
    writeAll(a + QStringLiteral("/.kavro-save-%1-22222222222222222222222222222222-%2-%3-00000000000000dd")
                     .arg(here)
                     .arg(self.processID)
                     .arg(self.processStart),
             "{");
    // A partial incoming file is removed.
    writeAll(a + QStringLiteral("/.incoming-5B0B2F0E-6A4B-4C8B-9E0D-1D2C3B4A5F60"), "partial");
    writeAll(a + QStringLiteral("/.import-source-named.mov"), "movie");
    // A staged import source that no record names is removed, while the named one stays.
    writeAll(a + QStringLiteral("/.import-source-stray.mov"), "movie");
    // A link with a save-temporary name is kept, and its target outside the folder is not touched.
    ASSERT_TRUE(QFile::link(outside, a + QStringLiteral("/.kavro-save-link")));
    // The pending record names the staged movie, so that copy is still needed.
    const auto record = ProjectStore::PendingOriginal::make(a + QStringLiteral("/.import-source-named.mov"),
                                                            QStringLiteral("account-1"), waiting, home, now());
    writeAll(a + QStringLiteral("/.pending-original.json"), JsonWriter::encode(record));
    // The project that has its original: a record left behind no longer
    // keeps its staged copy.
    writeAll(b + QStringLiteral("/original.mov"), "movie");
    writeAll(b + QStringLiteral("/export.mp4"), "movie");
    // With original.mov present, this staged copy is removed though a record still sits beside it;
    // the record itself is kept.
    writeAll(b + QStringLiteral("/.import-source-old.mov"), "movie");
    writeAll(b + QStringLiteral("/.pending-original.json"), JsonWriter::encode(record));

    const auto entries = [](const QString& folder) {
        return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    };
    auto relaunched = makeStore();
    // Loading the index under the same account runs the cleanup.
    relaunched->setAccount(QStringLiteral("account-1"));
    EXPECT_EQ(relaunched->projects().size(), 2);
    EXPECT_EQ(entries(root), (QStringList{elsewhere, QStringLiteral("projects.json")}));
    EXPECT_EQ(entries(a), (QStringList{QStringLiteral(".import-source-named.mov"), QStringLiteral(".kavro-save-link"),
                                      QStringLiteral(".pending-original.json")}));
    EXPECT_EQ(entries(b), (QStringList{QStringLiteral(".pending-original.json"), QStringLiteral("export.mp4"),
                                      QStringLiteral("original.mov")}));
    EXPECT_EQ(readAll(outside), QByteArray("keep"));
}

// Sentences that carry another sentence end in exactly one full stop.
TEST_F(ProjectStoreTest, FailureSentencesAreJoinedWithOneFullStop)
{
    const QString account = QStringLiteral("account-1");
    QDir().mkpath(accountRoot(account) + QStringLiteral("/projects.json")); // a folder where the index belongs
    // Loading fails because projects.json is a folder, and the joined sentences must not produce a
    // double full stop.
    store->setAccount(account);
    ASSERT_TRUE(store->error());
    EXPECT_FALSE(store->error()->contains(QLatin1String(".."))) << store->error()->toStdString();
    EXPECT_TRUE(store->error()->endsWith(QStringLiteral(" because it is not a regular file. The saved index has "
                                                        "been retained.")))
        << store->error()->toStdString();

    const QUuid id = signInWithProject(QStringLiteral("account-2"));
    {
        // Removals fail only inside this block, so the deletion's folder cleanup fails while its
        // index write succeeds.
        FileSystemFaults faults(FileOperation::remove);
        store->deleteProject(id);
    }
    ASSERT_TRUE(store->error());
    // The project is still deleted; the error reports the failed cleanup and ends with the
    // system's message and a single full stop.
    EXPECT_TRUE(store->error()->startsWith(QStringLiteral("Project deleted; local file cleanup failed: ")));
    EXPECT_TRUE(store->error()->endsWith(QStringLiteral(": Input/output error."))) << store->error()->toStdString();
}

} // namespace
} // namespace kavro
