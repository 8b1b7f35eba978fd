/*
 * Checks that the preview diagnostics record survives a JSON round trip. Encoding writes the keys
 * in a fixed order and leaves out optional fields that were never set. Decoding rebuilds an equal
 * value. Malformed input throws a DecodingError that names the key at fault, and encoding a
 * non-finite number throws Error.
 */
#include "base/Error.h"
#include "base/Json.h"
#include "preview/KavroH264PreviewDiagnostics.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

TEST(KavroH264PreviewDiagnosticsTest, JsonKeepsTheFieldOrderAndLeavesOutAbsentValues)
{
    // A default record has every required key, at zero or false, and has no key starting with
    // pending.
    KavroH264PreviewDiagnostics d;
    EXPECT_EQ(JsonWriter::encode(d),
        QByteArray("{\"hardware\":false,\"hardwareVerification\":\"not checked\",\"submitted\":0,\"encoded\":0,\"dropped\":0,"
                   "\"encodedBytes\":0,\"averageEncodeMilliseconds\":0,\"maximumEncodeMilliseconds\":0,"
                   "\"admissionCompleted\":0,\"averageAdmissionHoldMilliseconds\":0,\"maximumAdmissionHoldMilliseconds\":0,"
                   "\"transportCompleted\":0,\"averageTransportHoldMilliseconds\":0,\"maximumTransportHoldMilliseconds\":0,"
                   "\"sampledAtUptime\":0,\"width\":0,\"height\":0}"));
    EXPECT_EQ(JsonReader::decode<KavroH264PreviewDiagnostics>(JsonWriter::encode(d)), d);

    d.hardwareVerification = QStringLiteral("readback unavailable");
    // 9,007,199,254,740,993 is 2^53 + 1, so the decode equality at the end shows the count is
    // carried as an integer and is never rounded through a double.
    d.submitted = 9'007'199'254'740'993; // not representable as a double
    d.averageEncodeMilliseconds = 0.1;
    d.sampledAtUptime = 12345.678901234567;
    d.pendingSinceUptime = 12345.5;
    d.pendingAdmissionAgeMilliseconds = 178.9;
    d.pendingPhase = QStringLiteral("encoding");
    d.width = 1920;
    d.height = 1080;
    const QByteArray json = JsonWriter::encode(d);
    // Once set, the optional pending fields appear between sampledAtUptime and width. Each number
    // is written in its shortest exact form, for example 178.9 and all seventeen digits of the
    // uptime.
    EXPECT_TRUE(json.contains("\"sampledAtUptime\":12345.678901234567,\"pendingSinceUptime\":12345.5,"
                              "\"pendingAdmissionAgeMilliseconds\":178.9,\"pendingPhase\":\"encoding\",\"width\":1920"))
        << json.constData();
    // Optionals left unset produce no key at all, not a null.
    EXPECT_FALSE(json.contains("pendingEncodedSinceUptime"));
    EXPECT_EQ(JsonReader::decode<KavroH264PreviewDiagnostics>(json), d);
}

TEST(KavroH264PreviewDiagnosticsTest, DecodingNamesTheOffendingKey)
{
    // Each case edits exactly one key of an otherwise valid document, so the key reported by the
    // error must be that one.
    const QByteArray valid = JsonWriter::encode(KavroH264PreviewDiagnostics());
    const struct {
        const char* name;
        QByteArray json;
        const char* key;
    } cases[] = {
        { "missing", QByteArray(valid).replace("\"dropped\":0,", ""), "dropped" },
        { "null required", QByteArray(valid).replace("\"width\":0", "\"width\":null"), "width" },
        { "fraction for integer", QByteArray(valid).replace("\"encoded\":0", "\"encoded\":1.5"), "encoded" },
        { "text for Boolean", QByteArray(valid).replace("\"hardware\":false", "\"hardware\":\"no\""), "hardware" },
        { "number for text", QByteArray(valid).replace("\"not checked\"", "3"), "hardwareVerification" },
        { "text for optional number", QByteArray(valid).replace("\"width\"", "\"pendingSinceUptime\":\"x\",\"width\""),
            "pendingSinceUptime" },
    };
    // If decoding returns instead of throwing, the case fails with "decoded".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            JsonReader::decode<KavroH264PreviewDiagnostics>(c.json);
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.key(), QString::fromLatin1(c.key));
        }
    }
    // A root that is not an object, and truncated text, also throw; no key is checked for them.
    EXPECT_THROW(JsonReader::decode<KavroH264PreviewDiagnostics>("[1]"), DecodingError);
    EXPECT_THROW(JsonReader::decode<KavroH264PreviewDiagnostics>("{"), DecodingError);

    // Null and unknown keys are fine for optionals.
    const QByteArray lenient = QByteArray(valid).replace("\"width\"", "\"pendingPhase\":null,\"extra\":[1],\"width\"");
    // A null for an optional field and an unknown key holding an array are both ignored, so the
    // result equals the default record.
    EXPECT_EQ(JsonReader::decode<KavroH264PreviewDiagnostics>(lenient), KavroH264PreviewDiagnostics());

    KavroH264PreviewDiagnostics infinite;
    infinite.maximumEncodeMilliseconds = std::numeric_limits<double>::infinity();
    // Infinity is refused on the writing side already, so such a record never reaches a reader.
    EXPECT_THROW(JsonWriter::encode(infinite), Error);
}

} // namespace
} // namespace kavro
