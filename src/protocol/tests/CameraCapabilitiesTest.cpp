/*
 * Tests for camera capabilities and peer failure values. Format ids and labels are derived from
 * width, height and frame rate. Validity is probed by applying one change at a time to the
 * validCapabilities() fixture and comparing isValid with the expected answer. The JSON tests pin
 * the exact encoded bytes, show that decoding is lenient, and list inputs that must throw
 * DecodingError. The last test checks that each VrelV2PeerFailure factory yields its kind and its
 * fixed sentence, and that a failure can be thrown as Error.
 */
#include "ProtocolFixtures.h"

#include "protocol/VrelV2CameraCapabilities.h"
#include "protocol/VrelV2PeerFailure.h"

#include <gtest/gtest.h>

#include <functional>

using namespace kavro;
using namespace kavro::testing;

using Capabilities = VrelV2CameraCapabilities;
using Format = Capabilities::Format;

// The id joins width, height and rate as WxH-fps, so 3840, 2160, 60 gives 3840x2160-60, and equal
// formats give equal ids; the label is built from the same three numbers as UTF-8 text.
TEST(CameraCapabilities, FormatIdAndLabel)
{
    const Format format { 3840, 2160, 60 };
    EXPECT_EQ(format.id(), QStringLiteral("3840x2160-60"));
    EXPECT_EQ(format.label(), QString::fromUtf8("3840 \xC3\x97 2160 \xC2\xB7 60 fps"));
    EXPECT_EQ((Format { 1920, 1080, 30 }).id(), (Format { 1920, 1080, 30 }).id());
}

TEST(CameraCapabilities, Validity)
{
    // Each case names one change and whether the result stays valid; together they mark the
    // limits: at most 128 distinct formats, fps above 0 and at most 240, width up to 8192,
    // non-zero height, no duplicate formats and any order.
    struct Case {
        const char* name;
        std::function<void(Capabilities&)> change;
        bool valid;
    };
    // Formats differ only in width (1, 2, 3 and so on), so any count is free of duplicates.
    const auto distinct = [](int count) {
        QList<Format> formats;
        for (int i = 0; i < count; ++i)
            formats.append({ 1 + i, 1080, 30 });
        return formats;
    };
    const QList<Case> cases {
        { "as built", [](Capabilities&) {}, true },
        { "no formats", [](Capabilities& c) { c.formats.clear(); }, false },
        { "128 distinct formats",
            [&](Capabilities& c) {
                c.formats = distinct(128);
                // The selection is moved into the new list so that the case turns only on the
                // count; for 129 the first entry is chosen and the list size alone fails.
                c.selectedFormatID = c.formats.last().id();
            },
            true },
        { "129 distinct formats",
            [&](Capabilities& c) {
                c.formats = distinct(129);
                c.selectedFormatID = c.formats.first().id();
            },
            false },
        { "formats in any order", [](Capabilities& c) { std::swap(c.formats[0], c.formats[1]); }, true },
        { "two equal formats", [](Capabilities& c) { c.formats.append(c.formats.first()); }, false },
        { "fps 240", [](Capabilities& c) { c.formats[1].fps = 240; }, true },
        { "fps 241", [](Capabilities& c) { c.formats[1].fps = 241; }, false },
        { "fps 0", [](Capabilities& c) { c.formats[1].fps = 0; }, false },
        { "width 8192", [](Capabilities& c) { c.formats[1].width = 8192; }, true },
        { "width 8193", [](Capabilities& c) { c.formats[1].width = 8193; }, false },
        { "height 0", [](Capabilities& c) { c.formats[1].height = 0; }, false },
        { "selected format at another rate",
            [](Capabilities& c) {
                // The selected id must match a listed format including its rate: 1920x1080-25 is
                // listed but 1920x1080-30 is selected, so the capabilities fail.
                c.formats = { { 1920, 1080, 25 } };
                c.selectedFormatID = QStringLiteral("1920x1080-30");
            },
            false },
        { "lens external", [](Capabilities& c) { c.lens = QStringLiteral("external"); }, true },
        { "lens unspecified", [](Capabilities& c) { c.lens = QStringLiteral("unspecified"); }, true },
        { "lens Front", [](Capabilities& c) { c.lens = QStringLiteral("Front"); }, false },
        { "lens wide", [](Capabilities& c) { c.lens = QStringLiteral("wide"); }, false },
    };
    // A new fixture for each case keeps changes from piling up, and SCOPED_TRACE labels a failing
    // case by name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capabilities capabilities = validCapabilities();
        c.change(capabilities);
        EXPECT_EQ(capabilities.isValid(), c.valid);
    }
}

TEST(CameraCapabilities, JSON)
{
    // Exact compact bytes with the keys in this order: formats, selectedFormatID, lens,
    // canSwitchLens, previewAvailable.
    const QByteArray json = R"({"formats":[{"width":1920,"height":1080,"fps":30},{"width":3840,"height":2160,"fps":60}],)"
                            R"("selectedFormatID":"1920x1080-30","lens":"back","canSwitchLens":true,"previewAvailable":true})";
    EXPECT_EQ(JsonWriter::encode(validCapabilities()), json);
    EXPECT_EQ(JsonReader::decode<Capabilities>(json), validCapabilities());
    // Decoding accepts keys in any order and ignores unknown ones such as extra; it also yields an
    // empty format list that isValid rejects, so decoding does not enforce validity.
    EXPECT_EQ(JsonReader::decode<Capabilities>(R"({"previewAvailable":false,"lens":"x","canSwitchLens":false,)"
                                               R"("selectedFormatID":"","formats":[],"extra":1})"),
        (Capabilities { {}, QString(), QStringLiteral("x"), false, false }));
    // Each input breaks decoding in its own way: a missing previewAvailable, a format without fps,
    // a fractional width, a width of 2147483648 beyond a 32-bit int, formats given as an object,
    // and a string for canSwitchLens.
    for (const char* bad : {
             R"({"formats":[],"selectedFormatID":"","lens":"x","canSwitchLens":false})",
             R"({"formats":[{"width":1,"height":1}],"selectedFormatID":"","lens":"x","canSwitchLens":false,"previewAvailable":false})",
             R"({"formats":[{"width":1.5,"height":1,"fps":1}],"selectedFormatID":"","lens":"x","canSwitchLens":false,"previewAvailable":false})",
             R"({"formats":[{"width":2147483648,"height":1,"fps":1}],"selectedFormatID":"","lens":"x","canSwitchLens":false,"previewAvailable":false})",
             R"({"formats":{},"selectedFormatID":"","lens":"x","canSwitchLens":false,"previewAvailable":false})",
             R"({"formats":[],"selectedFormatID":"","lens":"x","canSwitchLens":"no","previewAvailable":false})",
         }) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(JsonReader::decode<Capabilities>(bad), DecodingError);
    }
}

TEST(PeerFailure, Sentences)
{
    using Kind = VrelV2PeerFailure::Kind;
    struct Case {
        VrelV2PeerFailure failure;
        Kind kind;
        QString text;
    };
    // Each factory must give its kind and its exact sentence from both errorDescription and
    // message; rejected keeps even an empty text rather than falling back to defaultRejectionText.
    const QList<Case> cases {
        { VrelV2PeerFailure::rejected(QStringLiteral("Camera busy.")), Kind::rejected, QStringLiteral("Camera busy.") },
        { VrelV2PeerFailure::rejected(QString()), Kind::rejected, QString() },
        { VrelV2PeerFailure::unverifiedPeer(), Kind::unverifiedPeer,
            QStringLiteral("Connect a same-account verified Kavro Vrel device with session support.") },
        { VrelV2PeerFailure::oversized(), Kind::oversized,
            QStringLiteral("This device message is larger than the supported connection limit.") },
        { VrelV2PeerFailure::timeout(), Kind::timeout,
            QStringLiteral("The remote device did not acknowledge in time. Its capture state is uncertain; recover before retrying.") },
        { VrelV2PeerFailure::disconnected(), Kind::disconnected,
            QStringLiteral("The verified device disconnected. Originals and session progress are retained.") },
        { VrelV2PeerFailure::identity(), Kind::identity,
            QString::fromUtf8("The remote response did not match this capture\xE2\x80\x99s identity.") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(c.failure.kind(), c.kind);
        EXPECT_EQ(c.failure.errorDescription(), c.text);
        EXPECT_EQ(c.failure.message(), c.text);
    }
    EXPECT_EQ(VrelV2PeerFailure::defaultRejectionText(), QStringLiteral("The remote device rejected this action."));
    // Equality includes the text: rejections with different texts differ, while two timeouts
    // compare equal.
    EXPECT_NE(VrelV2PeerFailure::rejected("a"), VrelV2PeerFailure::rejected("b"));
    EXPECT_EQ(VrelV2PeerFailure::timeout(), VrelV2PeerFailure::timeout());

    try {
        // A failure can be thrown and caught as Error; cases.at(5) is the disconnected entry, so
        // the caught message must equal its sentence.
        throw VrelV2PeerFailure::disconnected();
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), cases.at(5).text);
    }
}
