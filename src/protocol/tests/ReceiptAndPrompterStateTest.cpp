/*
 * Tests JSON coding of the original-file receipt and the teleprompter state. Writing uses a fixed
 * key order and leaves out absent optional keys. Reading accepts null and unknown keys but throws
 * DecodingError for wrong types, missing required keys, unknown evidence names, and local URLs
 * that would not read back as the same local file. The equality tests pin which fields take part
 * in comparison and how doubles compare.
 */
#include "ProtocolFixtures.h"

#include "protocol/TeleprompterState.h"
#include "protocol/VrelV2OriginalReceipt.h"

#include <gtest/gtest.h>

#include <limits>

using namespace kavro;
using namespace kavro::testing;

namespace {

using Evidence = VrelV2OriginalReceipt::Evidence;

// A receipt with only the required fields set; every optional field stays empty, so the encoded
// JSON holds exactly five keys.
VrelV2OriginalReceipt requiredOnly()
{
    VrelV2OriginalReceipt receipt;
    receipt.captureID = kCaptureID;
    receipt.sourceDeviceID = QStringLiteral("mac-local-0x1234");
    receipt.sourceObjectID = QStringLiteral("local-capture:D00DFEED-0000-4000-8000-000000000001");
    receipt.bytes = 1024;
    receipt.evidence = Evidence::localCaptureDelegate;
    return receipt;
}

TeleprompterState firstState()
{
    // This positional initializer follows member order: script, reading line, font size, speed,
    // playing, mirror, line spacing, side margin, restart and seek tokens, seek progress, then the
    // two focus lines. Reordering the struct's members changes what it builds.
    return { QString(), 0.32, 48, 28, false, false, 0.3, 48, 0, 0, 0, std::nullopt, std::nullopt };
}

} // namespace

TEST(OriginalReceipt, RequiredKeysOnly)
{
    const QByteArray json = R"({"captureID":"D00DFEED-0000-4000-8000-000000000001","sourceDeviceID":"mac-local-0x1234",)"
                            R"("sourceObjectID":"local-capture:D00DFEED-0000-4000-8000-000000000001","bytes":1024,)"
                            R"("evidence":"localCaptureDelegate"})";
    // Writing uses a fixed key order and leaves out every absent optional key.
    EXPECT_EQ(JsonWriter::encode(requiredOnly()), json);
    EXPECT_EQ(JsonReader::decode<VrelV2OriginalReceipt>(json), requiredOnly());
}

TEST(OriginalReceipt, AllFieldsRoundTrip)
{
    VrelV2OriginalReceipt receipt = requiredOnly();
    receipt.localURL = QStringLiteral("/home/user/Videos/Take 1.mov");
    receipt.sha256 = QString(64, QLatin1Char('f'));
    receipt.evidence = Evidence::userReviewedSonyObject;
    receipt.sonyQueryTime = std::numeric_limits<quint64>::max();
    receipt.sonySlot = -2;
    const QByteArray json = JsonWriter::encode(receipt);
    // The path is written as a file URL, with the space percent-encoded and each slash escaped as
    // \/ in the JSON text.
    EXPECT_TRUE(json.contains(R"("localURL":"file:\/\/\/home\/user\/Videos\/Take%201.mov")"));
    // The largest quint64 must appear digit for digit, because a double could not hold it exactly.
    EXPECT_TRUE(json.contains(R"("sonyQueryTime":18446744073709551615,"sonySlot":-2})"));
    EXPECT_EQ(JsonReader::decode<VrelV2OriginalReceipt>(json), receipt);
}

TEST(OriginalReceipt, Decoding)
{
    const QByteArray base = R"({"captureID":"D00DFEED-0000-4000-8000-000000000001","sourceDeviceID":"a",)"
                            R"("sourceObjectID":"b","bytes":1,"evidence":"userReviewedSonyObject")";
    const auto read = [&](const QByteArray& rest) { return JsonReader::decode<VrelV2OriginalReceipt>(base + rest); };
    EXPECT_EQ(read("}").evidence, Evidence::userReviewedSonyObject);
    // An explicit null reads the same as an absent optional key.
    EXPECT_FALSE(read(R"(,"sha256":null})").sha256);
    EXPECT_FALSE(read(R"(,"localURL":null,"sonySlot":null,"sonyQueryTime":null})").localURL);
    // Unknown keys are ignored on reading.
    EXPECT_EQ(read(R"(,"note":"ignored"})"), read("}"));
    EXPECT_EQ(read(R"(,"localURL":"file:///tmp/a%20b.mov"})").localURL, QStringLiteral("/tmp/a b.mov"));

    // Refused in turn: a non-URL, a non-file URL, a negative or fractional integer, and a number
    // where text belongs.
    for (const char* rest : { R"(,"localURL":"not a url at all"})", R"(,"localURL":"http://host/a.mov"})",
             R"(,"sonyQueryTime":-1})", R"(,"sonySlot":1.5})", R"(,"sha256":5})" }) {
        SCOPED_TRACE(rest);
        EXPECT_THROW(read(rest), DecodingError);
    }
    // Evidence names must match exactly, so a case change, a prefix or an empty name is refused.
    for (const char* evidence : { "UserReviewedSonyObject", "userReviewed", "" }) {
        SCOPED_TRACE(evidence);
        QByteArray changed = base + "}";
        changed.replace("userReviewedSonyObject", evidence);
        EXPECT_THROW(JsonReader::decode<VrelV2OriginalReceipt>(changed), DecodingError);
    }
    QByteArray missingBytes = base + "}";
    missingBytes.replace(R"("bytes":1,)", "");
    EXPECT_THROW(JsonReader::decode<VrelV2OriginalReceipt>(missingBytes), DecodingError);
}

TEST(OriginalReceipt, LocalURLForms)
{
    struct Case {
        const char* url;
        std::optional<QString> path;
    };
    // Accepted forms decode to a local path with percent escapes undone byte for byte, so %25
    // becomes a literal percent sign.
    const QList<Case> cases {
        { "file:///tmp/a%20b.mov", QStringLiteral("/tmp/a b.mov") },
        { "file://localhost/tmp/a.mov", QStringLiteral("/tmp/a.mov") },
        { "file:///tmp/%C3%BC%25.mov", QString::fromUtf8("/tmp/\xC3\xBC%.mov") },
        // Read back, these would name another file or a host.
        { "file:////tmp/a.mov", std::nullopt },
        { "file://server/share/a.mov", std::nullopt },
        { "file:///tmp/a.mov?version=2", std::nullopt },
        { "file:///tmp/a.mov#t=3", std::nullopt },
        { "file:a.mov", std::nullopt },
        { "/tmp/a.mov", std::nullopt },
    };
    const QByteArray base = R"({"captureID":"D00DFEED-0000-4000-8000-000000000001","sourceDeviceID":"a",)"
                            R"("sourceObjectID":"b","bytes":1,"evidence":"userReviewedSonyObject","localURL":")";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const QByteArray json = base + c.url + "\"}";
        if (!c.path) {
            EXPECT_THROW(JsonReader::decode<VrelV2OriginalReceipt>(json), DecodingError);
            continue;
        }
        const auto receipt = JsonReader::decode<VrelV2OriginalReceipt>(json);
        EXPECT_EQ(receipt.localURL, c.path);
        // Each accepted receipt must survive another write and read unchanged.
        EXPECT_EQ(JsonReader::decode<VrelV2OriginalReceipt>(JsonWriter::encode(receipt)), receipt);
    }

    // A path with a run of leading slashes is written as the one file it names.
    VrelV2OriginalReceipt receipt = requiredOnly();
    receipt.localURL = QStringLiteral("//tmp/a.mov");
    EXPECT_TRUE(JsonWriter::encode(receipt).contains(R"("localURL":"file:\/\/\/tmp\/a.mov")"));
}

TEST(OriginalReceipt, EqualityAndEvidenceNames)
{
    const VrelV2OriginalReceipt a = requiredOnly();
    VrelV2OriginalReceipt b = a;
    EXPECT_EQ(a, b);
    b.evidence = Evidence::recoveredPlayableLocalFile;
    EXPECT_NE(a, b);
    b = a;
    // Optional fields take part in equality, so a set value and an absent one differ even when
    // every other field matches.
    b.localURL = QStringLiteral("/tmp/a.mov");
    EXPECT_NE(a, b);
    b = a;
    b.sonySlot = 0;
    EXPECT_NE(a, b);

    const QStringList names { "localCaptureDelegate", "recoveredPlayableLocalFile", "userReviewedSonyObject",
        "authenticatedCameraReceipt", "soleNewSonyObject" };
    // The raw names follow the enum's declaration order, index 0 to 4, so a case inserted in the
    // middle breaks this loop.
    for (int i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names.at(i).toStdString());
        EXPECT_EQ(rawValue(static_cast<Evidence>(i)), names.at(i));
        EXPECT_EQ(fromRawValue<Evidence>(names.at(i)), static_cast<Evidence>(i));
    }
    // Parsing a raw name is case-sensitive, and an unknown name gives an empty result instead of
    // throwing.
    EXPECT_FALSE(fromRawValue<Evidence>(u"SoleNewSonyObject"));
}

TEST(TeleprompterStateCoding, FirstStateHasElevenKeys)
{
    const QByteArray json = R"({"script":"","readingLinePosition":0.32,"fontSize":48,"speed":28,"isPlaying":false,)"
                            R"("mirror":false,"lineSpacingScale":0.3,"sideMargin":48,"restartToken":0,"seekToken":0,)"
                            R"("seekProgress":0})";
    // The absent focus lines are left out, so the first state has exactly eleven keys.
    EXPECT_EQ(JsonWriter::encode(firstState()), json);
    EXPECT_EQ(JsonReader::decode<TeleprompterState>(json), firstState());
}

TEST(TeleprompterStateCoding, FocusLinesAndUnknownKeys)
{
    TeleprompterState state = firstState();
    state.focusStartLine = 3;
    const QByteArray json = JsonWriter::encode(state);
    EXPECT_TRUE(json.endsWith(R"("seekProgress":0,"focusStartLine":3})"));
    EXPECT_FALSE(json.contains("focusEndLine"));
    EXPECT_EQ(JsonReader::decode<TeleprompterState>(json), state);

    QByteArray extra = json;
    // An explicit null end line and an unknown key both read back as the same state without them.
    extra.replace(R"("focusStartLine":3)", R"("focusStartLine":3,"focusEndLine":null,"theme":"dark")");
    EXPECT_EQ(JsonReader::decode<TeleprompterState>(extra), state);
}

TEST(TeleprompterStateCoding, DecodeFailures)
{
    const QByteArray json = JsonWriter::encode(firstState());
    // The rows are a fractional token, a string for a bool, a missing required key, null for a
    // required number, and an array for text; each must throw.
    const QList<QPair<QByteArray, QByteArray>> changes {
        { R"("restartToken":0)", R"("restartToken":1.5)" },
        { R"("isPlaying":false)", R"("isPlaying":"false")" },
        { R"("speed":28,)", "" },
        { R"("seekProgress":0)", R"("seekProgress":null)" },
        { R"("script":"")", R"("script":[])" },
    };
    for (const auto& [from, to] : changes) {
        SCOPED_TRACE(to.constData());
        QByteArray changed = json;
        changed.replace(from, to);
        // Checks that each pattern matched the encoded text, so a change in number formatting
        // fails here instead of as a missing throw.
        ASSERT_NE(changed, json);
        EXPECT_THROW(JsonReader::decode<TeleprompterState>(changed), DecodingError);
    }
}

TEST(TeleprompterStateCoding, Equality)
{
    TeleprompterState a = firstState();
    TeleprompterState b = a;
    b.restartToken = 1;
    EXPECT_NE(a, b);
    b = a;
    b.seekProgress = -0.0;
    // -0.0 equals 0 and NaN differs from itself, so equality compares these doubles with == and
    // not by bit pattern.
    EXPECT_EQ(a, b);
    b.seekProgress = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(b, b);
    b = a;
    b.focusEndLine = 0;
    // An optional set to 0 differs from an absent one.
    EXPECT_NE(a, b);
}
