/*
 * Tests VrelV2PeerMessage JSON coding against hand-written JSON. samples() builds one message per
 * payload shape together with its exact expected bytes, covering all 21 kinds. Each sample is
 * encoded and compared byte for byte, then decoded and compared field by field. Further tests
 * cover a table of refused inputs, equality rules, refusal of non-finite numbers, and the reply
 * helpers: makeReply, the confirmation checks, replyDetail shortening and the never-started proof.
 * samples() rebuilds the list on every call, and sampleNamed looks entries up in it by name.
 */
#include "ProtocolFixtures.h"

#include "protocol/VrelV2PeerMessage.h"

#include <gtest/gtest.h>

#include <QtCore/QSet>

#include <functional>
#include <limits>

using namespace kavro;
using namespace kavro::testing;

namespace {

using Kind = VrelV2PeerMessage::Kind;
using Message = VrelV2PeerMessage;
using Setting = VrelV2CaptureControlCommand::Setting;

// Writes the shared prefix in the encoder's key order (id, projectID, controllerID, kind) and
// leaves the object open. Callers append further keys or '}'.
QByteArray head(const char* kind)
{
    return QByteArray(R"({"id":"C0FFEE00-1111-4222-8333-444455556666","projectID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",)"
                      R"("controllerID":"5E1A7C3B-9D2E-4F60-A1B2-C3D4E5F60718","kind":")")
        + kind + '"';
}

// Must match the validReceipt fixture exactly, since the camera reply compares encoded bytes. The
// slash in sourceObjectID appears escaped.
const QByteArray kReceiptJson = R"({"captureID":"D00DFEED-0000-4000-8000-000000000001","sourceDeviceID":"camera-device-7",)"
                                R"("sourceObjectID":"object\/42","bytes":123456789,)"
                                R"("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
                                R"("evidence":"authenticatedCameraReceipt"})";

const QByteArray kCapabilitiesJson = R"({"formats":[{"width":1920,"height":1080,"fps":30},)"
                                     R"({"width":3840,"height":2160,"fps":60}],"selectedFormatID":"1920x1080-30",)"
                                     R"("lens":"back","canSwitchLens":true,"previewAvailable":true})";

const QByteArray kBackDeviceJson = R"({"id":"com.camera.back","name":"Back Camera","position":"back","lensKind":"wide"})";

// The back-camera JSON appears twice, as the selected device and as the first available device.
// The front entry has no lensKind, so that key is optional. measuredAt is a numeric date.
const QByteArray kControlsJson = R"({"device":)" + kBackDeviceJson + R"(,"availableDevices":[)" + kBackDeviceJson
    + R"(,{"id":"com.camera.front","name":"Front Camera","position":"front"}],)"
      R"("exposureModes":["auto","continuous","custom","locked"],"exposureMode":"continuous",)"
      R"("isoRange":{"minimum":25,"maximum":3200},"iso":100,"durationRange":{"minimum":0.0001,"maximum":0.5},)"
      R"("duration":0.016666666666666666,"biasRange":{"minimum":-8,"maximum":8},"bias":0,)"
      R"("focusModes":["locked","continuous"],"focusMode":"continuous","lensPositionSupported":true,)"
      R"("lensPosition":0.5,"whiteBalanceModes":["locked","auto","continuous"],"whiteBalanceMode":"auto",)"
      R"("customWhiteBalanceSupported":true,"temperature":5600,"tint":0,"zoomRange":{"minimum":1,"maximum":10},)"
      R"("zoom":1,"measuredAt":789000000.25})";

const QByteArray kWatchContextJson = R"({"sessionID":"22222222-2222-4222-8222-222222222222",)"
                                     R"("projectID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",)"
                                     R"("generation":"33333333-3333-4333-8333-333333333333","isPlaying":true,)"
                                     R"("progress":0.5,"canSeek":true,"expiresAt":789000200,)"
                                     R"("deviceLabel":"Studio iPad","scriptTitle":"Launch video"})";

// issuedAt is written as a number here, while the link measuring form shows it as ISO text.
const QByteArray kSeekCommandJson = R"({"id":"11111111-1111-4111-8111-111111111111",)"
                                    R"("sessionID":"22222222-2222-4222-8222-222222222222",)"
                                    R"("projectID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",)"
                                    R"("generation":"33333333-3333-4333-8333-333333333333","action":"seek",)"
                                    R"("seekProgress":0.25,"issuedAt":789000123.5})";

// Differs from the id in head(), so a correct replyTo can be told apart from the message's own id.
const QUuid kRequestID = uuid("C0FFEE01-1111-4222-8333-444455556666");
const QUuid kTransferID = uuid("AB12CD34-0000-4000-8000-00000000ABCD");

// name labels the scoped trace and is the key sampleNamed searches by. json is the exact expected
// encoding.
struct Sample {
    const char* name;
    Message message;
    QByteArray json;
};

QList<Sample> samples()
{
    QList<Sample> list;
    // Kinds with no payload encode as the head keys alone.
    const auto bare = [&](Kind kind, const char* raw) { list.append({ raw, baseMessage(kind), head(raw) + '}' }); };
    bare(Kind::claimCamera, "claimCamera");
    bare(Kind::cameraState, "cameraState");
    bare(Kind::claimPrompter, "claimPrompter");
    bare(Kind::takeoverRequest, "takeoverRequest");
    bare(Kind::cameraCapabilities, "cameraCapabilities");
    bare(Kind::cameraSwitchLens, "cameraSwitchLens");
    bare(Kind::watchContextRequest, "watchContextRequest");

    {
        Message m = baseMessage(Kind::cameraStart);
        m.captureID = kCaptureID;
        m.recordingOrientation = QStringLiteral("portrait");
        list.append({ "cameraStart", m,
            head("cameraStart") + R"(,"captureID":"D00DFEED-0000-4000-8000-000000000001","recordingOrientation":"portrait"})" });
    }
    // These three kinds share a payload of just a captureID.
    for (const auto& [kind, raw] : { std::pair { Kind::cameraStop, "cameraStop" },
             std::pair { Kind::cameraFinalize, "cameraFinalize" }, std::pair { Kind::cameraRetake, "cameraRetake" } }) {
        Message m = baseMessage(kind);
        m.captureID = kCaptureID;
        list.append({ raw, m, head(raw) + R"(,"captureID":"D00DFEED-0000-4000-8000-000000000001"})" });
    }
    {
        Message m = baseMessage(Kind::originalRequest);
        m.captureID = kCaptureID;
        m.transferID = kTransferID;
        list.append({ "originalRequest", m,
            head("originalRequest")
                + R"(,"captureID":"D00DFEED-0000-4000-8000-000000000001","transferID":"AB12CD34-0000-4000-8000-00000000ABCD"})" });
    }
    {
        Message m = baseMessage(Kind::promptChunk);
        m.scriptTransferID = kTransferID;
        m.scriptChunkIndex = 0;
        m.scriptChunkCount = 1;
        // The chunk bytes are written as Base64. scriptBytes is 12, which matches this chunk's
        // length.
        m.scriptChunk = QByteArray("Line one/two");
        m.scriptBytes = 12;
        m.scriptDigest = QStringLiteral("1ac3f2852041cb79550d30a73f6e2ba96b0ec94788f52e93cca188985b6dd629");
        list.append({ "promptChunk", m,
            head("promptChunk")
                + R"(,"scriptTransferID":"AB12CD34-0000-4000-8000-00000000ABCD","scriptChunkIndex":0,"scriptChunkCount":1,)"
                  R"("scriptChunk":"TGluZSBvbmUvdHdv","scriptBytes":12,)"
                  R"("scriptDigest":"1ac3f2852041cb79550d30a73f6e2ba96b0ec94788f52e93cca188985b6dd629"})" });
    }
    {
        Message m = baseMessage(Kind::promptState);
        // The largest quint64 must be written exactly, digit for digit, with no rounding through a
        // double.
        m.sequence = std::numeric_limits<quint64>::max();
        m.promptAcknowledgement = false;
        m.promptToken = 3;
        m.seekToken = 2;
        m.seekProgress = 0.25;
        m.script = QStringLiteral("Line one/two \"quoted\"\n\u00E9\U0001F3AC");
        m.speed = 28;
        m.fontSize = 48;
        m.lineSpacing = 0.3;
        m.sideMargin = 48;
        m.readingLine = 0.32;
        m.mirror = false;
        m.playing = true;
        m.recording = true;
        list.append({ "promptState", m,
            head("promptState")
                + R"(,"sequence":18446744073709551615,"promptAcknowledgement":false,"promptToken":3,"seekToken":2,)"
                  R"("seekProgress":0.25,"script":"Line one\/two \"quoted\"\n)"
                + QByteArray("\xC3\xA9\xF0\x9F\x8E\xAC")
                + R"(","speed":28,"fontSize":48,"lineSpacing":0.3,"sideMargin":48,"readingLine":0.32,)"
                  R"("mirror":false,"playing":true,"recording":true})" });
    }
    {
        Message m = baseMessage(Kind::promptProgress);
        m.promptToken = 3;
        m.seekToken = 2;
        m.progress = 0.5;
        m.height = 12345.5;
        list.append({ "promptProgress", m,
            head("promptProgress") + R"(,"promptToken":3,"seekToken":2,"progress":0.5,"height":12345.5})" });
    }
    {
        Message m = baseMessage(Kind::response);
        m.replyTo = kRequestID;
        m.captureID = kCaptureID;
        m.outcome = QStringLiteral("ok");
        m.receipt = validReceipt();
        m.recording = false;
        m.camera = validCapabilities();
        m.controls = validControls();
        // The code 0xD20D is written as decimal 53773. Choice values are bytes written as Base64,
        // and the empty value becomes "".
        m.sonySettings = QList<KavroSonySettingSnapshot> { { 0xD20D, QStringLiteral("ISO"), QStringLiteral("AUTO"),
            { { QStringLiteral("AUTO"), QByteArray::fromHex("0102ff") }, { QStringLiteral("100"), QByteArray() } } } };
        m.cameraSource = QStringLiteral("sony");
        m.cameraSourceName = QStringLiteral("ILCE-7M4");
        m.recordingOrientation = QStringLiteral("landscape");
        m.supportedRecordingOrientations = QStringList { "landscape", "portrait" };
        m.previewDetail = QStringLiteral("1920 \u00D7 1080 \u00B7 30 fps");
        m.supportsTakeReview = true;
        m.captureFinalized = true;
        m.originalObjectID = QStringLiteral("DCIM/100MSDCF/C0001.MP4");
        list.append({ "camera reply", m,
            head("response")
                + R"(,"replyTo":"C0FFEE01-1111-4222-8333-444455556666","captureID":"D00DFEED-0000-4000-8000-000000000001",)"
                  R"("outcome":"ok","receipt":)"
                + kReceiptJson + R"(,"recording":false,"camera":)" + kCapabilitiesJson + R"(,"controls":)" + kControlsJson
                + R"(,"sonySettings":[{"code":53773,"label":"ISO","current":"AUTO","choices":)"
                  R"([{"title":"AUTO","value":"AQL\/"},{"title":"100","value":""}]}],)"
                  R"("cameraSource":"sony","cameraSourceName":"ILCE-7M4","recordingOrientation":"landscape",)"
                  R"("supportedRecordingOrientations":["landscape","portrait"],"previewDetail":"1920 )"
                + QByteArray("\xC3\x97") + " 1080 " + QByteArray("\xC2\xB7")
                + R"( 30 fps","supportsTakeReview":true,"captureFinalized":true,)"
                  R"("originalObjectID":"DCIM\/100MSDCF\/C0001.MP4"})" });
    }
    {
        // The JSON orders detail, focusStart, focusEnd, targetRole no matter the order of
        // assignment, so the encoder uses its own fixed key order.
        Message m = baseMessage(Kind::response);
        m.replyTo = kRequestID;
        m.outcome = QStringLiteral("rejected");
        m.detail = QStringLiteral("Stale teleprompter state rejected.");
        m.targetRole = QStringLiteral("prompter");
        m.focusStart = 0;
        m.focusEnd = 100000;
        list.append({ "rejection", m,
            head("response")
                + R"(,"replyTo":"C0FFEE01-1111-4222-8333-444455556666","outcome":"rejected",)"
                  R"("detail":"Stale teleprompter state rejected.","focusStart":0,"focusEnd":100000,"targetRole":"prompter"})" });
    }
    {
        Message m = baseMessage(Kind::response);
        m.replyTo = kRequestID;
        m.outcome = QStringLiteral("ok");
        m.watchContext = validWatchContext();
        list.append({ "watch context reply", m,
            head("response") + R"(,"replyTo":"C0FFEE01-1111-4222-8333-444455556666","outcome":"ok","watchContext":)"
                + kWatchContextJson + '}' });
    }
    {
        Message m = baseMessage(Kind::cameraFormat);
        m.formatID = QStringLiteral("1920x1080-30");
        list.append({ "cameraFormat", m, head("cameraFormat") + R"(,"formatID":"1920x1080-30"})" });
    }
    {
        // The same kind is sampled with two different payload shapes, a request and a notice.
        Message m = baseMessage(Kind::cameraPreview);
        m.previewEnabled = true;
        m.previewCodec = QStringLiteral("h264");
        m.previewKeyframeRequested = true;
        list.append({ "preview request", m,
            head("cameraPreview") + R"(,"previewEnabled":true,"previewCodec":"h264","previewKeyframeRequested":true})" });
    }
    {
        Message m = baseMessage(Kind::cameraPreview);
        m.previewWidth = 1920;
        m.previewHeight = 1080;
        m.previewDetail = QStringLiteral("Full HD");
        m.previewFullHD = true;
        list.append({ "preview notice", m,
            head("cameraPreview")
                + R"(,"previewWidth":1920,"previewHeight":1080,"previewDetail":"Full HD","previewFullHD":true})" });
    }
    {
        Message m = baseMessage(Kind::cameraControl);
        // The setting is written as an object keyed by its case name, which holds that case's
        // values.
        m.controlCommand = VrelV2CaptureControlCommand { QStringLiteral("com.camera.back"), Setting::exposure(400, 0.01) };
        list.append({ "control command", m,
            head("cameraControl")
                + R"(,"controlCommand":{"deviceID":"com.camera.back","setting":{"exposure":{"iso":400,"duration":0.01}}}})" });
    }
    {
        Message m = baseMessage(Kind::cameraControl);
        m.sonyCode = 0xD20D;
        // A present but empty value encodes as "" and stays distinct from an absent one.
        m.sonyValue = QByteArray();
        list.append({ "sony control", m, head("cameraControl") + R"(,"sonyCode":53773,"sonyValue":""})" });
    }
    {
        Message m = baseMessage(Kind::cameraOrientation);
        m.recordingOrientation = QStringLiteral("landscape");
        list.append({ "cameraOrientation", m, head("cameraOrientation") + R"(,"recordingOrientation":"landscape"})" });
    }
    {
        Message m = baseMessage(Kind::watchAction);
        m.watchCommand = validWatchCommand(KavroWatchAction::seek);
        list.append({ "watchAction", m, head("watchAction") + R"(,"watchCommand":)" + kSeekCommandJson + '}' });
    }
    return list;
}

// Searches a fresh sample list by name. An unknown name fails the test and returns a default
// message, so a misspelling shows up as a failure, not a crash.
Message sampleNamed(const char* name)
{
    for (const Sample& sample : samples()) {
        if (qstrcmp(sample.name, name) == 0)
            return sample.message;
    }
    ADD_FAILURE() << "no sample " << name;
    return {};
}

} // namespace

TEST(PeerMessageCoding, EveryKindRoundTripsThroughHandWrittenJSON)
{
    // The set counts distinct kinds, so the repeated response, cameraPreview and cameraControl
    // samples still add up to 21.
    QSet<Kind> kinds;
    for (const Sample& sample : samples()) {
        SCOPED_TRACE(sample.name);
        kinds.insert(sample.message.kind);
        EXPECT_TRUE(sample.message.isValid());
        EXPECT_EQ(sample.message.encode(), sample.json);
        const auto decoded = Message::decode(sample.json);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, sample.message);
    }
    EXPECT_EQ(kinds.size(), 21);
}

TEST(PeerMessageCoding, ReadsAnyKeyOrderNullsAndUnknownKeys)
{
    // Any key order is accepted. Unknown nested keys are skipped, a null replyTo counts as absent,
    // lowercase UUIDs equal the uppercase constants, and controllerID is taken as any string.
    const QByteArray json = R"({"kind":"cameraStop","futureField":{"x":[1,2]},"replyTo":null,)"
                            R"("captureID":"d00dfeed-0000-4000-8000-000000000001","controllerID":"not checked here",)"
                            R"("projectID":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","id":"C0FFEE00-1111-4222-8333-444455556666"})";
    const auto decoded = Message::decode(json);
    ASSERT_TRUE(decoded);
    Message expected = baseMessage(Kind::cameraStop);
    expected.controllerID = QStringLiteral("not checked here");
    expected.captureID = kCaptureID;
    EXPECT_EQ(*decoded, expected);
    EXPECT_FALSE(decoded->replyTo);
}

TEST(PeerMessageCoding, DecodeFailures)
{
    const QByteArray ok = head("claimCamera");
    struct Case {
        const char* name;
        QByteArray json;
    };
    // Each input must be refused. The table covers truncation and trailing bytes, missing or null
    // required keys, case-exact kinds, braced UUIDs, integer range and type limits, strict padded
    // Base64, nested record rules, and setting objects with more or fewer than one case. It also
    // covers 100,000-deep nesting and invalid UTF-8.
    const QList<Case> cases {
        { "empty input", "" },
        { "not an object", "[]" },
        { "truncated", ok },
        { "trailing garbage", ok + "}}" },
        { "missing id", R"({"projectID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","controllerID":"x","kind":"claimCamera"})" },
        { "missing kind", R"({"id":"C0FFEE00-1111-4222-8333-444455556666","projectID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","controllerID":"x"})" },
        { "null required key", R"({"id":null,"projectID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","controllerID":"x","kind":"claimCamera"})" },
        { "unknown kind", head("cameraExplode") + '}' },
        { "kind in another letter case", head("ClaimCamera") + '}' },
        { "id with braces", R"({"id":"{C0FFEE00-1111-4222-8333-444455556666}","projectID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","controllerID":"x","kind":"claimCamera"})" },
        { "controllerID a number", R"({"id":"C0FFEE00-1111-4222-8333-444455556666","projectID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","controllerID":7,"kind":"claimCamera"})" },
        { "replyTo not a UUID", ok + R"(,"replyTo":"yesterday"})" },
        { "sequence negative", ok + R"(,"sequence":-1})" },
        { "sequence above 64 bits", ok + R"(,"sequence":18446744073709551616})" },
        { "promptToken fractional", ok + R"(,"promptToken":1.5})" },
        { "sonyCode above 16 bits", ok + R"(,"sonyCode":65536})" },
        { "previewWidth above 32 bits", ok + R"(,"previewWidth":2147483648})" },
        { "mirror as a number", ok + R"(,"mirror":1})" },
        { "speed as text", ok + R"(,"speed":"28"})" },
        { "scriptChunk not Base64", ok + R"(,"scriptChunk":"@@@@"})" },
        { "scriptChunk without padding", ok + R"(,"scriptChunk":"TGluZQ"})" },
        { "orientations not an array", ok + R"(,"supportedRecordingOrientations":"portrait"})" },
        { "orientation entry a number", ok + R"(,"supportedRecordingOrientations":[1]})" },
        { "receipt without evidence", ok + R"(,"receipt":{"captureID":"D00DFEED-0000-4000-8000-000000000001","sourceDeviceID":"a","sourceObjectID":"b","bytes":1}})" },
        { "receipt with unknown evidence", ok + R"(,"receipt":{"captureID":"D00DFEED-0000-4000-8000-000000000001","sourceDeviceID":"a","sourceObjectID":"b","bytes":1,"evidence":"trustMe"}})" },
        { "camera missing lens", ok + R"(,"camera":{"formats":[],"selectedFormatID":"","canSwitchLens":true,"previewAvailable":true}})" },
        { "setting with two cases", ok + R"(,"controlCommand":{"deviceID":"d","setting":{"zoom":{"_0":2},"focusMode":{"_0":"auto"}}}})" },
        { "setting with no case", ok + R"(,"controlCommand":{"deviceID":"d","setting":{}}})" },
        { "exposure without duration", ok + R"(,"controlCommand":{"deviceID":"d","setting":{"exposure":{"iso":2}}}})" },
        { "watch command with unknown action", ok + R"(,"watchCommand":{"id":"11111111-1111-4111-8111-111111111111","sessionID":"22222222-2222-4222-8222-222222222222","projectID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","generation":"33333333-3333-4333-8333-333333333333","action":"stop","issuedAt":1}})" },
        { "watch context with date as text", ok + R"(,"watchContext":{"sessionID":"22222222-2222-4222-8222-222222222222","projectID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","generation":"33333333-3333-4333-8333-333333333333","isPlaying":true,"progress":0.5,"canSeek":true,"expiresAt":"2026-01-01T00:00:00Z"}})" },
        { "sony snapshot without choices", ok + R"(,"sonySettings":[{"code":1,"label":"a","current":"b"}]})" },
        { "deeply nested unknown key", ok + R"(,"x":)" + QByteArray(100'000, '[') + QByteArray(100'000, ']') + '}' },
        { "invalid UTF-8", ok + ",\"detail\":\"\xC3\x28\"}" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Message::decode(c.json));
    }
}

TEST(PeerMessageCoding, Equality)
{
    const Message a = sampleNamed("promptState");
    Message b = a;
    EXPECT_EQ(a, b);
    b.id = QUuid::createUuid();
    EXPECT_NE(a, b);

    Message nan = baseMessage(Kind::promptProgress);
    nan.seekProgress = std::numeric_limits<double>::quiet_NaN();
    // Doubles are compared with ==, so a NaN field makes a message unequal to itself, while 0.0
    // and -0.0 compare equal.
    EXPECT_NE(nan, nan);

    Message zero = baseMessage(Kind::promptState);
    zero.readingLine = 0.0;
    Message negativeZero = zero;
    negativeZero.readingLine = -0.0;
    EXPECT_EQ(zero, negativeZero);

    Message absent = baseMessage();
    Message empty = absent;
    empty.supportedRecordingOrientations = QStringList();
    // An absent optional differs from a present empty list or empty byte array.
    EXPECT_NE(absent, empty);
    Message emptyValue = absent;
    emptyValue.sonyValue = QByteArray();
    EXPECT_NE(absent, emptyValue);

    for (const Sample& sample : samples()) {
        SCOPED_TRACE(sample.name);
        EXPECT_EQ(sample.message, sample.message);
    }

    // Nested records take part: a receipt differing only in evidence, a
    // command differing only in its setting's case.
    Message reply = sampleNamed("camera reply");
    // Nested records are compared field by field, so changing only the receipt's evidence or the
    // setting's case breaks equality.
    ASSERT_TRUE(reply.receipt);
    Message otherEvidence = reply;
    otherEvidence.receipt->evidence = VrelV2OriginalReceipt::Evidence::soleNewSonyObject;
    EXPECT_NE(reply, otherEvidence);
    Message command = baseMessage(Kind::cameraControl);
    command.controlCommand = VrelV2CaptureControlCommand { "d", Setting::exposureBias(1) };
    Message otherCase = command;
    otherCase.controlCommand->setting = Setting::lensPosition(1);
    EXPECT_NE(command, otherCase);
}

TEST(PeerMessageCoding, EncodingRefusesNonFiniteNumbers)
{
    Message m = baseMessage(Kind::promptProgress);
    m.progress = std::numeric_limits<double>::infinity();
    // Infinity cannot be written as JSON, so encode throws EncodingError instead of producing
    // text.
    EXPECT_THROW(m.encode(), EncodingError);
}

TEST(PeerMessageReplies, ReplyConventionAndConfirmations)
{
    Message stop = baseMessage(Kind::cameraStop);
    stop.captureID = kCaptureID;
    // makeReply gives a response with a new non-null id and sets replyTo to the request's id. It
    // copies the project, controller and capture IDs.
    Message reply = stop.makeReply();
    EXPECT_EQ(reply.kind, Kind::response);
    EXPECT_NE(reply.id, stop.id);
    EXPECT_FALSE(reply.id.isNull());
    EXPECT_EQ(reply.replyTo, stop.id);
    EXPECT_EQ(reply.projectID, stop.projectID);
    EXPECT_EQ(reply.controllerID, stop.controllerID);
    EXPECT_EQ(reply.captureID, stop.captureID);

    reply.outcome = QStringLiteral("ok");
    reply.captureFinalized = true;
    reply.recording = false;
    // Finalization is confirmed only when the reply is an ok response to a request, names the same
    // capture, project and controller, and has captureFinalized true and recording false. The
    // table shows that each missing or mismatched part refuses.
    EXPECT_TRUE(reply.confirmsFinalizedCapture(kCaptureID, kProjectID, kControllerID));
    EXPECT_FALSE(reply.confirmsRetiredCapture(kCaptureID, kProjectID, kControllerID));

    struct Case {
        const char* name;
        std::function<void(Message&)> change;
    };
    const QList<Case> refusals {
        { "outcome error", [](Message& m) { m.outcome = QStringLiteral("error"); } },
        { "outcome absent", [](Message& m) { m.outcome.reset(); } },
        { "no replyTo", [](Message& m) { m.replyTo.reset(); } },
        { "other capture", [](Message& m) { m.captureID = QUuid::createUuid(); } },
        { "no capture", [](Message& m) { m.captureID.reset(); } },
        { "other project", [](Message& m) { m.projectID = QUuid::createUuid(); } },
        { "other controller", [](Message& m) { m.controllerID = QUuid::createUuid().toString(QUuid::WithoutBraces); } },
        { "not finalized", [](Message& m) { m.captureFinalized = false; } },
        { "finalized absent", [](Message& m) { m.captureFinalized.reset(); } },
        { "still recording", [](Message& m) { m.recording = true; } },
        { "recording absent", [](Message& m) { m.recording.reset(); } },
        { "not a response", [](Message& m) { m.kind = Kind::cameraStop; } },
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        Message changed = reply;
        c.change(changed);
        EXPECT_FALSE(changed.confirmsFinalizedCapture(kCaptureID, kProjectID, kControllerID));
    }

    // A retired reply, with captureRetired true and finalization absent, confirms retirement but
    // not finalization.
    Message retired = reply;
    retired.captureFinalized.reset();
    retired.captureRetired = true;
    EXPECT_TRUE(retired.confirmsRetiredCapture(kCaptureID, kProjectID, kControllerID));
    EXPECT_FALSE(retired.confirmsFinalizedCapture(kCaptureID, kProjectID, kControllerID));
}

TEST(PeerMessageReplies, DetailShortenedToWholeCharacters)
{
    EXPECT_EQ(Message::replyDetail(QStringLiteral("Camera busy.")), QStringLiteral("Camera busy."));
    const QString exact = utf8Text(500);
    // The detail is limited to 500 UTF-8 bytes, and text of exactly that length is kept whole.
    EXPECT_EQ(Message::replyDetail(exact), exact);
    // 499 bytes, then a character of three bytes that no longer fits.
    const QString longer = QString(499, QLatin1Char('a')) + QChar(0x20AC);
    // 499 bytes plus the 3-byte euro sign makes 502, which is over 500, so the euro is dropped.
    EXPECT_EQ(Message::replyDetail(longer), QString(499, QLatin1Char('a')));
    // An accented letter (two code points) is kept or dropped whole.
    const QString accented = QString(498, QLatin1Char('a')) + QStringLiteral("e\u0301");
    // 498 + 1 + 2 = 501 bytes, so the whole accented letter is dropped, not just its combining
    // mark.
    EXPECT_EQ(Message::replyDetail(accented), QString(498, QLatin1Char('a')));
    Message reply = baseMessage();
    // Each é takes 2 bytes, so 250 of them fill exactly 500, and the shortened detail still passes
    // isValid.
    reply.detail = Message::replyDetail(QString(2000, QChar(0xE9)));
    EXPECT_EQ(reply.detail->size(), 250);
    EXPECT_TRUE(reply.isValid());
}

TEST(PeerMessageReplies, ProofThatARecordingNeverStarted)
{
    Message start = baseMessage(Kind::cameraStart);
    start.captureID = kCaptureID;
    Message reply = start.makeReply();
    reply.outcome = QStringLiteral("ok");
    reply.recording = false;
    // Proof needs an ok response to that start message, with the same capture, recording false,
    // and no finalized or retired flag. Each variant below breaks one of these.
    EXPECT_TRUE(reply.provesCaptureNeverStarted(start));

    Message finalized = reply;
    finalized.captureFinalized = true;
    EXPECT_FALSE(finalized.provesCaptureNeverStarted(start));
    Message retired = reply;
    retired.captureRetired = true;
    EXPECT_FALSE(retired.provesCaptureNeverStarted(start));
    Message recording = reply;
    recording.recording = true;
    EXPECT_FALSE(recording.provesCaptureNeverStarted(start));
    Message error = reply;
    error.outcome = QStringLiteral("error");
    EXPECT_FALSE(error.provesCaptureNeverStarted(start));
    Message otherCapture = reply;
    otherCapture.captureID = QUuid::createUuid();
    EXPECT_FALSE(otherCapture.provesCaptureNeverStarted(start));
    Message otherRequest = reply;
    otherRequest.replyTo = QUuid::createUuid();
    EXPECT_FALSE(otherRequest.provesCaptureNeverStarted(start));
    Message noReplyCapture = reply;
    noReplyCapture.captureID.reset();
    EXPECT_FALSE(noReplyCapture.provesCaptureNeverStarted(start));

    // Neither side names a capture: nothing is proven, since no take could be retired.
    Message startWithoutCapture = start;
    startWithoutCapture.captureID.reset();
    Message replyWithoutCapture = startWithoutCapture.makeReply();
    replyWithoutCapture.outcome = QStringLiteral("ok");
    replyWithoutCapture.recording = false;
    EXPECT_FALSE(replyWithoutCapture.provesCaptureNeverStarted(startWithoutCapture));
}

TEST(PeerMessageCoding, KindRawValues)
{
    // Kind names are matched exactly. A different letter case or an empty string gives an empty
    // optional.
    EXPECT_EQ(rawValue(Kind::watchContextRequest), QStringLiteral("watchContextRequest"));
    EXPECT_EQ(fromRawValue<Kind>(u"promptChunk"), Kind::promptChunk);
    EXPECT_FALSE(fromRawValue<Kind>(u"PromptChunk"));
    EXPECT_FALSE(fromRawValue<Kind>(u""));
}
