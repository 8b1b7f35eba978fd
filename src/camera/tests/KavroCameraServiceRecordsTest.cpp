// The records of the account's camera folder: their JSON, the pending
// record's writer, Start Over, the never-dispatched record and the lookup of
// retired identities.
#include "camera/tests/CameraServiceTestSupport.h"

#include <QtCore/QDir>

#include <nlohmann/json.hpp>

namespace kavro::cameratest {
namespace {

// Tests the camera service's on-disk records for one account, through the service's public calls
// and the test Access helper. Pending and retired-capture records are decoded from hand-written
// JSON and encoded again, and the results are compared as parsed JSON trees, so key order and
// spacing never matter. The service must write the pending record only for the signed-in account,
// and only into a folder that already exists. Start Over must copy a stopped take into a retained
// file before it deletes the pending file. hasRetainedCapture reads the retained copy first and
// the never-dispatched record second. FileSystemFaults makes one operation fail on one file name,
// and each failing step must leave the files, the phase and the held record as they were.
nlohmann::json parsed(const QByteArray& bytes)
{
    return nlohmann::json::parse(bytes.toStdString());
}

// One minimal and one full record are checked both ways. The minimal one shows that absent
// optional fields are left out of the output rather than written as null.
TEST(CameraRecordCoding, PendingAndRetiredRecordsAgainstHandWrittenJson)
{
    const QString minimal = QStringLiteral(
        R"({"accountID":"acct","captureID":"0A0B0C0D-1111-4222-8333-944455556666","source":"local","baseline":[],"createdAt":800000000.5})");
    const Pending bare = JsonReader::decode<Pending>(minimal.toUtf8());
    // The minimal text has none of the six optional fields, so each must decode as empty.
    EXPECT_FALSE(bare.projectID || bare.stoppedAt || bare.selectedSonyObjectID || bare.selectedSonyEvidence
                 || bare.selectedSonySlot || bare.selectedSonyQueryTime);
    EXPECT_EQ(parsed(JsonWriter::encode(bare)), parsed(minimal.toUtf8())) << "absent fields are left out";

    const QString full = QStringLiteral(
        R"({"accountID":"acct","captureID":"0A0B0C0D-1111-4222-8333-944455556666","source":"sony",)"
        R"("projectID":"1A0B0C0D-1111-4222-8333-944455556666","baseline":["sony:1:AQ==:Ag==:Aw==:4:5"],)"
        R"("createdAt":800000000.5,"stoppedAt":800000060.25,"selectedSonyObjectID":"sony:1:AQ==:Ag==:Aw==:4:6",)"
        R"("selectedSonyEvidence":"soleNewSonyObject","selectedSonySlot":1,"selectedSonyQueryTime":18446744073709551615})");
    const Pending record = JsonReader::decode<Pending>(full.toUtf8());
    EXPECT_EQ(record.source, Source::sony);
    // The value is 2^64 − 1. The nearest double is 2^64, so this equality fails if the reader goes
    // through floating point anywhere.
    EXPECT_EQ(record.selectedSonyQueryTime, std::numeric_limits<quint64>::max()) << "exact above 2^63";
    EXPECT_EQ(record.selectedSonyEvidence, VrelV2OriginalReceipt::Evidence::soleNewSonyObject);
    // Every present field must come back with the same key and value, including the evidence enum
    // and the baseline list.
    EXPECT_EQ(parsed(JsonWriter::encode(record)), parsed(full.toUtf8()));
    EXPECT_EQ(JsonReader::decode<Pending>(JsonWriter::encode(record)), record);
    // Lower-case identities are read; upper case is written.
    const Pending lower = JsonReader::decode<Pending>(QString(minimal).replace(QStringLiteral("0A0B0C0D"), QStringLiteral("0a0b0c0d")).toUtf8());
    EXPECT_TRUE(JsonWriter::encode(lower).contains("0A0B0C0D"));

    // Each entry differs from a valid local record in one field, and each must throw DecodingError
    // rather than decode to defaults. The source is matched case-sensitively, baseline and
    // createdAt are required, the query time must not be negative and the slot must be an integer.
    const struct {
        const char* name;
        const char* json;
    } undecodable[] = {
        {"another source", R"({"accountID":"a","captureID":"0A0B0C0D-1111-4222-8333-944455556666","source":"phone","baseline":[],"createdAt":1})"},
        {"a source of another case", R"({"accountID":"a","captureID":"0A0B0C0D-1111-4222-8333-944455556666","source":"Local","baseline":[],"createdAt":1})"},
        {"no baseline", R"({"accountID":"a","captureID":"0A0B0C0D-1111-4222-8333-944455556666","source":"local","createdAt":1})"},
        {"no createdAt", R"({"accountID":"a","captureID":"0A0B0C0D-1111-4222-8333-944455556666","source":"local","baseline":[]})"},
        {"a negative query time", R"({"accountID":"a","captureID":"0A0B0C0D-1111-4222-8333-944455556666","source":"local","baseline":[],"createdAt":1,"selectedSonyQueryTime":-1})"},
        {"a fractional slot", R"({"accountID":"a","captureID":"0A0B0C0D-1111-4222-8333-944455556666","source":"local","baseline":[],"createdAt":1,"selectedSonySlot":1.5})"},
    };
    for (const auto& c : undecodable) {
        // One EXPECT serves every case, so the trace names the case that failed.
        SCOPED_TRACE(c.name);
        EXPECT_THROW(JsonReader::decode<Pending>(QByteArray(c.json)), DecodingError);
    }

    const QString retired = QStringLiteral(
        R"({"accountID":"acct","projectID":"1A0B0C0D-1111-4222-8333-944455556666","captureID":"0A0B0C0D-1111-4222-8333-944455556666"})");
    const auto capture = JsonReader::decode<Service::RetiredCapture>(retired.toUtf8());
    EXPECT_EQ(parsed(JsonWriter::encode(capture)), parsed(retired.toUtf8()));
    // Here projectID is required, unlike in the pending record, so leaving it out must throw.
    EXPECT_THROW(JsonReader::decode<Service::RetiredCapture>(QByteArray(R"({"accountID":"a","captureID":"0A0B0C0D-1111-4222-8333-944455556666"})")),
                 DecodingError);
}

// Builds the retained and never-dispatched paths from the same pieces the service uses, so tests
// can check for the files directly.
class RecordsTest : public SignedInTakeTest {
protected:
    // The service holding `record`, written as REC would have written it.
    void hold(const Pending& record, Phase phase)
    {
        // The folder is made first because writePending refuses to create it. The same record goes
        // to disk and into the service, so file and memory agree before the call under test.
        createFolder(folder());
        writeRecordFile(pendingPath(kAccount), JsonWriter::encode(record));
        Access::setPending(*service, record);
        Access::setPhase(*service, phase);
    }
    QString retainedPath(const QUuid& id) const
    {
        // Retained copies go in a "Retained Takes" subfolder, named by the upper-case capture UUID
        // plus ".json".
        return folder() + QStringLiteral("/Retained Takes/") + uuidUpperString(id) + QStringLiteral(".json");
    }
    QString notDispatchedPath(const std::optional<QString>& accountID, const QUuid& id) const
    {
        // Never-dispatched records sit directly in the account folder. With no account ID,
        // folderOf gives the signed-out folder, as used near the end of the retired-identity test.
        return folderOf(accountID) + QLatin1Char('/') + uuidUpperString(id) + QStringLiteral(".not-dispatched.json");
    }
};

TEST_F(RecordsTest, PathsFollowTheSignedInAccount)
{
    // The path is built from the signed-in account's key.
    EXPECT_EQ(service->pendingURL(), pendingPath(kAccount));
    EXPECT_TRUE(service->pendingURL().endsWith(QStringLiteral("/KavroVrel/Camera/") + accountKey(kAccount)
                                               + QStringLiteral("/pending.json")));
    EXPECT_EQ(service->retainedTakeURL(capture), retainedPath(capture));
    // With no session the path still resolves, to a fixed folder name that is the same for every
    // account.
    account.publishSession(std::nullopt);
    EXPECT_TRUE(service->pendingURL().endsWith(
        QStringLiteral("/Camera/809fccbed9d417f916b94d9cca7f5f9de0fa98d1a1f0abc5a851ed9ea3386b08/pending.json")));
}

TEST_F(RecordsTest, ThePendingRecordIsWrittenOnlyForTheSignedInAccountIntoItsExistingFolder)
{
    // A stopped record for this account's capture and project.
    Pending record = pendingRecord(capture, project, true);
    // REC made no folder: nothing is written and nothing held.
    removeTree(folder());
    EXPECT_TRUE(failureOf([&] { service->writePending(record); }));
    EXPECT_FALSE(QDir(folder()).exists());
    EXPECT_FALSE(service->pending());

    createFolder(folder());
    Pending foreign = record;
    foreign.accountID = kOtherAccount;
    // Another account's record is refused with the identity text, even though the folder exists.
    EXPECT_EQ(failureOf([&] { service->writePending(foreign); }), identityText());
    account.publishSession(std::nullopt);
    EXPECT_EQ(failureOf([&] { service->writePending(record); }), identityText());
    signIn(kAccount);
    {
        // Only the write of pending.json fails. The record is held only after the file is written,
        // so this failure leaves neither the file nor the record.
        FileSystemFaults faults(FileOperation::write, QStringLiteral("pending.json"));
        EXPECT_TRUE(failureOf([&] { service->writePending(record); }));
    }
    EXPECT_FALSE(service->pending());
    EXPECT_FALSE(QFileInfo::exists(pendingPath(kAccount)));

    // Once the fault's scope ends, the same call succeeds, and the held record and the file
    // contents match it.
    EXPECT_EQ(failureOf([&] { service->writePending(record); }), std::nullopt);
    EXPECT_EQ(service->pending(), record);
    // The 1 << 20 cap is 1,048,576 bytes.
    EXPECT_EQ(JsonReader::decode<Pending>(readSmallFile(pendingPath(kAccount), 1 << 20)), record);
}

TEST_F(RecordsTest, StartOverRefusesAnythingButThisProjectsStoppedTake)
{
    // arrange runs after the record is held, so switching or dropping the session happens with the
    // pending file already on disk.
    struct Case {
        const char* name;
        std::optional<Pending> record;
        Phase phase;
        std::function<void()> arrange;
        QUuid askedProject;
        QUuid askedCapture;
    };
    const Pending stopped = pendingRecord(capture, project, true);
    // Every case here must be refused with the identity text. These include a stopped take of this
    // project in the ready, starting, recording or finishing phase. The uncertain and
    // awaitingCollection phases are accepted only for a stopped take of the asked project and
    // capture.
    const QList<Case> cases{
        {"no pending take", std::nullopt, Phase::ready, [] {}, project, capture},
        {"not stopped", pendingRecord(capture, project, false), Phase::uncertain, [] {}, project, capture},
        {"another capture", stopped, Phase::awaitingCollection, [] {}, project, QUuid::createUuid()},
        {"another project", stopped, Phase::awaitingCollection, [] {}, QUuid::createUuid(), capture},
        {"a take without project", pendingRecord(capture, std::nullopt, true), Phase::awaitingCollection, [] {},
         project, capture},
        {"another account", stopped, Phase::awaitingCollection, [&] { signIn(kOtherAccount); }, project, capture},
        {"signed out", stopped, Phase::awaitingCollection, [&] { account.publishSession(std::nullopt); }, project,
         capture},
        {"ready", stopped, Phase::ready, [] {}, project, capture},
        {"starting", stopped, Phase::starting, [] {}, project, capture},
        {"recording", stopped, Phase::recording, [] {}, project, capture},
        {"finishing", stopped, Phase::finishing, [] {}, project, capture},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signIn(kAccount);
        // An empty folder per case keeps an earlier case's pending file out of the file checks.
        removeTree(folder());
        createFolder(folder());
        if (c.record)
            hold(*c.record, c.phase);
        else
            Access::setPending(*service, std::nullopt);
        // Set here as well, because the branch with no record does not call hold.
        Access::setPhase(*service, c.phase);
        c.arrange();
        EXPECT_EQ(failureOf([&] { service->startOver(c.askedProject, c.askedCapture); }), identityText());
        EXPECT_EQ(service->phase(), c.phase);
        EXPECT_EQ(service->pending(), c.record);
        // The pending file exists exactly when a record was held, so a refusal deletes nothing.
        EXPECT_EQ(QFileInfo::exists(pendingPath(kAccount)), c.record.has_value());
        EXPECT_FALSE(QFileInfo::exists(retainedPath(capture)));
    }
}

TEST_F(RecordsTest, StartOverSetsTheTakeAsideAndRetriesWhatFailed)
{
    const Pending stopped = pendingRecord(capture, project, true);
    // The uncertain phase plus a collection progress value, so the success path can be seen
    // clearing both.
    hold(stopped, Phase::uncertain);
    KavroOriginalCollectionProgress progress;
    progress.operationID = QUuid::createUuid();
    progress.accountID = kAccount;
    progress.projectID = project;
    Access::setProgress(*service, progress);

    // Folder or copy refused: nothing moved.
    for (FileOperation operation : {FileOperation::createFolder, FileOperation::write}) {
        // Each fault targets what its operation touches. The write fault hits the copy's
        // upper-case UUID file name, and the createFolder fault hits the subfolder. In both cases
        // the pending file and the phase stay as they were.
        FileSystemFaults faults(operation, operation == FileOperation::write ? uuidUpperString(capture) + QStringLiteral(".json")
                                                                             : QStringLiteral("Retained Takes"));
        EXPECT_TRUE(failureOf([&] { service->startOver(project, capture); }));
        EXPECT_FALSE(QFileInfo::exists(retainedPath(capture)));
        EXPECT_TRUE(QFileInfo::exists(pendingPath(kAccount)));
        EXPECT_EQ(service->phase(), Phase::uncertain);
    }
    // The copy written, the record not removed: the copy stays, the take too.
    {
        // The copy is written but pending.json cannot be removed. The copy stays, the record stays
        // held and the phase does not change, so a retry needs no cleanup.
        FileSystemFaults faults(FileOperation::remove, QStringLiteral("pending.json"));
        EXPECT_TRUE(failureOf([&] { service->startOver(project, capture); }));
    }
    EXPECT_TRUE(QFileInfo::exists(retainedPath(capture)));
    EXPECT_TRUE(QFileInfo::exists(pendingPath(kAccount)));
    EXPECT_EQ(service->pending(), stopped);
    EXPECT_EQ(service->phase(), Phase::uncertain);

    // The retry writes the copy again and removes the record.
    EXPECT_EQ(failureOf([&] { service->startOver(project, capture); }), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(pendingPath(kAccount)));
    // The retained copy decodes to exactly the record that was held.
    EXPECT_EQ(JsonReader::decode<Pending>(readSmallFile(retainedPath(capture), 1 << 20)), stopped);
    EXPECT_EQ(service->phase(), Phase::ready);
    EXPECT_EQ(service->status(), QStringLiteral("Previous take retained. Ready to record a new take."));
    // A successful Start Over clears the held record, the collection progress and the error
    // together.
    EXPECT_FALSE(service->pending() || service->originalCollectionProgress() || service->error());
    EXPECT_TRUE(service->hasRetainedCapture(project, capture));
    // The second call finds no pending record, so it is refused like the "no pending take" case.
    EXPECT_EQ(failureOf([&] { service->startOver(project, capture); }), identityText()) << "only once";

    // A record that vanished meanwhile counts as removed.
    const QUuid second = QUuid::createUuid();
    hold(pendingRecord(second, project, true), Phase::awaitingCollection);
    // The file is deleted behind the service's back while the record stays held in memory.
    removeFile(pendingPath(kAccount));
    // A pending file that is already gone counts as removed, so Start Over still succeeds and the
    // phase becomes ready.
    EXPECT_EQ(failureOf([&] { service->startOver(project, second); }), std::nullopt);
    EXPECT_EQ(service->phase(), Phase::ready);
}

TEST_F(RecordsTest, RetiredIdentitiesAreFoundOnlyForThisAccountAndProject)
{
    // Builds the bytes of a retained copy of `capture` for the given account, project and stopped
    // flag.
    const auto retainedTake = [&](const QString& accountID, std::optional<QUuid> projectID, bool stopped) {
        Pending record = pendingRecord(capture, projectID, stopped);
        record.accountID = accountID;
        return JsonWriter::encode(record);
    };
    // Builds the bytes of a never-dispatched record of `capture` for the given account and
    // project.
    const auto neverDispatched = [&](const QString& accountID, const QUuid& projectID) {
        return JsonWriter::encode(Service::RetiredCapture{accountID, projectID, capture});
    };
    struct Case {
        const char* name;
        std::optional<QByteArray> retained;
        std::optional<QByteArray> notDispatched;
        bool expected;
    };
    // A retained copy that decodes decides alone: another project gives false even when a valid
    // never-dispatched record exists. Only an undecodable copy falls back to the never-dispatched
    // record. That record counts only when it names this account and project, and "[]" fails to
    // decode, so it gives false.
    const QList<Case> cases{
        {"nothing", std::nullopt, std::nullopt, false},
        {"a retained take", retainedTake(kAccount, project, true), std::nullopt, true},
        {"a retained take not stopped", retainedTake(kAccount, project, false), std::nullopt, false},
        {"a retained take of another project decides alone", retainedTake(kAccount, QUuid::createUuid(), true),
         neverDispatched(kAccount, project), false},
        {"a retained take of another account", retainedTake(kOtherAccount, project, true), std::nullopt, false},
        {"a retained take without project", retainedTake(kAccount, std::nullopt, true), std::nullopt, false},
        {"an undecodable retained take falls back", QByteArray("{]"), neverDispatched(kAccount, project), true},
        {"a never-dispatched record", std::nullopt, neverDispatched(kAccount, project), true},
        {"a never-dispatched record of another project", std::nullopt, neverDispatched(kAccount, QUuid::createUuid()),
         false},
        {"a never-dispatched record of another account", std::nullopt, neverDispatched(kOtherAccount, project), false},
        {"an undecodable never-dispatched record", std::nullopt, QByteArray("[]"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears both files from the previous case.
        removeTree(folder());
        if (c.retained)
            writeRecordFile(retainedPath(capture), *c.retained);
        if (c.notDispatched)
            writeRecordFile(notDispatchedPath(kAccount, capture), *c.notDispatched);
        EXPECT_EQ(service->hasRetainedCapture(project, capture), c.expected);
    }

    // Signed out: the "SignedOut" digest folder's files never count.
    account.publishSession(std::nullopt);
    // This file's content names the signed-in account and project, yet a file in the signed-out
    // folder is still not found.
    writeRecordFile(notDispatchedPath(std::nullopt, capture), neverDispatched(kAccount, project));
    EXPECT_FALSE(service->hasRetainedCapture(project, capture));
    removeFile(notDispatchedPath(std::nullopt, capture));
}

TEST_F(RecordsTest, NeverDispatchedRecordsOnlyForTheSignedInAccount)
{
    // With the folder removed, refusing another account must create neither that account's folder
    // nor this one's.
    removeTree(folder());
    // This refusal uses the device sentence, not the identity text that writePending returns.
    EXPECT_EQ(failureOf([&] { service->writeNotDispatched(kOtherAccount, project, capture); }),
              QStringLiteral("Connect a same-account verified Kavro Vrel device with session support."));
    EXPECT_FALSE(QDir(folder()).exists()) << "no folder made";
    EXPECT_FALSE(QDir(folderOf(kOtherAccount)).exists());

    // This succeeds with the folder removed, so writeNotDispatched creates the account folder
    // itself.
    EXPECT_EQ(failureOf([&] { service->writeNotDispatched(kAccount, project, capture); }), std::nullopt);
    // The record has exactly three keys, with the UUIDs in upper case.
    EXPECT_EQ(parsed(readSmallFile(notDispatchedPath(kAccount, capture), 1 << 20)),
              parsed(QStringLiteral(R"({"accountID":"%1","projectID":"%2","captureID":"%3"})")
                         .arg(kAccount, uuidUpperString(project), uuidUpperString(capture))
                         .toUtf8()));
    // The new record is found at once through the never-dispatched fallback.
    EXPECT_TRUE(service->hasRetainedCapture(project, capture));
    {
        FileSystemFaults faults(FileOperation::write, QStringLiteral(".not-dispatched.json"));
        // A fresh capture ID makes a new file name, which the write fault hits by its suffix.
        EXPECT_TRUE(failureOf([&] { service->writeNotDispatched(kAccount, project, QUuid::createUuid()); }));
    }
}

} // namespace
} // namespace kavro::cameratest
