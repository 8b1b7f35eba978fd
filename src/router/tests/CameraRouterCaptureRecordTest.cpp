// The controller's remote capture record and retained take records: their
// form on disk, receipts that are trusted or not, release proofs, a restart,
// and clearing once the project saved the original.

#include "base/Crypto.h"
#include "base/UuidText.h"
#include "protocol/VrelV2PeerFailure.h"
#include "router/tests/RouterTestSupport.h"

namespace kavro::testing {
namespace {

// Upper-case UUID text, which the flat-record test expects back verbatim under "account".
const QString kAccount = QStringLiteral("9F0E1D2C-3B4A-4596-8877-665544332211");
const QString kCamera = QStringLiteral("camera-device");
const QUuid kProject = QUuid::fromString(QStringLiteral("C0FFEE00-1234-4ABC-8DEF-0123456789AB"));
const QUuid kCapture = QUuid::fromString(QStringLiteral("8B1E4F2A-0C3D-4E5F-9A1B-2C3D4E5F6A7B"));
// Sixty-four lower-case hex characters. The upper-case and short-digest cases are derived from
// this value.
const QString kSha = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// The baseline receipt: it names kCapture and kCamera, has 4096 bytes and the digest, and carries
// authenticated evidence. Every trusted case compares against it.
VrelV2OriginalReceipt receipt()
{
    VrelV2OriginalReceipt r;
    r.captureID = kCapture;
    r.sourceDeviceID = kCamera;
    r.sourceObjectID = QStringLiteral("object-7");
    r.bytes = 4096;
    r.sha256 = kSha;
    r.evidence = VrelV2OriginalReceipt::Evidence::authenticatedCameraReceipt;
    return r;
}

// The stored form of a receipt is its JSON encoding in base64, which is what the record keeps
// under "receipt".
QString receiptText(const VrelV2OriginalReceipt& r)
{
    return QString::fromLatin1(base64Encode(JsonWriter::encode(r)));
}

class CameraRouterCaptureRecord : public RouterFixture {
protected:
    void SetUp() override
    {
        RouterFixture::SetUp();
        // Signing in before the reload makes the records written in these tests carry kAccount.
        signIn(kAccount);
        router->reloadForAccount();
    }
    // Only selects the camera and sets the capture. The record reaches disk when a test calls
    // saveRemoteCapture.
    void startTake(bool wired = false)
    {
        access().select(kCamera, kProject, wired);
        access().setCapture(kCapture);
    }
    QMap<QString, QString> recordOnDisk(const QString& path) const
    {
        // The record is decoded as a map of strings, so a record with a non-string value would
        // fail here.
        return JsonReader::decode<QMap<QString, QString>>(readBytes(path));
    }
};

TEST_F(CameraRouterCaptureRecord, RemoteCaptureRecordIsAFlatMapOfTexts)
{
    // Wired, so the record must say "yes" for wired.
    startTake(true);
    router->saveRemoteCapture(kCapture);
    // The expected bytes show every value as text, booleans as "yes" and "no", keys in
    // alphabetical order, and no whitespace.
    EXPECT_EQ(readBytes(router->remoteCaptureURL()),
              QByteArray(R"({"account":"9F0E1D2C-3B4A-4596-8877-665544332211",)"
                         R"("capture":"8B1E4F2A-0C3D-4E5F-9A1B-2C3D4E5F6A7B",)"
                         R"("peer":"camera-device","project":"C0FFEE00-1234-4ABC-8DEF-0123456789AB",)"
                         R"("stopped":"no","wired":"yes"})"));

    // Once stopped, the record gains the object id and the encoded receipt.
    access().setStopped(true, QStringLiteral("object-7"), receipt());
    router->saveRemoteCapture(kCapture);
    const QMap<QString, QString> stopped = recordOnDisk(router->remoteCaptureURL());
    EXPECT_EQ(stopped.value("stopped"), "yes");
    EXPECT_EQ(stopped.value("object"), "object-7");
    EXPECT_EQ(stopped.value("receipt"), receiptText(receipt()));
    // The stored text decodes back to an equal receipt, so nothing is lost in the round trip.
    EXPECT_EQ(JsonReader::decode<VrelV2OriginalReceipt>(*base64Decode(stopped.value("receipt").toLatin1())),
              receipt());
}

TEST_F(CameraRouterCaptureRecord, OnlyATrustworthyReceiptKeepsTheTakeStopped)
{
    const QString good = receiptText(receipt());
    // Builds the encoded text of the baseline receipt with one field altered.
    const auto with = [](auto change) {
        VrelV2OriginalReceipt r = receipt();
        change(r);
        return receiptText(r);
    };
    struct Case {
        const char* name;
        QString text;
        bool trusted;
    };
    // Trust needs exact base64 (no inner line break, no trailing space, padding present) decoding
    // to a receipt for this capture and camera, with a positive byte count and a 64-character
    // lower-case digest.
    const QList<Case> cases = {
        {"valid", good, true},
        {"line break inside", good.left(20) + "\n" + good.mid(20), false},
        {"space at the end", good + " ", false},
        {"padding missing", QString(good).remove(QLatin1Char('=')), false},
        {"not a receipt", QString::fromLatin1(base64Encode("{\"hello\":1}")), false},
        {"another capture", with([](auto& r) { r.captureID = QUuid::createUuid(); }), false},
        {"another camera", with([](auto& r) { r.sourceDeviceID = "someone"; }), false},
        {"no bytes", with([](auto& r) { r.bytes = 0; }), false},
        {"no digest", with([](auto& r) { r.sha256.reset(); }), false},
        {"upper-case digest", with([](auto& r) { r.sha256 = kSha.toUpper(); }), false},
        {"short digest", with([](auto& r) { r.sha256 = kSha.left(63); }), false},
    };
    // An odd number of "=" characters can make the padding test meaningless.
    ASSERT_TRUE(good.endsWith(QLatin1Char('=')));
    // Each case restores the same record, differing only in the receipt text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QMap<QString, QString> record{{"stopped", "yes"}, {"object", "object-7"}, {"receipt", c.text}};
        router->restoreRemoteCapture(record, kCapture, kCamera);
        // An untrusted receipt drops the stopped state as well as the receipt, although the record
        // says "yes". The object id is restored either way.
        EXPECT_EQ(router->remoteTakeStopped(), c.trusted);
        EXPECT_EQ(router->remoteStoppedReceipt(), c.trusted ? std::optional(receipt()) : std::nullopt);
        EXPECT_EQ(router->remoteStoppedObjectID(), QStringLiteral("object-7"));
    }
    // Without a receipt the record's own word stands.
    router->restoreRemoteCapture({{"stopped", "yes"}}, kCapture, kCamera);
    EXPECT_TRUE(router->remoteTakeStopped());
    EXPECT_EQ(router->remoteStoppedObjectID(), std::nullopt);
    // Only the exact lower-case "yes" marks a take stopped.
    router->restoreRemoteCapture({{"stopped", "YES"}}, kCapture, kCamera);
    EXPECT_FALSE(router->remoteTakeStopped());
}

TEST_F(CameraRouterCaptureRecord, RetainedTakesCarryTheirReleaseProof)
{
    startTake();
    // Retaining reads the saved record, so it throws FileError before saveRemoteCapture has run.
    EXPECT_THROW(router->retainRemoteTake(kCapture, "retired"), FileError) << "no record on disk";

    router->saveRemoteCapture(kCapture);
    // Retaining is refused both for a capture the record does not name and when another camera is
    // selected, and no retained file is written in either case.
    EXPECT_THROW(router->retainRemoteTake(QUuid::createUuid(), "retired"), VrelV2PeerFailure);
    access().select(QStringLiteral("other camera"), kProject, false);
    EXPECT_THROW(router->retainRemoteTake(kCapture, "retired"), VrelV2PeerFailure);
    EXPECT_FALSE(QFileInfo::exists(router->retainedTakeURL(kCapture)));
    access().select(kCamera, kProject, false);

    EXPECT_TRUE(router->retainedTakeURL(kCapture).endsWith("/Retained Takes/8B1E4F2A-0C3D-4E5F-9A1B-2C3D4E5F6A7B.json"));
    // "retired" and "not-dispatched" count as release proof, "forgotten" does not, and no proof
    // counts for another project.
    for (const char* proof : {"retired", "not-dispatched", "forgotten"}) {
        SCOPED_TRACE(proof);
        router->retainRemoteTake(kCapture, proof);
        EXPECT_EQ(recordOnDisk(router->retainedTakeURL(kCapture)).value("releaseProof"), proof);
        EXPECT_EQ(router->retainedReleaseProof(kProject, kCapture), QByteArray(proof) != "forgotten");
        EXPECT_FALSE(router->retainedReleaseProof(QUuid::createUuid(), kCapture));
    }
    // Retaining a take leaves the remote capture record in place.
    EXPECT_TRUE(QFileInfo::exists(router->remoteCaptureURL())) << "the caller removes the record";
}

TEST_F(CameraRouterCaptureRecord, RecordsWrittenWhileSignedOut)
{
    signOut();
    router->reloadForAccount();
    startTake();
    router->saveRemoteCapture(kCapture);
    // Under value() with a fallback, an empty result shows the "account" key is present with empty
    // text rather than absent.
    EXPECT_EQ(recordOnDisk(router->remoteCaptureURL()).value("account", "absent"), QString());

    router->retainRemoteTake(kCapture, "retired");
    // A retained take written while signed out has no account key at all, and still proves release
    // while signed out.
    EXPECT_FALSE(recordOnDisk(router->retainedTakeURL(kCapture)).contains("account"));
    EXPECT_TRUE(router->retainedReleaseProof(kProject, kCapture));

    // The same file, read while someone is signed in, proves nothing.
    const QByteArray signedOutRecord = readBytes(router->retainedTakeURL(kCapture));
    signIn(kAccount);
    // The signed-out bytes are written back unchanged while kAccount is signed in, and they no
    // longer count as proof.
    writeFileAtomically(router->retainedTakeURL(kCapture), signedOutRecord);
    EXPECT_FALSE(router->retainedReleaseProof(kProject, kCapture));
}

TEST_F(CameraRouterCaptureRecord, ANewRouterRestoresTheCaptureInFlight)
{
    startTake(true);
    access().setStopped(true, QStringLiteral("object-7"), receipt());
    router->saveRemoteCapture(kCapture);

    // A fresh router must rebuild the whole selection and stopped state from the record alone.
    makeRouter();
    router->reloadForAccount();
    EXPECT_EQ(router->remoteCaptureID(), kCapture);
    EXPECT_EQ(router->selectedPeer(), kCamera);
    EXPECT_EQ(router->selectedProject(), kProject);
    EXPECT_TRUE(router->selectedWired());
    EXPECT_TRUE(router->remoteTakeStopped());
    EXPECT_EQ(router->remoteStoppedReceipt(), receipt());
    // A wired selection gives a camera id of "usb:" followed by the peer.
    EXPECT_EQ(router->remoteCaptureCameraID(), QStringLiteral("usb:camera-device"));
    EXPECT_EQ(router->remoteCaptureProjectID(), kProject);

    // Records the reload does not use.
    const QString capture = uuidUpperString(kCapture);
    const QString project = uuidUpperString(kProject);
    struct Case {
        const char* name;
        QByteArray json;
        bool restored;
        bool wired;
    };
    // "YES" for wired still restores the capture but not wired. An empty peer, a project that is
    // not a UUID, a number where text is expected, and truncated JSON restore nothing.
    const QList<Case> cases = {
        {"wired in capitals", ("{\"capture\":\"" + capture + "\",\"project\":\"" + project
                               + "\",\"peer\":\"p\",\"wired\":\"YES\",\"stopped\":\"no\"}").toUtf8(),
         true, false},
        {"empty peer", ("{\"capture\":\"" + capture + "\",\"project\":\"" + project + "\",\"peer\":\"\"}").toUtf8(),
         false, false},
        {"project not a UUID", ("{\"capture\":\"" + capture + "\",\"project\":\"x\",\"peer\":\"p\"}").toUtf8(), false,
         false},
        {"a number", ("{\"capture\":\"" + capture + "\",\"project\":\"" + project + "\",\"peer\":\"p\",\"stopped\":1}")
                         .toUtf8(),
         false, false},
        {"truncated", "{\"capture\":\"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the record on disk and builds a new router, so nothing carries over
        // from the previous case.
        writeFileAtomically(router->remoteCaptureURL(), c.json);
        makeRouter();
        router->reloadForAccount();
        EXPECT_EQ(router->remoteCaptureID().has_value(), c.restored);
        EXPECT_EQ(router->selectedWired(), c.wired);
    }
}

TEST_F(CameraRouterCaptureRecord, ClearingRecoveryAfterTheOriginalIsSaved)
{
    // Another project: refused, nothing touched.
    startTake();
    router->saveRemoteCapture(kCapture);
    service.pendingProject = kProject;
    // A project other than the pending one is refused, with the record, the capture and the
    // service all untouched.
    EXPECT_THROW(router->clearCameraRecovery(QUuid::createUuid()), VrelV2PeerFailure);
    EXPECT_TRUE(QFileInfo::exists(router->remoteCaptureURL()));
    EXPECT_EQ(router->remoteCaptureID(), kCapture);
    EXPECT_TRUE(service.released.isEmpty());

    // Removal failing: thrown, the capture kept.
    {
        // The injected failure hits removal of the record file. FileError propagates, the capture
        // stays, and nothing is released.
        FileSystemFaults fault(FileOperation::remove, QStringLiteral("remote-capture.json"));
        EXPECT_THROW(router->clearCameraRecovery(kProject), FileError);
    }
    EXPECT_EQ(router->remoteCaptureID(), kCapture);
    EXPECT_TRUE(service.released.isEmpty());

    // The record already gone counts as removed.
    removeFile(router->remoteCaptureURL());
    access().setStopped(true, QStringLiteral("object-7"), receipt());
    // With the record already deleted, clearing goes on to reset the capture, stopped state,
    // receipt and object id, and releases the project.
    router->clearCameraRecovery(kProject);
    EXPECT_EQ(router->remoteCaptureID(), std::nullopt);
    EXPECT_FALSE(router->remoteTakeStopped());
    EXPECT_EQ(router->remoteStoppedReceipt(), std::nullopt);
    EXPECT_EQ(router->remoteStoppedObjectID(), std::nullopt);
    EXPECT_EQ(service.released, QList<QUuid>{kProject});

    // Without a remote capture only the service's pending capture of that project is released.
    service.pendingProject = QUuid::createUuid();
    // No remote capture is left and the service's pending project differs, so nothing more is
    // released.
    router->clearCameraRecovery(kProject);
    EXPECT_EQ(service.released, QList<QUuid>{kProject});
    service.pendingProject = kProject;
    service.releaseFailure = Error(QStringLiteral("The camera original is retained."));
    // A release failure from the service reaches the caller as thrown.
    EXPECT_THROW(router->clearCameraRecovery(kProject), Error);
}

} // namespace
} // namespace kavro::testing
