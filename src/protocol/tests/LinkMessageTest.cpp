/*
 * Tests the link-layer message and the value types around it. VrelLinkMessage::encode writes only
 * the keys that are set, in a fixed order, while decode refuses malformed frames and frames over
 * 65,536 bytes. measuringForm gives an indented, key-sorted text with ISO dates, and
 * fitsMeasuringLimit checks the message size against that text rather than the compact wire bytes.
 * The remaining tests cover raw enum names, how VrelLinkPeer::applyHello fills and shortens peer
 * fields, and the JSON round trips of the results file and the receipt file.
 */
#include "ProtocolFixtures.h"

#include "protocol/VrelLinkFileProgress.h"
#include "protocol/VrelLinkMessage.h"
#include "protocol/VrelLinkPeer.h"
#include "protocol/VrelLinkReceivedFile.h"
#include "protocol/VrelLinkResult.h"

#include <gtest/gtest.h>

using namespace kavro;
using namespace kavro::testing;

namespace {

// Builds a watch-action message with a seek command from the fixtures. The round-trip test calls
// it twice and compares the results, so it relies on the fixtures giving equal values on each
// call.
VrelV2PeerMessage seekAction()
{
    VrelV2PeerMessage message = baseMessage(VrelV2PeerMessage::Kind::watchAction);
    message.watchCommand = validWatchCommand(KavroWatchAction::seek);
    return message;
}

// Sets only type and sessionMessage, so both encoded forms carry just those two keys, as the
// measuring-form test shows.
VrelLinkMessage sessionMessage(const VrelV2PeerMessage& message)
{
    VrelLinkMessage link;
    link.type = QStringLiteral("session");
    link.sessionMessage = message;
    return link;
}

} // namespace

// Unset optional fields are left out entirely. "type" comes before "transferID" even though
// sorting would put them the other way, so the compact wire form uses a fixed order, not a sorted
// one.
TEST(LinkMessage, CarriesOnlyTheKeysGiven)
{
    VrelLinkMessage keepAlive;
    keepAlive.type = QStringLiteral("fileKeepAlive");
    keepAlive.transferID = QStringLiteral("T-1");
    EXPECT_EQ(keepAlive.encode(), QByteArray(R"({"type":"fileKeepAlive","transferID":"T-1"})"));
}

// The capabilities come out in the order all() returns them. Decoding gives back the same list and
// role, so order survives the round trip.
TEST(LinkMessage, HelloListsTheFiveCapabilitiesInOrder)
{
    VrelLinkMessage hello;
    hello.type = QStringLiteral("hello");
    hello.version = VrelLinkMessage::protocolVersion;
    hello.deviceID = QStringLiteral("device-1");
    hello.name = QStringLiteral("Studio Mac");
    hello.platform = QStringLiteral("Linux");
    hello.role = VrelLinkRole::vrel;
    hello.capabilities = VrelLinkCapability::all();
    EXPECT_EQ(hello.encode(),
        QByteArray(R"({"type":"hello","version":2,"deviceID":"device-1","name":"Studio Mac","platform":"Linux","role":"vrel",)"
                   R"("capabilities":["original-file-v1","kavro-session-v1","kavro-prompter-seek-v1",)"
                   R"("kavro-h264-preview-v1","kavro-watch-control-v1"]})"));
    const auto decoded = VrelLinkMessage::decode(hello.encode());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->capabilities, hello.capabilities);
    EXPECT_EQ(decoded->role, VrelLinkRole::vrel);
}

TEST(LinkMessage, Decoding)
{
    // The unknown key, with its nested array and object, is skipped. A missing role decodes as an
    // empty optional, not as a default role.
    const auto withoutRole = VrelLinkMessage::decode(R"({"type":"hello","deviceID":"d","unknown":[1,{"a":2}]})");
    ASSERT_TRUE(withoutRole);
    EXPECT_FALSE(withoutRole->role);
    EXPECT_EQ(withoutRole->deviceID, QStringLiteral("d"));

    // Every known field is set at once, so each must decode together with the others. Here bytes
    // and offset arrive as integers.
    const auto everything = VrelLinkMessage::decode(
        R"({"type":"t","version":2,"deviceID":"d","name":"n","platform":"p","role":"prompter","testID":"x",)"
        R"("bytes":134217728,"digest":"g","detail":"verified","nonce":"o","proof":"r","capabilities":[],)"
        R"("transferID":"tr","fileName":"f.mov","offset":9,"accountCredential":"c","accountProof":"ap"})");
    ASSERT_TRUE(everything);
    EXPECT_EQ(everything->role, VrelLinkRole::prompter);
    EXPECT_EQ(everything->offset, 9);
    EXPECT_EQ(everything->bytes, 134217728);
    EXPECT_EQ(everything->capabilities, QStringList());
    EXPECT_EQ(everything->accountProof, QStringLiteral("ap"));

    struct Case {
        const char* name;
        QByteArray json;
    };
    // Each frame must be refused. Role names are matched case-sensitively, integers refuse
    // fractions and text, capabilities must be strings, sessionMessage must be an object that
    // decodes as a full peer message, and the top level must be an object.
    const QList<Case> refusals {
        { "no type", R"({"deviceID":"d"})" },
        { "type null", R"({"type":null})" },
        { "role of another case", R"({"type":"hello","role":"Camera"})" },
        { "unknown role", R"({"type":"hello","role":"watch"})" },
        { "version fractional", R"({"type":"hello","version":2.5})" },
        { "bytes as text", R"({"type":"end","bytes":"12"})" },
        { "capability a number", R"({"type":"hello","capabilities":[7]})" },
        { "session message not an object", R"({"type":"session","sessionMessage":"{}"})" },
        { "session message missing kind",
            R"({"type":"session","sessionMessage":{"id":"C0FFEE00-1111-4222-8333-444455556666","projectID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","controllerID":"x"}})" },
        { "not JSON", "type=hello" },
        { "an array", R"([{"type":"hello"}])" },
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(VrelLinkMessage::decode(c.json));
    }
}

TEST(LinkMessage, SessionMessageRoundTrip)
{
    // The nested peer message goes through the link encoder and decoder, and must come back equal
    // to a freshly built one.
    const VrelLinkMessage link = sessionMessage(seekAction());
    const auto decoded = VrelLinkMessage::decode(link.encode());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->type, QStringLiteral("session"));
    ASSERT_TRUE(decoded->sessionMessage);
    EXPECT_EQ(*decoded->sessionMessage, seekAction());
}

TEST(LinkMessage, ReceivedFrameLimit)
{
    // head is 25 bytes and tail is 2, so 65,509 padding bytes make a frame of exactly 65,536. The
    // frame limit is inclusive, and one more byte is refused.
    const QByteArray head = R"({"type":"ping","testID":")";
    const QByteArray tail = R"("})";
    const QByteArray atLimit = head + QByteArray(65'536 - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(atLimit.size(), 65'536);
    EXPECT_TRUE(VrelLinkMessage::decode(atLimit));
    const QByteArray over = head + QByteArray(65'537 - head.size() - tail.size(), 'x') + tail;
    EXPECT_FALSE(VrelLinkMessage::decode(over));
}

// The measuring form indents by two spaces, sorts keys at every level, separates keys with " : "
// and writes dates as ISO text. The wire form keeps them as numbers, as the check after it shows.
TEST(LinkMessage, MeasuringFormIsIndentedSortedWithISODates)
{
    const QByteArray expected = "{\n"
                                "  \"sessionMessage\" : {\n"
                                "    \"controllerID\" : \"5E1A7C3B-9D2E-4F60-A1B2-C3D4E5F60718\",\n"
                                "    \"id\" : \"C0FFEE00-1111-4222-8333-444455556666\",\n"
                                "    \"kind\" : \"watchAction\",\n"
                                "    \"projectID\" : \"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\",\n"
                                "    \"watchCommand\" : {\n"
                                "      \"action\" : \"seek\",\n"
                                "      \"generation\" : \"33333333-3333-4333-8333-333333333333\",\n"
                                "      \"id\" : \"11111111-1111-4111-8111-111111111111\",\n"
                                "      \"issuedAt\" : \"2026-01-01T22:42:03Z\",\n"
                                "      \"projectID\" : \"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\",\n"
                                "      \"seekProgress\" : 0.25,\n"
                                "      \"sessionID\" : \"22222222-2222-4222-8222-222222222222\"\n"
                                "    }\n"
                                "  },\n"
                                "  \"type\" : \"session\"\n"
                                "}";
    const VrelLinkMessage link = sessionMessage(seekAction());
    EXPECT_EQ(link.measuringForm(), expected);
    // The wire form stays compact with dates as numbers.
    EXPECT_TRUE(link.encode().contains(R"("issuedAt":789000123.5)"));
}

TEST(LinkMessage, MeasuringLimitBoundary)
{
    // A reply whose detail is padded with two-byte characters and slashes
    // (written "\/"), so that neither characters nor compact bytes are what
    // is measured.
    VrelV2PeerMessage reply = baseMessage();
    reply.watchContext = validWatchContext();
    reply.detail = QString();
    // The size with an empty detail gives the fixed overhead. The padding then fills exactly the
    // remaining room.
    const qsizetype emptySize = sessionMessage(reply).measuringForm().size();
    const qsizetype room = VrelLinkMessage::maximumMeasuredBytes - emptySize;
    // Each "\u00E9/" takes 2 + 2 bytes in the measuring form.
    QString padding = QString(QChar(0xE9)) + QLatin1Char('/');
    // Pairs fill room / 4 slots and single 'a's fill the rest. For example, a room of 65,003 gives
    // 16,250 pairs plus 3 letters, which is exactly 65,003 bytes.
    padding = padding.repeated(room / 4) + QString(room % 4, QLatin1Char('a'));
    reply.detail = padding;

    const VrelLinkMessage atLimit = sessionMessage(reply);
    // The assertion pins maximumMeasuredBytes at 65,535, and a measured size equal to it still
    // fits.
    ASSERT_EQ(atLimit.measuringForm().size(), 65'535);
    EXPECT_TRUE(atLimit.fitsMeasuringLimit());
    // The compact form stays under the limit even here, so only the measuring form decides whether
    // a message fits.
    EXPECT_LT(atLimit.encode().size(), 65'535);

    reply.detail = padding + QLatin1Char('a');
    const VrelLinkMessage over = sessionMessage(reply);
    ASSERT_EQ(over.measuringForm().size(), 65'536);
    // One byte past the limit in the measuring form is refused, even though the wire bytes would
    // still be short enough.
    EXPECT_FALSE(over.fitsMeasuringLimit());
    EXPECT_LT(over.encode().size(), 65'535);
}

TEST(LinkMessage, MeasuringRefusesWhatCannotBeWritten)
{
    VrelV2PeerMessage progress = baseMessage(VrelV2PeerMessage::Kind::promptProgress);
    progress.progress = std::numeric_limits<double>::quiet_NaN();
    // NaN cannot be written as JSON, so the size check reports that the message does not fit,
    // rather than passing it.
    EXPECT_FALSE(sessionMessage(progress).fitsMeasuringLimit());
}

// Raw values are the exact case names. Lookups are case-sensitive, and an unknown name gives an
// empty optional. Stage::awaitingAcceptance has the underlying value 1.
TEST(LinkValueTypes, RolesModesAndStages)
{
    EXPECT_EQ(rawValue(VrelLinkRole::prompter), QStringLiteral("prompter"));
    EXPECT_EQ(fromRawValue<VrelLinkRole>(u"camera"), VrelLinkRole::camera);
    EXPECT_FALSE(fromRawValue<VrelLinkRole>(u"Camera"));
    EXPECT_EQ(allVrelLinkRoles(), (QList<VrelLinkRole> { VrelLinkRole::vrel, VrelLinkRole::camera, VrelLinkRole::prompter }));
    EXPECT_EQ(allVrelLinkModes(), (QList<VrelLinkMode> { VrelLinkMode::localNetwork, VrelLinkMode::nearbyAllowed }));
    EXPECT_EQ(fromRawValue<VrelLinkMode>(u"nearbyAllowed"), VrelLinkMode::nearbyAllowed);

    using Stage = VrelLinkFileProgress::Stage;
    EXPECT_EQ(fromRawValue<Stage>(u"awaitingAcceptance"), Stage::awaitingAcceptance);
    EXPECT_EQ(static_cast<int>(Stage::awaitingAcceptance), 1);
    EXPECT_EQ(rawValue(Stage::awaitingAcceptance), QStringLiteral("awaitingAcceptance"));
    EXPECT_EQ(rawValue(Stage::awaitingVerification), QStringLiteral("awaitingVerification"));
    EXPECT_FALSE(fromRawValue<Stage>(u"AwaitingAcceptance"));
    EXPECT_FALSE(fromRawValue<Stage>(u"done"));
}

TEST(LinkValueTypes, PeerFromHello)
{
    VrelLinkMessage hello;
    hello.type = QStringLiteral("hello");
    VrelLinkPeer peer;
    peer.id = QStringLiteral("device-9");
    // A hello with only a type makes the name and platform fall back to "Device", the role to
    // vrel, and every support flag to false. The peer id is left alone.
    peer.applyHello(hello);
    EXPECT_EQ(peer.name, QStringLiteral("Device"));
    EXPECT_EQ(peer.platform, QStringLiteral("Device"));
    EXPECT_EQ(peer.role, VrelLinkRole::vrel);
    EXPECT_FALSE(peer.supportsSessionControl || peer.supportsOriginalFiles || peer.supportsPrompterSeek
        || peer.supportsH264Preview || peer.supportsWatchControl);
    EXPECT_EQ(peer.id, QStringLiteral("device-9"));

    // 61 characters, each a letter with a combining accent (two UTF-16 units).
    const QString accented = QStringLiteral("e\u0301");
    // The name is cut to 60 user-perceived characters, not UTF-16 units. So 61 accented letters,
    // each two units long, become 60 whole letters.
    hello.name = accented.repeated(61);
    // Each emoji sequence joined by zero-width joiners counts as one character, so 21 repetitions
    // become 20.
    hello.platform = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467").repeated(21);
    hello.role = VrelLinkRole::camera;
    // Unknown capability strings are ignored. Only the two listed capabilities turn their flags
    // on, and the other flags are cleared.
    hello.capabilities = QStringList { "kavro-session-v1", "kavro-watch-control-v1", "future-v9" };
    peer.applyHello(hello);
    EXPECT_EQ(peer.name, accented.repeated(60));
    EXPECT_EQ(peer.platform, QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467").repeated(20));
    EXPECT_EQ(peer.role, VrelLinkRole::camera);
    EXPECT_TRUE(peer.supportsSessionControl);
    EXPECT_TRUE(peer.supportsWatchControl);
    EXPECT_FALSE(peer.supportsOriginalFiles);
    EXPECT_FALSE(peer.supportsPrompterSeek);
    EXPECT_FALSE(peer.supportsH264Preview);

    hello.name = QStringLiteral("Short");
    // A later hello replaces the earlier shortened name, and a short name is kept as given.
    peer.applyHello(hello);
    EXPECT_EQ(peer.name, QStringLiteral("Short"));
}

TEST(LinkValueTypes, ResultsFile)
{
    VrelLinkResult upload;
    upload.id = uuid("9A8B7C6D-0000-4000-8000-000000000001");
    upload.timestamp = Date::fromTimeIntervalSinceReferenceDate(789'000'000);
    upload.peerName = QStringLiteral("Studio iPad");
    upload.peerID = QStringLiteral("peer-1");
    upload.mode = VrelLinkMode::nearbyAllowed;
    upload.observedPath = QStringLiteral("wifi/en0");
    upload.kind = QStringLiteral("Upload");
    upload.bytes = 134'217'728;
    upload.elapsedSeconds = 2.5;
    upload.mebibytesPerSecond = 51.2;
    upload.integrityVerified = true;
    upload.outcome = QStringLiteral("Verified");
    // The latency entry copies the upload entry, so the two differ only in id, kind, bytes and
    // latencyMilliseconds.
    VrelLinkResult latency = upload;
    latency.id = uuid("9A8B7C6D-0000-4000-8000-000000000002");
    latency.kind = QStringLiteral("Latency");
    latency.bytes = 0;
    latency.latencyMilliseconds = 3.25;

    // The results file is an indented array with sorted keys and ISO timestamps, and it writes
    // slashes as "\/". An absent latencyMilliseconds is left out of the first entry.
    const QByteArray expected = "[\n"
                                "  {\n"
                                "    \"bytes\" : 134217728,\n"
                                "    \"elapsedSeconds\" : 2.5,\n"
                                "    \"id\" : \"9A8B7C6D-0000-4000-8000-000000000001\",\n"
                                "    \"integrityVerified\" : true,\n"
                                "    \"kind\" : \"Upload\",\n"
                                "    \"mebibytesPerSecond\" : 51.2,\n"
                                "    \"mode\" : \"nearbyAllowed\",\n"
                                "    \"observedPath\" : \"wifi\\/en0\",\n"
                                "    \"outcome\" : \"Verified\",\n"
                                "    \"peerID\" : \"peer-1\",\n"
                                "    \"peerName\" : \"Studio iPad\",\n"
                                "    \"timestamp\" : \"2026-01-01T22:40:00Z\"\n"
                                "  },\n"
                                "  {\n"
                                "    \"bytes\" : 0,\n"
                                "    \"elapsedSeconds\" : 2.5,\n"
                                "    \"id\" : \"9A8B7C6D-0000-4000-8000-000000000002\",\n"
                                "    \"integrityVerified\" : true,\n"
                                "    \"kind\" : \"Latency\",\n"
                                "    \"latencyMilliseconds\" : 3.25,\n"
                                "    \"mebibytesPerSecond\" : 51.2,\n"
                                "    \"mode\" : \"nearbyAllowed\",\n"
                                "    \"observedPath\" : \"wifi\\/en0\",\n"
                                "    \"outcome\" : \"Verified\",\n"
                                "    \"peerID\" : \"peer-1\",\n"
                                "    \"peerName\" : \"Studio iPad\",\n"
                                "    \"timestamp\" : \"2026-01-01T22:40:00Z\"\n"
                                "  }\n"
                                "]";
    const QList<VrelLinkResult> results { upload, latency };
    EXPECT_EQ(VrelLinkResult::encodeResultsFile(results), expected);
    // Decoding the expected text gives back equal values, and the first entry's latency stays
    // absent rather than becoming zero.
    EXPECT_EQ(VrelLinkResult::decodeResultsFile(expected), results);
    EXPECT_FALSE(VrelLinkResult::decodeResultsFile(expected).first().latencyMilliseconds);

    QByteArray unknownMode = expected;
    // An unknown mode, a missing required outcome and a numeric timestamp each throw
    // DecodingError. Unlike the wire form, this file accepts dates only as ISO text.
    unknownMode.replace("\"mode\" : \"nearbyAllowed\"", "\"mode\" : \"bluetooth\"");
    EXPECT_THROW(VrelLinkResult::decodeResultsFile(unknownMode), DecodingError);
    QByteArray missingOutcome = expected;
    missingOutcome.replace("\"outcome\" : \"Verified\",\n", "");
    EXPECT_THROW(VrelLinkResult::decodeResultsFile(missingOutcome), DecodingError);
    QByteArray numericDate = expected;
    numericDate.replace("\"2026-01-01T22:40:00Z\"", "789000000");
    EXPECT_THROW(VrelLinkResult::decodeResultsFile(numericDate), DecodingError);
}

TEST(LinkValueTypes, ReceiptFile)
{
    VrelLinkReceivedFile file;
    file.id = uuid("9A8B7C6D-0000-4000-8000-0000000000AA");
    file.peerID = QStringLiteral("peer-1");
    file.peerName = QStringLiteral("Studio iPad");
    file.fileName = QStringLiteral("original.mov");
    file.bytes = 42;
    file.sha256 = QString(64, QLatin1Char('0'));
    file.receivedAt = Date::fromTimeIntervalSinceReferenceDate(789'000'200);
    // The plain path is stored as a URL. The expected text writes it as a file URL with the space
    // percent-encoded and the slashes escaped.
    file.url = QStringLiteral("/tmp/Kavro Vrel/original.mov");
    file.transferID = uuid("AB12CD34-0000-4000-8000-00000000ABCD");
    file.accountID = QStringLiteral("account-1");

    // The receipt is compact JSON with sorted keys and an ISO date.
    const QByteArray expected = R"({"accountID":"account-1","bytes":42,"fileName":"original.mov",)"
                                R"("id":"9A8B7C6D-0000-4000-8000-0000000000AA","peerID":"peer-1","peerName":"Studio iPad",)"
                                R"("receivedAt":"2026-01-01T22:43:20Z",)"
                                R"("sha256":"0000000000000000000000000000000000000000000000000000000000000000",)"
                                R"("transferID":"AB12CD34-0000-4000-8000-00000000ABCD",)"
                                R"("url":"file:\/\/\/tmp\/Kavro%20Vrel\/original.mov"})";
    EXPECT_EQ(file.encodeReceiptFile(), expected);
    EXPECT_EQ(VrelLinkReceivedFile::decodeReceiptFile(expected), file);

    // Written before the transfer and account were recorded.
    const QByteArray older = R"({"bytes":42,"fileName":"original.mov","id":"9A8B7C6D-0000-4000-8000-0000000000AA",)"
                             R"("peerID":"peer-1","peerName":"Studio iPad","receivedAt":"2026-01-01T22:43:20Z",)"
                             R"("sha256":"0000000000000000000000000000000000000000000000000000000000000000",)"
                             R"("url":"file:\/\/\/tmp\/Kavro%20Vrel\/original.mov"})";
    // A receipt without transferID and accountID still decodes, with both fields absent and the
    // URL unchanged.
    const VrelLinkReceivedFile read = VrelLinkReceivedFile::decodeReceiptFile(older);
    EXPECT_FALSE(read.transferID);
    EXPECT_FALSE(read.accountID);
    EXPECT_EQ(read.url, file.url);

    // Only a local file URL with no host is accepted. Web, relative, hosted and empty URLs each
    // throw.
    for (const char* url : { "https://example.com/a.mov", "relative/a.mov", "file://host/a.mov", "" }) {
        SCOPED_TRACE(url);
        QByteArray changed = older;
        changed.replace(R"(file:\/\/\/tmp\/Kavro%20Vrel\/original.mov)", url);
        EXPECT_THROW(VrelLinkReceivedFile::decodeReceiptFile(changed), DecodingError);
    }
    QByteArray withoutSha = older;
    withoutSha.replace(R"("sha256":"0000000000000000000000000000000000000000000000000000000000000000",)", "");
    // sha256 is required, so removing it throws.
    EXPECT_THROW(VrelLinkReceivedFile::decodeReceiptFile(withoutSha), DecodingError);
}
