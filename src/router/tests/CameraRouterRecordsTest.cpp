// The camera side's records: the capture-ownership archive with its owners and
// operations, and the control lease, against hand-written JSON.

#include "protocol/VrelV2PeerFailure.h"
#include "router/KavroCameraCaptureArchive.h"
#include "router/KavroCameraRouterLease.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

using Owner = KavroCameraCaptureArchive::Owner;

// Tests decode and encode the capture-ownership archive and its Owner entries against literal
// JSON, then check the archive's ownership rules: verifiesOwner answers true only for a usable
// schema-1 archive of the given account, recordOwner and markRetired throw VrelV2PeerFailure and
// leave the archive unchanged when they refuse, and fromLease builds an archive from a lease's
// capture-to-project map. The second block tests the lease: its file form, where the text null
// stands for no lease, and retainForReplay, which prunes requests, replies and capture projects by
// kind, by listing order and by a held-capture predicate. Each test starts from a fresh copy made
// by archiveWithOwner.
const QUuid kCapture = QUuid::fromString(QStringLiteral("8B1E4F2A-0C3D-4E5F-9A1B-2C3D4E5F6A7B"));
// archiveWithOwner never inserts this capture, so it serves as the unknown capture in ownership
// checks and as the free slot that recordOwner may fill.
const QUuid kOtherCapture = QUuid::fromString(QStringLiteral("11111111-2222-4333-8444-555555555555"));
const QUuid kProject = QUuid::fromString(QStringLiteral("C0FFEE00-1234-4ABC-8DEF-0123456789AB"));
const QUuid kOtherProject = QUuid::fromString(QStringLiteral("DEADBEEF-1234-4ABC-8DEF-0123456789AB"));
// The account and controller texts also appear inside the hand-written JSON below, so changing
// either breaks the byte-for-byte encode checks.
const QString kAccount = QStringLiteral("account-1");
const QString kController = QStringLiteral("controller-1");

// The archive's default schema must be 1, because the round-trip test compares this value with a
// decoded schema-1 document.
KavroCameraCaptureArchive archiveWithOwner()
{
    KavroCameraCaptureArchive archive;
    archive.accountID = kAccount;
    // An owner of kProject for kCapture, with both optional flags absent.
    archive.captures.insert(kCapture, Owner{kProject, kController, std::nullopt, std::nullopt});
    return archive;
}

TEST(CameraCaptureArchive, OwnerFlagsKeepTheirAbsence)
{
    // With both flags absent, the owner must encode back to exactly these bytes, with no retired
    // or notDispatched key.
    const QByteArray plain = R"({"projectID":"C0FFEE00-1234-4ABC-8DEF-0123456789AB","controllerID":"controller-1"})";
    const Owner owner = JsonReader::decode<Owner>(plain);
    EXPECT_EQ(owner, (Owner{kProject, kController, std::nullopt, std::nullopt}));
    EXPECT_EQ(JsonWriter::encode(owner), plain);

    const QByteArray notRetired =
        R"({"projectID":"C0FFEE00-1234-4ABC-8DEF-0123456789AB","controllerID":"controller-1","retired":false})";
    const Owner kept = JsonReader::decode<Owner>(notRetired);
    EXPECT_EQ(kept.retired, std::optional<bool>(false));
    // Owner equality tells std::nullopt apart from false, so an explicit false survives a round
    // trip and compares as a different owner.
    EXPECT_NE(kept, owner) << "an explicit false is not an absent flag";
    EXPECT_EQ(JsonWriter::encode(kept), notRetired);
}

TEST(CameraCaptureArchive, RoundTripAgainstHandWrittenJson)
{
    // Keys of the captures map are the UUIDs' upper-case text; either case reads.
    const QByteArray json = R"({"schema":1,"accountID":"account-1","captures":{)"
                            R"("8b1e4f2a-0c3d-4e5f-9a1b-2c3d4e5f6a7b":{"projectID":"c0ffee00-1234-4abc-8def-0123456789ab",)"
                            R"("controllerID":"controller-1","notDispatched":true}}})";
    // Lower-case UUID text is accepted for map keys and values, but the encode expectation below
    // is upper-case, so a round trip does not return the input bytes.
    const auto archive = JsonReader::decode<KavroCameraCaptureArchive>(json);
    KavroCameraCaptureArchive expected = archiveWithOwner();
    // operator[] on a key that already exists edits that owner in place, adding the notDispatched
    // flag the document sets.
    expected.captures[kCapture].notDispatched = true;
    EXPECT_EQ(archive, expected);
    EXPECT_EQ(JsonWriter::encode(archive),
              QByteArray(R"({"schema":1,"accountID":"account-1","captures":{"8B1E4F2A-0C3D-4E5F-9A1B-2C3D4E5F6A7B":)"
                         R"({"projectID":"C0FFEE00-1234-4ABC-8DEF-0123456789AB","controllerID":"controller-1",)"
                         R"("notDispatched":true}}})"));
}

TEST(CameraCaptureArchive, MalformedDocumentsDoNotDecode)
{
    // A complete, valid owner, so that each document built from it fails only because of its
    // surrounding structure.
    const char* owner = R"({"projectID":"C0FFEE00-1234-4ABC-8DEF-0123456789AB","controllerID":"c"})";
    // Missing schema, missing account, missing captures, a string schema, an array of captures, a
    // key that is not a UUID, one UUID written in two cases, an owner without projectID, and
    // trailing bytes after the object must each be rejected.
    const QList<QByteArray> cases = {
        R"({"accountID":"a","captures":{}})",
        R"({"schema":1,"captures":{}})",
        R"({"schema":1,"accountID":"a"})",
        R"({"schema":"1","accountID":"a","captures":{}})",
        R"({"schema":1,"accountID":"a","captures":[]})",
        QByteArray(R"({"schema":1,"accountID":"a","captures":{"not-a-uuid":)") + owner + "}}",
        // One capture named twice, in two letter cases.
        QByteArray(R"({"schema":1,"accountID":"a","captures":{"8b1e4f2a-0c3d-4e5f-9a1b-2c3d4e5f6a7b":)") + owner
            + R"(,"8B1E4F2A-0C3D-4E5F-9A1B-2C3D4E5F6A7B":)" + owner + "}}",
        R"({"schema":1,"accountID":"a","captures":{"8B1E4F2A-0C3D-4E5F-9A1B-2C3D4E5F6A7B":{"controllerID":"c"}}})",
        R"({"schema":1,"accountID":"a","captures":{}})" "x",
    };
    for (const QByteArray& json : cases) {
        SCOPED_TRACE(json.toStdString());
        // Every case must throw DecodingError; the scoped trace prints the document that did not.
        EXPECT_THROW(JsonReader::decode<KavroCameraCaptureArchive>(json), DecodingError);
    }
}

TEST(CameraCaptureArchive, VerifiesOnlyTheOwnerOfAUsableArchive)
{
    KavroCameraCaptureArchive schemaTwo = archiveWithOwner();
    schemaTwo.schema = 2;
    KavroCameraCaptureArchive emptyController = archiveWithOwner();
    // A second, broken entry under kOtherCapture, while kCapture stays intact; the case below
    // expects kCapture's check to fail anyway, so one bad owner makes the whole archive unusable.
    emptyController.captures.insert(kOtherCapture, Owner{kProject, QString(), std::nullopt, std::nullopt});
    KavroCameraCaptureArchive emptyAccount = archiveWithOwner();
    emptyAccount.accountID.clear();

    struct Case {
        const char* name;
        KavroCameraCaptureArchive archive;
        QUuid capture;
        QUuid project;
        QString controller;
        QString account;
        bool verified;
    };
    const QList<Case> cases = {
        {"owner", archiveWithOwner(), kCapture, kProject, kController, kAccount, true},
        {"unknown capture", archiveWithOwner(), kOtherCapture, kProject, kController, kAccount, false},
        {"other project", archiveWithOwner(), kCapture, kOtherProject, kController, kAccount, false},
        {"other controller", archiveWithOwner(), kCapture, kProject, QStringLiteral("x"), kAccount, false},
        {"other account", archiveWithOwner(), kCapture, kProject, kController, QStringLiteral("account-2"), false},
        {"account in other case", archiveWithOwner(), kCapture, kProject, kController, QStringLiteral("ACCOUNT-1"),
         false},
        {"schema 2", schemaTwo, kCapture, kProject, kController, kAccount, false},
        {"an owner without controller", emptyController, kCapture, kProject, kController, kAccount, false},
        {"empty account", emptyAccount, kCapture, kProject, kController, QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // verifiesOwner needs the capture, project, controller and account to match a usable
        // archive; any single mismatch gives false.
        EXPECT_EQ(c.archive.verifiesOwner(c.capture, c.project, c.controller, c.account), c.verified);
    }
}

TEST(CameraCaptureArchive, RecordOwnerRefusesWithoutChangingTheArchive)
{
    KavroCameraCaptureArchive archive = archiveWithOwner();
    // Recording a capture that is not yet owned stores the owner with both flags absent.
    archive.recordOwner(kOtherCapture, kOtherProject, QStringLiteral("controller-2"), kAccount);
    EXPECT_EQ(archive.captures.value(kOtherCapture),
              (Owner{kOtherProject, QStringLiteral("controller-2"), std::nullopt, std::nullopt}));

    KavroCameraCaptureArchive schemaTwo = archiveWithOwner();
    schemaTwo.schema = 2;
    KavroCameraCaptureArchive emptyController = archiveWithOwner();
    // Here the existing kCapture entry loses its controller, and a later recordOwner for a
    // different capture must still be refused.
    emptyController.captures[kCapture].controllerID.clear();
    struct Case {
        const char* name;
        KavroCameraCaptureArchive archive;
        QUuid capture;
        QString controller;
        QString account;
    };
    const QList<Case> cases = {
        {"same capture again", archiveWithOwner(), kCapture, kController, kAccount},
        {"empty controller", archiveWithOwner(), kOtherCapture, QString(), kAccount},
        {"other account", archiveWithOwner(), kOtherCapture, kController, QStringLiteral("account-2")},
        {"schema 2", schemaTwo, kOtherCapture, kController, kAccount},
        {"an owner without controller", emptyController, kOtherCapture, kController, kAccount},
    };
    // Each case is copied by value because recordOwner mutates it; the snapshot taken before the
    // call proves that a refused call leaves nothing half-written.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        const KavroCameraCaptureArchive before = c.archive;
        EXPECT_THROW(c.archive.recordOwner(c.capture, kProject, c.controller, c.account), VrelV2PeerFailure);
        EXPECT_EQ(c.archive, before);
    }
}

TEST(CameraCaptureArchive, RetiringKeepsEveryFlagSet)
{
    KavroCameraCaptureArchive archive = archiveWithOwner();
    archive.markRetired(kCapture, kProject, kController, kAccount);
    // A second markRetired on an already retired capture is accepted and changes nothing;
    // notDispatched stays absent.
    archive.markRetired(kCapture, kProject, kController, kAccount);
    EXPECT_EQ(archive.captures.value(kCapture).retired, std::optional<bool>(true));
    EXPECT_EQ(archive.captures.value(kCapture).notDispatched, std::nullopt);

    // The first pass is refused because the controller is not the owner; the second pass uses the
    // owner but marks the capture notDispatched, and retiring is still refused.
    for (const QString& controller : {QStringLiteral("someone else"), kController}) {
        KavroCameraCaptureArchive other = archiveWithOwner();
        const bool notDispatched = controller == kController;
        if (notDispatched)
            other.captures[kCapture].notDispatched = true;
        const KavroCameraCaptureArchive before = other;
        SCOPED_TRACE(notDispatched ? "proved never dispatched" : "not the owner");
        EXPECT_THROW(other.markRetired(kCapture, kProject, controller, kAccount), VrelV2PeerFailure);
        EXPECT_EQ(other, before);
    }
}

TEST(CameraCaptureArchive, DerivedFromALease)
{
    const QMap<QUuid, QUuid> two{{kCapture, kProject}, {kOtherCapture, kOtherProject}};
    // Every capture in the map gets the one controller passed in, and the schema is set to 1.
    const KavroCameraCaptureArchive derived = KavroCameraCaptureArchive::fromLease(kAccount, kController, two);
    EXPECT_EQ(derived.schema, 1);
    EXPECT_EQ(derived.accountID, kAccount);
    EXPECT_EQ(derived.captures.value(kOtherCapture), (Owner{kOtherProject, kController, std::nullopt, std::nullopt}));
    EXPECT_EQ(derived.captures.size(), 2);

    // No captures need no controller.
    const KavroCameraCaptureArchive empty = KavroCameraCaptureArchive::fromLease(kAccount, std::nullopt, {});
    EXPECT_TRUE(empty.captures.isEmpty());
    EXPECT_TRUE(empty.isValid(kAccount));

    // With captures present, an empty account, an empty controller or no controller at all makes
    // fromLease throw.
    EXPECT_THROW(KavroCameraCaptureArchive::fromLease(QString(), kController, two), VrelV2PeerFailure);
    EXPECT_THROW(KavroCameraCaptureArchive::fromLease(kAccount, QString(), two), VrelV2PeerFailure);
    EXPECT_THROW(KavroCameraCaptureArchive::fromLease(kAccount, std::nullopt, two), VrelV2PeerFailure);
}

TEST(CameraRouterLease, FileRoundTripAndNull)
{
    // The file form has every key present, including an empty replies object; requests and replies
    // are keyed by the request id.
    const QByteArray json =
        R"({"accountID":"account-1","peerID":"controller-1","projectID":"C0FFEE00-1234-4ABC-8DEF-0123456789AB",)"
        R"("requests":{"11111111-2222-4333-8444-555555555555":{"id":"11111111-2222-4333-8444-555555555555",)"
        R"("projectID":"C0FFEE00-1234-4ABC-8DEF-0123456789AB","controllerID":"controller-1","kind":"claimCamera"}},)"
        R"("replies":{},"captureProjects":{"8B1E4F2A-0C3D-4E5F-9A1B-2C3D4E5F6A7B":"C0FFEE00-1234-4ABC-8DEF-0123456789AB"}})";
    const std::optional<KavroCameraRouterLease> lease = KavroCameraRouterLease::decodeFile(json);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->peerID, kController);
    ASSERT_TRUE(lease->requests.contains(kOtherCapture));
    EXPECT_EQ(lease->requests.value(kOtherCapture).kind, VrelV2PeerMessage::Kind::claimCamera);
    EXPECT_EQ(lease->captureProjects.value(kCapture), kProject);
    // Encoding the decoded lease and decoding it again must give the same lease.
    EXPECT_EQ(KavroCameraRouterLease::decodeFile(KavroCameraRouterLease::encodeFile(lease)), lease);

    // No lease is written as the JSON literal null and read back as std::nullopt.
    EXPECT_EQ(KavroCameraRouterLease::encodeFile(std::nullopt), QByteArray("null"));
    EXPECT_EQ(KavroCameraRouterLease::decodeFile("null"), std::nullopt);

    // An empty object, an array, empty bytes, the document with its last three bytes cut off, and
    // the document without its replies key must each fail to decode.
    for (const QByteArray& bad : {QByteArray("{}"), QByteArray("[]"), QByteArray(""), json.left(json.size() - 3),
                                  QByteArray(json).replace("\"replies\":{},", "")}) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_THROW(KavroCameraRouterLease::decodeFile(bad), DecodingError);
    }
}

} // namespace
} // namespace kavro

namespace kavro {
namespace {

// Pruning keeps, per kind, the newest requests this run saw (older ones and
// those of an earlier run, which it never listed, go first) and every request
// of the capture still held, with their replies and the projects of the
// captures they name.
// Tried on a lease 100 times larger than a long session leaves.
TEST(CameraRouterLease, PruningKeepsTheNewestOfEachKindAndTheHeldCapture)
{
    using Kind = VrelV2PeerMessage::Kind;
    // The number of requests retainForReplay keeps for each kind.
    constexpr qsizetype kPerKind = 16;
    // Both runs together put 40,000 requests into the lease before pruning.
    constexpr int kEarlierRun = 20000;
    constexpr int kThisRun = 20000;
    // The account, the peer and the project, followed by empty maps for requests, replies and
    // capture projects.
    KavroCameraRouterLease lease{kAccount, kController, kProject, {}, {}, {}};
    QList<QUuid> order;
    // Each added request gets an ok reply under the same id and records its capture's project;
    // only requests of this run are appended to order, oldest first, which is how the pruning
    // learns which requests this run saw.
    const auto add = [&](Kind kind, std::optional<QUuid> capture, bool listed) {
        VrelV2PeerMessage request = VrelV2PeerMessage::make(kProject, kController, kind);
        request.captureID = capture;
        lease.requests.insert(request.id, request);
        VrelV2PeerMessage reply = request.makeReply();
        reply.outcome = QStringLiteral("ok");
        lease.replies.insert(request.id, reply);
        if (capture)
            lease.captureProjects.insert(*capture, kProject);
        if (listed)
            order.append(request.id);
        return request.id;
    };
    // The held capture's start, from the earlier run.
    const QUuid heldStart = add(Kind::cameraStart, kCapture, false);
    // The earlier run alternates, giving 10,000 states and 10,000 stops, none of them listed in
    // order.
    for (int i = 0; i < kEarlierRun; ++i)
        add(i % 2 ? Kind::cameraStop : Kind::cameraState, QUuid::createUuid(), false);
    QList<QUuid> newestStates;
    for (int i = 0; i < kThisRun; ++i) {
        const QUuid id = add(Kind::cameraState, QUuid::createUuid(), true);
        // Only the last 16 states of this run count among the newest of their kind.
        if (i >= kThisRun - kPerKind)
            newestStates.append(id);
    }
    // Newer starts of finished captures push the held start out of its kind's newest.
    for (qsizetype i = 0; i < kPerKind; ++i)
        add(Kind::cameraStart, QUuid::createUuid(), true);
    // A reply of a start refused before its write-ahead: never replayed, kept.
    const QUuid orphan = QUuid::createUuid();
    // A reply with no request; pruning must still keep it.
    lease.replies.insert(orphan, VrelV2PeerMessage());

    // The predicate reports kCapture as still held, so its start survives even though it is
    // neither listed nor among the newest starts.
    lease.retainForReplay(order, kPerKind, [](const QUuid& capture) { return capture == kCapture; });

    // States: only this run's newest; stops: 16 of the earlier run; the
    // newest starts and, beyond them, the held capture's.
    EXPECT_EQ(lease.requests.size(), 3 * kPerKind + 1);
    EXPECT_TRUE(lease.requests.contains(heldStart));
    for (const QUuid& id : newestStates)
        EXPECT_TRUE(lease.requests.contains(id));
    EXPECT_EQ(std::count_if(lease.requests.cbegin(), lease.requests.cend(),
                            [](const VrelV2PeerMessage& m) { return m.kind == Kind::cameraStop; }),
              kPerKind);
    // The replies kept must match the requests kept, plus the orphan.
    QSet<QUuid> replied(lease.requests.keyBegin(), lease.requests.keyEnd());
    replied.insert(orphan);
    EXPECT_EQ(QSet<QUuid>(lease.replies.keyBegin(), lease.replies.keyEnd()), replied);
    // order is pruned as well: it keeps the 16 newest states followed by the 16 newest starts, 32
    // ids in all; the held start was never listed, so it never appears there.
    EXPECT_EQ(order.mid(0, kPerKind), newestStates);
    EXPECT_EQ(order.size(), 2 * kPerKind);
    // The projects of the captures the kept requests name, the held one's among them.
    QSet<QUuid> named;
    // Every request added here names a capture, so dereferencing captureID is sound in this test.
    for (const VrelV2PeerMessage& request : std::as_const(lease.requests))
        named.insert(*request.captureID);
    // Capture projects are kept for exactly the captures that the kept requests name.
    EXPECT_EQ(QSet<QUuid>(lease.captureProjects.keyBegin(), lease.captureProjects.keyEnd()), named);
    EXPECT_EQ(lease.captureProjects.value(kCapture), kProject);

    // Pruning again changes nothing.
    const KavroCameraRouterLease pruned = lease;
    // A second pass with the same order and predicate must leave the lease equal to the first
    // result.
    lease.retainForReplay(order, kPerKind, [](const QUuid& capture) { return capture == kCapture; });
    EXPECT_EQ(lease, pruned);
}

} // namespace
} // namespace kavro
