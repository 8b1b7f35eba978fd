/*
 * Tests how a video becomes a project's original. The checks cover the PendingOriginal record on
 * its own (destination name, a source stored relative to home, validation, JSON) and the store's
 * collected, imported and retried attachments. As the tests show, an attempt leaves
 * .pending-original.json in the project folder and copies the source through ".incoming-"
 * temporaries to original.<ext>. The copy is checked against the expected SHA-256 and size, and
 * the index then records the file name and digest with the stage set to editing. The record is
 * then removed. A failure or crash at any point leaves a record, a copy or both, and a retry or
 * the same take collected again finishes from there.
 */
#include "ProjectStoreTestSupport.h"

#include "base/CancellationToken.h"
#include "base/Crypto.h"
#include "base/FileDigest.h"
#include "protocol/VrelV2PeerFailure.h"
#include "testing/AsyncTest.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>

#include <functional>

namespace kavro {
namespace {

using testing::expectStoreError;
using testing::runTask;
using Kind = ProjectStore::StoreError::Kind;
using Phase = KavroOriginalCollectionProgress::Phase;

// Makes deterministic bytes where byte i is (i * 31 + seed) mod 256. With seed 7 they start 7, 38,
// 69, so a copy with misplaced bytes cannot match by chance.
QByteArray patternBytes(qsizetype size, char seed = 7)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    return data;
}

// Each test starts signed in, with a project whose active recording is `capture` and a
// 300,000-byte source below home.
class OriginalAttachmentTest : public testing::StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        projectID = signInWithProject(account);
        capture = QUuid::createUuid();
        // Marks `capture` as the project's active recording. A collected take is accepted only
        // while that mark stands (see the clearActiveRecording step below).
        store->beginRecording(projectID, capture);
        sourceData = patternBytes(300'000);
        sourcePath = home + QStringLiteral("/Camera/take.MOV");
        writeAll(sourcePath, sourceData);
    }

    KavroCollectedOriginal collected() const
    {
        // Describes the take the way a collected original arrives: account, project, capture,
        // path, byte count and hex digest. Each refusal test changes one of these.
        return {account, projectID, capture, sourcePath, sourceData.size(), sha256HexText(sourceData)};
    }
    QString folder() const { return store->projectFolder(projectID); }
    QString recordPath() const { return folder() + QStringLiteral("/.pending-original.json"); }
    QString destination() const { return folder() + QStringLiteral("/original.mov"); }

    // The record an attempt at this take leaves behind, rebuilt here to stand in for what a crash
    // left on disk. make() gives the paths, and capture, digest and size are filled in as a
    // collected take has them.
    ProjectStore::PendingOriginal savedRecord() const
    {
        ProjectStore::PendingOriginal record =
            ProjectStore::PendingOriginal::make(sourcePath, account, projectID, home, Date());
        record.captureID = capture;
        record.expectedHash = sha256HexText(sourceData);
        record.expectedBytes = sourceData.size();
        return record;
    }
    void writeRecord(const ProjectStore::PendingOriginal& record) const
    {
        writeAll(recordPath(), JsonWriter::encode(record));
    }
    QStringList temporaries() const
    {
        // Only the store's ".incoming-" temporaries, including hidden ones.
        return QDir(folder()).entryList({QStringLiteral(".incoming-*")}, QDir::Files | QDir::Hidden);
    }

    // Checks the whole end state, then loads a fresh store from disk and compares. That shows the
    // adopted original was written to the index, not only held in memory.
    void expectAdopted(const std::optional<QUuid>& captureID) const
    {
        const KavroProject p = *store->project(projectID);
        EXPECT_EQ(p.originalFileName, QStringLiteral("original.mov"));
        EXPECT_EQ(p.originalSHA256, sha256HexText(sourceData));
        EXPECT_EQ(p.originalCaptureID, captureID);
        EXPECT_FALSE(p.activeRecordingCaptureID);
        EXPECT_EQ(p.stage, KavroProject::Stage::editing);
        EXPECT_EQ(readAll(destination()), sourceData);
        EXPECT_FALSE(QFileInfo::exists(recordPath()));
        EXPECT_TRUE(store->recordingAttachments().isEmpty());
        EXPECT_TRUE(store->recordingSaveProgressByOwner().isEmpty());
        EXPECT_TRUE(store->hasSavedOriginal(projectID));
        auto reloaded = makeStore();
        reloaded->setAccount(account);
        EXPECT_EQ(*reloaded->project(projectID), p);
    }

    const QString account = QStringLiteral("account-1");
    QUuid projectID;
    QUuid capture;
    QByteArray sourceData;
    QString sourcePath;
};

TEST(PendingOriginalTest, NewRecordNamesTheDestinationAfterASafeExtension)
{
    struct Case {
        const char* source;
        const char* destination;
    };
    // Only the last suffix counts, lower-cased: ".tar.GZ" gives "gz". A suffix of 17 characters, a
    // non-ASCII letter, a hyphen, an empty suffix or no suffix at all gives ".mov". A 16-letter
    // suffix is kept.
    const Case cases[] = {
        {"/v/clip.MOV", "original.mov"},
        {"/v/Take.MP4", "original.mp4"},
        {"/v/clip.tar.GZ", "original.gz"},
        {"/v/clip", "original.mov"},
        {"/v/clip.abcdefghijklmnop", "original.abcdefghijklmnop"},
        {"/v/clip.abcdefghijklmnopq", "original.mov"},
        {"/v/clip.\u00E9", "original.mov"},
        {"/v/clip.m-v", "original.mov"},
        {"/v/clip.", "original.mov"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const auto record = ProjectStore::PendingOriginal::make(QString::fromUtf8(c.source), QStringLiteral("a"),
                                                                QUuid::createUuid(), QStringLiteral("/h"), Date());
        EXPECT_EQ(record.destinationName, QString::fromLatin1(c.destination));
    }
}

TEST(PendingOriginalTest, SourcesBelowHomeAreStoredRelativeToIt)
{
    const QString homePath = QStringLiteral("/tmp/x/home");
    struct Case {
        const char* source;
        bool relative;
        const char* stored;
    };
    // "/tmp/x/homework" shares its leading characters with home but is not below it, so it stays
    // absolute. Paths are cleaned first, which turns "./Movies/../a.mov" into "a.mov".
    // resolvedSource gives back the cleaned absolute path either way.
    const Case cases[] = {
        {"/tmp/x/home/Movies/a.mov", true, "Movies/a.mov"},
        {"/tmp/x/home/./Movies/../a.mov", true, "a.mov"},
        {"/tmp/x/homework/a.mov", false, "/tmp/x/homework/a.mov"},
        {"/elsewhere/a.mov", false, "/elsewhere/a.mov"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const auto record = ProjectStore::PendingOriginal::make(QString::fromLatin1(c.source), QStringLiteral("a"),
                                                                QUuid::createUuid(), homePath, Date());
        EXPECT_EQ(record.sourceRelativeToHome, c.relative);
        EXPECT_EQ(record.sourcePath, QString::fromLatin1(c.stored));
        EXPECT_EQ(record.resolvedSource(homePath), QDir::cleanPath(QString::fromLatin1(c.source)));
        EXPECT_NO_THROW(record.validate(QStringLiteral("a"), record.projectID));
    }
}

TEST(PendingOriginalTest, ValidateRefusesUnsafeOrInconsistentRecords)
{
    const QUuid project = QUuid::createUuid();
    ProjectStore::PendingOriginal good;
    good.accountID = QStringLiteral("a");
    good.projectID = project;
    good.sourcePath = QStringLiteral("Movies/take.mov");
    good.sourceRelativeToHome = true;
    good.destinationName = QStringLiteral("original.mov");
    good.expectedHash = QString(64, QLatin1Char('b'));
    good.captureID = QUuid::createUuid();
    good.expectedBytes = 10;

    using Change = std::function<void(ProjectStore::PendingOriginal&)>;
    struct Case {
        const char* name;
        Change change;
        bool valid;
    };
    // Each case changes one field of `good`. The digest must be 64 hex characters in either case.
    // A capture needs both digest and byte count, while an import without a capture may have
    // neither. A zero byte count is refused. The destination needs the "original" prefix and no
    // folder. A relative source may not climb out of home or begin with "/", and an absolute
    // source must begin with "/". Account and project must match validate's arguments.
    const Case cases[] = {
        {"as written", {}, true},
        {"upper-case digest", [](auto& r) { r.expectedHash = QString(64, QLatin1Char('B')); }, true},
        {"import without digest and size",
         [](auto& r) {
             r.captureID.reset();
             r.expectedHash.reset();
             r.expectedBytes.reset();
         },
         true},
        {"absolute source", [](auto& r) { r.sourceRelativeToHome = false; r.sourcePath = QStringLiteral("/m/t.mov"); },
         true},
        {"other account", [](auto& r) { r.accountID = QStringLiteral("b"); }, false},
        {"other project", [](auto& r) { r.projectID = QUuid::createUuid(); }, false},
        {"destination without the prefix", [](auto& r) { r.destinationName = QStringLiteral("copy.mov"); }, false},
        {"destination with a folder", [](auto& r) { r.destinationName = QStringLiteral("original.mov/x"); }, false},
        {"empty source", [](auto& r) { r.sourcePath.clear(); }, false},
        {"relative source climbing out", [](auto& r) { r.sourcePath = QStringLiteral("Movies/../../etc/x"); }, false},
        {"relative source that is absolute", [](auto& r) { r.sourcePath = QStringLiteral("/etc/x"); }, false},
        {"absolute source that is relative",
         [](auto& r) {
             r.sourceRelativeToHome = false;
             r.sourcePath = QStringLiteral("m/t.mov");
         },
         false},
        {"63-character digest", [](auto& r) { r.expectedHash = QString(63, QLatin1Char('b')); }, false},
        {"digest with a non-hex letter", [](auto& r) { r.expectedHash = QString(63, QLatin1Char('b')) + 'z'; }, false},
        {"zero bytes", [](auto& r) { r.expectedBytes = 0; }, false},
        {"capture without bytes", [](auto& r) { r.expectedBytes.reset(); }, false},
        {"capture without digest", [](auto& r) { r.expectedHash.reset(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProjectStore::PendingOriginal record = good;
        if (c.change)
            c.change(record);
        if (c.valid)
            EXPECT_NO_THROW(record.validate(QStringLiteral("a"), project));
        else
            expectStoreError(Kind::invalidPendingRecording, [&] { record.validate(QStringLiteral("a"), project); });
    }
}

TEST(PendingOriginalTest, RecordJsonHasExactlyItsKeys)
{
    ProjectStore::PendingOriginal record;
    record.accountID = QStringLiteral("a");
    record.projectID = QUuid::fromString(QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964ff"));
    record.sourcePath = QStringLiteral("/m/t.mov");
    record.destinationName = QStringLiteral("original.mov");
    record.createdAt = Date::fromTimeIntervalSinceReferenceDate(12.5);
    const QByteArray json = JsonWriter::encode(record);
    // Keys come in a fixed order and the unset optional fields are left out. The UUID is
    // upper-case, "/" is escaped, and createdAt is written as seconds: 12.5 here. Decoding gives
    // back an equal record, and a record with only accountID fails to decode.
    EXPECT_EQ(json, QByteArray(R"({"accountID":"a","projectID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","sourcePath":"\/m\/t.mov","sourceRelativeToHome":false,"destinationName":"original.mov","createdAt":12.5})"));
    EXPECT_EQ(JsonReader::decode<ProjectStore::PendingOriginal>(json), record);
    EXPECT_THROW(JsonReader::decode<ProjectStore::PendingOriginal>(R"({"accountID":"a"})"), DecodingError);
}

TEST_F(OriginalAttachmentTest, CollectedOriginalIsCopiedVerifiedAndCommitted)
{
    QList<Phase> phases;
    const ProjectStore::AttachmentKey key{account, projectID};
    // Notes a phase each time the store signals a change and this project's phase differs from the
    // last one noted, so repeats collapse.
    QObject::connect(store.get(), &ProjectStore::changed, [&] {
        const auto it = store->recordingSaveProgressByOwner().find(key);
        if (it != store->recordingSaveProgressByOwner().end() && (phases.isEmpty() || phases.last() != it->phase))
            phases.append(it->phase);
    });
    runTask(store->attachCollectedOriginal(collected(), projectID));
    expectAdopted(capture);
    EXPECT_EQ(phases, (QList<Phase>{Phase::verifying, Phase::saving, Phase::awaitingCommit}));
    EXPECT_TRUE(temporaries().isEmpty());
    // The source is copied, not moved.
    EXPECT_EQ(readAll(sourcePath), sourceData);
}

TEST_F(OriginalAttachmentTest, CollectedOriginalsThatAreNotThisTakeAreRefused)
{
    const QByteArray index = readAll(indexPath());
    KavroCollectedOriginal otherAccount = collected();
    otherAccount.accountID = QStringLiteral("account-2");
    KavroCollectedOriginal otherCapture = collected();
    otherCapture.captureID = QUuid::createUuid();
    EXPECT_THROW(runTask(store->attachCollectedOriginal(otherAccount, projectID)), VrelV2PeerFailure);
    EXPECT_THROW(runTask(store->attachCollectedOriginal(otherCapture, projectID)), VrelV2PeerFailure);
    // Both refusals are reported as peer failures and leave the index bytes as they were.
    EXPECT_EQ(readAll(indexPath()), index);

    // Nothing is marked any more: the take is no longer this project's.
    store->clearActiveRecording(projectID, capture);
    expectStoreError(Kind::invalidPendingRecording,
                     [&] { runTask(store->attachCollectedOriginal(collected(), projectID)); });
    EXPECT_FALSE(QFileInfo::exists(recordPath()));
    EXPECT_FALSE(QFileInfo::exists(destination()));
}

TEST_F(OriginalAttachmentTest, ChangedSourceIsRefusedAndEverythingRetained)
{
    KavroCollectedOriginal original = collected();
    // A digest that does not match the file is refused as changedOriginal. The record written
    // before the copy stays and makes the project pending, while no copy or temporary remains.
    original.sha256 = sha256HexText("something else");
    expectStoreError(Kind::changedOriginal, [&] { runTask(store->attachCollectedOriginal(original, projectID)); });
    EXPECT_TRUE(QFileInfo::exists(recordPath()));
    EXPECT_FALSE(QFileInfo::exists(destination()));
    EXPECT_TRUE(temporaries().isEmpty());
    EXPECT_EQ(readAll(sourcePath), sourceData);
    EXPECT_FALSE(store->project(projectID)->originalFileName);
    EXPECT_TRUE(store->hasPendingOriginal(projectID));
    EXPECT_TRUE(store->recordingAttachments().isEmpty());
    EXPECT_TRUE(store->recordingSaveProgressByOwner().isEmpty());

    // A take that differs from the saved record is refused without touching it.
    const QByteArray record = readAll(recordPath());
    // The saved record now holds the wrong digest. The correct take differs from it, so it is
    // refused and the record keeps its bytes.
    expectStoreError(Kind::pendingRecordingExists,
                     [&] { runTask(store->attachCollectedOriginal(collected(), projectID)); });
    EXPECT_EQ(readAll(recordPath()), record);
}

// What a crash leaves behind at each point, and what a later attempt does.
TEST_F(OriginalAttachmentTest, ResumesFromEveryStateACrashLeaves)
{
    // `arrange` lays down what a crash left, `viaRetry` picks retryPendingOriginal over collecting
    // the same take again, and `expected` is the error kind, or none for success.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool viaRetry;
        std::optional<Kind> expected;
    };
    // A temporary name the store did not make in this attempt. The cases check that it survives.
    const QString stray = QStringLiteral("/.incoming-6F9619FF-8B86-D011-B42D-00C04FC964FF");
    const Case cases[] = {
        {"record only, retried", [&] { writeRecord(savedRecord()); }, true, std::nullopt},
        {"record only, same take collected again", [&] { writeRecord(savedRecord()); }, false, std::nullopt},
        {"record and a stray temporary",
         [&] {
             writeRecord(savedRecord());
             writeAll(folder() + stray, "partial");
         },
         true, std::nullopt},
        {"record and the verified copy, source gone",
         [&] {
             writeRecord(savedRecord());
             writeAll(destination(), sourceData);
             QFile::remove(sourcePath);
         },
         true, std::nullopt},
        {"record and a copy that does not match",
         [&] {
             writeRecord(savedRecord());
             writeAll(destination(), "not the original");
         },
         true, Kind::changedOriginal},
        {"no record", {}, true, Kind::noPendingRecording},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty base with a new store. The source is written again
        // because one case deletes it.
        store = makeStore();
        ASSERT_TRUE(QDir(base).removeRecursively());
        writeAll(sourcePath, sourceData);
        projectID = signInWithProject(account);
        store->beginRecording(projectID, capture);
        if (c.arrange)
            c.arrange();
        // A pending original is reported exactly when the case arranged a record. Only the "no
        // record" case has none.
        EXPECT_EQ(store->hasPendingOriginal(projectID), c.expected != Kind::noPendingRecording);
        // Kept so a failing case can show that it left an existing copy, such as "not the
        // original", as it was.
        const QByteArray destinationBefore = readAll(destination());
        const auto attempt = [&] {
            if (c.viaRetry)
                runTask(store->retryPendingOriginal(projectID));
            else
                runTask(store->attachCollectedOriginal(collected(), projectID));
        };
        if (c.expected) {
            expectStoreError(*c.expected, attempt);
            EXPECT_EQ(readAll(destination()), destinationBefore);
            EXPECT_FALSE(store->project(projectID)->originalFileName);
        } else {
            EXPECT_NO_THROW(attempt());
            const KavroProject p = *store->project(projectID);
            EXPECT_EQ(p.originalFileName, QStringLiteral("original.mov"));
            EXPECT_EQ(readAll(destination()), sourceData);
            EXPECT_FALSE(QFileInfo::exists(recordPath()));
        }
        EXPECT_TRUE(store->recordingAttachments().isEmpty());
        if (QByteArray(c.name).contains("stray")) {
            EXPECT_EQ(readAll(folder() + stray), QByteArray("partial"));
        }
    }

    // A stale record left after the index was saved is ignored.
    runTask(store->attachCollectedOriginal(collected(), projectID));
    writeRecord(savedRecord());
    EXPECT_FALSE(store->hasPendingOriginal(projectID));
    expectStoreError(Kind::recordingExists, [&] { runTask(store->retryPendingOriginal(projectID)); });
}

TEST_F(OriginalAttachmentTest, ResumesFromANewSourceWhenTheRecordedOneIsGone)
{
    writeRecord(savedRecord());
    // The recorded source is gone. The same bytes collected from another path still attach, so a
    // new collection is not bound to the path in the old record.
    QFile::remove(sourcePath);
    sourcePath = dir.filePath(QStringLiteral("recollected/take.mov"));
    writeAll(sourcePath, sourceData);

    runTask(store->attachCollectedOriginal(collected(), projectID));
    expectAdopted(capture);
}

TEST_F(OriginalAttachmentTest, FailedIndexSaveKeepsTheCopyForARetry)
{
    {
        FileSystemFaults faults(FileOperation::write, QStringLiteral("projects.json"));
        // The copy and the record are already on disk when the index write fails. The project
        // stays unchanged in memory and keeps its active recording.
        testing::expectErrorMessage(testing::kIndexWriteFailure,
                                    [&] { runTask(store->attachCollectedOriginal(collected(), projectID)); });
    }
    EXPECT_FALSE(store->project(projectID)->originalFileName);
    EXPECT_EQ(store->project(projectID)->activeRecordingCaptureID, capture);
    EXPECT_FALSE(store->hasSavedOriginal(projectID));
    EXPECT_TRUE(QFileInfo::exists(recordPath()));
    EXPECT_EQ(readAll(destination()), sourceData);

    // Removing the source means the retry can only finish by adopting the copy already in place.
    QFile::remove(sourcePath); // the retry must adopt the placed copy
    runTask(store->retryPendingOriginal(projectID));
    expectAdopted(capture);
}

TEST_F(OriginalAttachmentTest, OneAttachmentPerProjectAtATime)
{
    // The task is held without running. The attachment already counts as in progress, so
    // everything below meets a busy project.
    auto first = store->attachCollectedOriginal(collected(), projectID);
    // The first is now waiting for its copy.
    ASSERT_TRUE(store->recordingAttachments().contains({account, projectID}));
    expectStoreError(Kind::recordingSaveBusy,
                     [&] { runTask(store->attachCollectedOriginal(collected(), projectID)); });
    expectStoreError(Kind::recordingSaveBusy, [&] { runTask(store->retryPendingOriginal(projectID)); });
    expectStoreError(Kind::recordingSaveBusy, [&] { store->deleteLocalData(account, false); });
    // Starting a recording for another project of the account is refused while this attachment is
    // pending.
    expectStoreError(Kind::pendingRecordingExists, [&] {
        const QUuid other = store->createProject(QStringLiteral("Other"), QStringLiteral("S"));
        store->beginRecording(other, QUuid::createUuid());
    });
    // Deleting the busy project does not throw. It sets the busy error text and keeps the project.
    store->deleteProject(projectID);
    EXPECT_EQ(store->error(), ProjectStore::StoreError::text(Kind::recordingSaveBusy));
    EXPECT_TRUE(store->project(projectID));

    runTask(std::move(first));
    expectAdopted(capture);
}

TEST_F(OriginalAttachmentTest, AccountSwitchDuringTheCopyChangesNoProject)
{
    auto attaching = store->attachCollectedOriginal(collected(), projectID);
    const QString firstFolder = folder();
    store->setAccount(QStringLiteral("account-2"));
    const QUuid otherProject = store->createProject(QStringLiteral("B"), QStringLiteral("S"));
    const KavroProject other = *store->project(otherProject);

    // The switch happened during the copy, so the task fails as accountChanged and does not touch
    // the other account's project. The record and copy stay in the first account's folder for the
    // retry after switching back.
    expectStoreError(Kind::accountChanged, [&] { runTask(std::move(attaching)); });
    EXPECT_EQ(*store->project(otherProject), other);
    EXPECT_TRUE(store->recordingAttachments().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(firstFolder + QStringLiteral("/.pending-original.json")));
    EXPECT_EQ(readAll(firstFolder + QStringLiteral("/original.mov")), sourceData);

    store->setAccount(account);
    EXPECT_FALSE(store->project(projectID)->originalFileName);
    runTask(store->retryPendingOriginal(projectID));
    expectAdopted(capture);
}

TEST_F(OriginalAttachmentTest, CancellationIsNoticedWhenTheCopyCompletes)
{
    CancellationToken token;
    auto attaching = store->attachCollectedOriginal(collected(), projectID, token);
    // Cancelled after the task was made but before it ran. The copy still lands, and only the
    // commit to the index is skipped.
    token.cancel();
    EXPECT_THROW(runTask(std::move(attaching)), CancellationError);
    EXPECT_FALSE(store->project(projectID)->originalFileName);
    EXPECT_TRUE(QFileInfo::exists(recordPath()));
    EXPECT_EQ(readAll(destination()), sourceData);
    EXPECT_TRUE(store->recordingAttachments().isEmpty());

    runTask(store->retryPendingOriginal(projectID));
    expectAdopted(capture);
}

TEST_F(OriginalAttachmentTest, ImportsAreHashedOnceAndResumeOnlyForTheSameSource)
{
    store->clearActiveRecording(projectID, capture);
    // With no capture marked, an import of a relative path is refused as invalid.
    expectStoreError(Kind::invalidPendingRecording,
                     [&] { runTask(store->attachImportedOriginal(QStringLiteral("relative.mov"), projectID)); });

    // A record names another staged source: refused.
    ProjectStore::PendingOriginal record =
        ProjectStore::PendingOriginal::make(home + QStringLiteral("/other.mov"), account, projectID, home, Date());
    writeRecord(record);
    expectStoreError(Kind::pendingRecordingExists,
                     [&] { runTask(store->attachImportedOriginal(sourcePath, projectID)); });
    QFile::remove(recordPath());

    // The digest is written to the record before the copy.
    {
        FileSystemFaults faults([](FileOperation operation, const QString& path) {
            // Fails every write to a temporary, so the import stops at the copy. The record read
            // afterwards already holds the digest, but no size or capture, as imports have.
            return operation == FileOperation::write && path.contains(QStringLiteral(".incoming-")) ? EIO : 0;
        });
        testing::expectErrorMessage(QStringLiteral("The original \u201Ctake.MOV\u201D could not be copied into the project: "
                                                   "Input/output error."),
                                    [&] { runTask(store->attachImportedOriginal(sourcePath, projectID)); });
    }
    const auto saved = JsonReader::decode<ProjectStore::PendingOriginal>(readAll(recordPath()));
    EXPECT_EQ(saved.expectedHash, sha256HexText(sourceData));
    EXPECT_FALSE(saved.expectedBytes);
    EXPECT_FALSE(saved.captureID);
    EXPECT_TRUE(temporaries().isEmpty());

    // The second import finds a record for the same source and finishes, with no capture ID.
    runTask(store->attachImportedOriginal(sourcePath, projectID));
    expectAdopted(std::nullopt);
}

TEST_F(OriginalAttachmentTest, CopiesAroundThePieceBoundaryMatchAOneShotDigest)
{
    // Sizes of 0, 1, one byte either side of 1,048,576 (the piece boundary of the test name) and
    // several pieces plus 17. Each one checks the streamed digest against the one computed in a
    // single pass.
    for (const qsizetype size : {qsizetype(0), qsizetype(1), qsizetype(1'048'575), qsizetype(1'048'576),
                                 qsizetype(1'048'577), qsizetype(3 * 1'048'576 + 17)}) {
        SCOPED_TRACE(size);
        const QByteArray data = patternBytes(size, static_cast<char>(size));
        const QString source = dir.filePath(QStringLiteral("src-%1").arg(size));
        const QString target = dir.filePath(QStringLiteral("dst-%1.mov").arg(size));
        writeAll(source, data);
        const QString digest = sha256HexText(data);
        EXPECT_EQ(fileSHA256Hex(source), digest);
        // An upper-case digest is accepted.
        copyVerifiedOriginal(source, target, digest.toUpper(), size);
        EXPECT_EQ(readAll(target), data);
        // A byte count one too large is refused as changedOriginal, and the target from the good
        // copy is left as it was.
        expectStoreError(Kind::changedOriginal, [&] { copyVerifiedOriginal(source, target, digest, size + 1); });
        EXPECT_EQ(readAll(target), data);
    }
}

} // namespace
} // namespace kavro
