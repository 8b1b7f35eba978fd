/*
 * Tests the JSON schema used on the camera link: control messages, capabilities and the file
 * records for both transfer directions. roundTrip decodes handwritten JSON and checks that
 * encoding gives the same object back, and failingKey reports the key path a DecodingError names.
 * The tests cover defaults for missing or null capability keys, which key each decoder refuses,
 * the format labels and capability flags, equality and hashing of formats, and the order of the
 * enumerations' raw-value tables.
 */
#include "usblink/CamControl.h"
#include "usblink/CamLinkFileRecords.h"
#include "usblink/CamLinkFrame.h"

#include <QtCore/QSet>

#include <gtest/gtest.h>

#include <limits>

namespace kavro {
namespace {

// Comparing parsed nlohmann::json objects instead of bytes makes the checks independent of key
// order and whitespace.
nlohmann::json parsed(const QByteArray& bytes)
{
    return nlohmann::json::parse(bytes.toStdString());
}

// Decodes `json` as T and writes it back: the same object (key order aside).
template <typename T>
T roundTrip(const char* json)
{
    const T record = JsonReader::decode<T>(QByteArray(json));
    EXPECT_EQ(parsed(JsonWriter::encode(record)), nlohmann::json::parse(json)) << json;
    return record;
}

// The key a decoding failure names, or "no failure".
template <typename T>
QString failingKey(const char* json)
{
    // Only DecodingError is caught, so any other exception fails the test instead of being counted
    // as a key.
    try {
        JsonReader::decode<T>(QByteArray(json));
    } catch (const DecodingError& error) {
        return error.key();
    }
    return QStringLiteral("no failure");
}

TEST(CamLinkSchema, EveryRecordRoundTripsItsHandWrittenJson)
{
    const auto meta = roundTrip<CamFileMeta>(
        R"({"stamp":"S1","name":"a.mov","size":123456789012,"vertical":true,"destination":"downloads","sha256":"ab"})");
    EXPECT_EQ(meta.size, 123456789012);
    EXPECT_EQ(meta.destination, CamFileDestination::downloads);
    // Leaving out sha256 still round-trips: an absent optional key is not written back on encode.
    roundTrip<CamFileMeta>(R"({"stamp":"S1","name":"a.mov","size":0,"vertical":false,"destination":"vrelTake"})");
    EXPECT_EQ(roundTrip<CamFileDone>(R"({"stamp":"S1","ok":false,"error":"disk full"})").error, "disk full");
    roundTrip<CamFileDone>(R"({"stamp":"S1","ok":true})");
    const auto ack = roundTrip<CamFileAck>(R"({"stamp":"S1","ok":true,"savedName":"b.mov","error":"late"})");
    EXPECT_EQ(ack.savedName, "b.mov");
    roundTrip<CamFileAck>(R"({"stamp":"S1","ok":true})");
    EXPECT_EQ(roundTrip<VrelPhoneFileMeta>(R"({"id":"P","name":"i.heic","size":5,"kind":"image","sha256":"cd"})").kind,
        VrelPhoneMediaKind::image);
    roundTrip<VrelPhoneFileDone>(R"({"id":"P","ok":false,"error":"gone"})");
    EXPECT_EQ(roundTrip<VrelPhoneFileAck>(R"({"id":"P","state":"savedToPhotos"})").state,
        VrelPhoneFileAckState::savedToPhotos);
    roundTrip<VrelPhoneFileAck>(R"({"id":"P","state":"failed","message":"no room"})");
    EXPECT_EQ(roundTrip<VrelDeviceHello>(R"({"id":"D","name":"Desk iPad","model":"iPad13,4","kind":"ipad"})").kind,
        VrelDeviceKind::ipad);
    roundTrip<VrelDeviceFileMeta>(R"({"id":"D","name":"f.pdf","size":9,"sha256":"ef","typeIdentifier":"com.adobe.pdf"})");
    // A missing typeIdentifier decodes to nullopt, not to an empty string.
    EXPECT_EQ(roundTrip<VrelDeviceFileMeta>(R"({"id":"D","name":"f","size":9,"sha256":"ef"})").typeIdentifier, std::nullopt);
    roundTrip<VrelDeviceFileDone>(R"({"id":"D","ok":true})");
    roundTrip<VrelDeviceFileAck>(R"({"id":"D","state":"received","message":"ok"})");

    const auto caps = roundTrip<CamCapabilities>(
        R"({"model":"iPhone15,2","lenses":["ultraWide","wide","tele"],"minZoom":0.5,"maxZoom":15,"width":3840,)"
        R"("height":2160,"minISO":32,"maxISO":3072,"minShutter":0.0001,"maxShutter":0.5,"minWBTemp":2500,)"
        R"("maxWBTemp":8000,"captureFormats":[{"width":1920,"height":1080,"fps":30}],)"
        R"("currentFormat":{"width":1920,"height":1080,"fps":30},"streamFormats":[],)"
        R"("currentStreamFormat":{"width":1280,"height":720,"fps":60}})");
    // The three lenses listed in the JSON match allCamLenses in the same order.
    EXPECT_EQ(caps.lenses, QList<CamLens>(allCamLenses.begin(), allCamLenses.end()));
    EXPECT_EQ(caps.currentStreamFormat, (CamCaptureFormat { 1280, 720, 60 }));
    // Both flags hold here because each min value is below its max, as the flag table further down
    // shows case by case.
    EXPECT_TRUE(caps.supportsManualExposure());
    EXPECT_TRUE(caps.supportsWhiteBalanceTemperature());

    // One message for each of the 16 control kinds in the Kind table, each round-tripped. hello
    // carries a complete caps object so that nothing gets a default.
    const char* controls[] = {
        R"({"t":"hello","caps":{"model":"M","lenses":["wide"],"minZoom":1,"maxZoom":1,"width":1920,"height":1080,)"
        R"("minISO":0,"maxISO":0,"minShutter":0,"maxShutter":0,"minWBTemp":0,"maxWBTemp":0,"captureFormats":[],)"
        R"("streamFormats":[]}})",
        R"({"t":"zoom","zoom":2.5})",
        R"({"t":"focusPoint","x":0.25,"y":0.75})",
        R"({"t":"focusLock","on":true})",
        R"({"t":"exposureBias","ev":-1.5})",
        R"({"t":"exposureManual","iso":400,"shutter":0.01})",
        R"({"t":"exposureAuto"})",
        R"({"t":"whiteBalance","wbTemp":5600})",
        R"({"t":"wbAuto"})",
        R"({"t":"torch","on":false})",
        R"({"t":"lens","lens":"tele"})",
        R"({"t":"recordStart","stamp":"2026-12-14-01","vertical":true})",
        R"({"t":"recordStop"})",
        R"({"t":"captureFormat","width":3840,"height":2160,"fps":30})",
        R"({"t":"streamFormat","width":1280,"height":720,"fps":30})",
        R"({"t":"ping"})",
    };
    for (const char* control : controls)
        roundTrip<CamControl>(control);
}

TEST(CamLinkSchema, ControlsOfEachKindCarryOnlyTheirFields)
{
    const QList<std::pair<CamControl, const char*>> cases = {
        { CamControl::makeHello({}), R"({"t":"hello","caps":{"model":"iPhone","lenses":["wide"],"minZoom":1,)"
                                     R"("maxZoom":1,"width":1920,"height":1080,"minISO":0,"maxISO":0,"minShutter":0,)"
                                     R"("maxShutter":0,"minWBTemp":0,"maxWBTemp":0,"captureFormats":[],"streamFormats":[]}})" },
        { CamControl::makeZoom(3), R"({"t":"zoom","zoom":3})" },
        { CamControl::makeFocusPoint(0.5, 0.25), R"({"t":"focusPoint","x":0.5,"y":0.25})" },
        { CamControl::makeFocusLock(true), R"({"t":"focusLock","on":true})" },
        { CamControl::makeExposureBias(-0.5), R"({"t":"exposureBias","ev":-0.5})" },
        { CamControl::makeExposureManual(200, 0.02), R"({"t":"exposureManual","iso":200,"shutter":0.02})" },
        { CamControl::exposureAuto(), R"({"t":"exposureAuto"})" },
        { CamControl::makeWhiteBalance(4000), R"({"t":"whiteBalance","wbTemp":4000})" },
        { CamControl::wbAuto(), R"({"t":"wbAuto"})" },
        { CamControl::makeTorch(false), R"({"t":"torch","on":false})" },
        { CamControl::makeLens(CamLens::ultraWide), R"({"t":"lens","lens":"ultraWide"})" },
        { CamControl::makeRecordStart("S", false), R"({"t":"recordStart","stamp":"S","vertical":false})" },
        { CamControl::recordStop(), R"({"t":"recordStop"})" },
        { CamControl::makeCaptureFormat(1920, 1080, 60), R"({"t":"captureFormat","width":1920,"height":1080,"fps":60})" },
        { CamControl::makeStreamFormat(1280, 720, 30), R"({"t":"streamFormat","width":1280,"height":720,"fps":30})" },
        { CamControl::ping(), R"({"t":"ping"})" },
    };
    for (const auto& [control, json] : cases)
        EXPECT_EQ(parsed(JsonWriter::encode(control)), nlohmann::json::parse(json)) << json;
    // ping() returns a reference to one shared instance, so both calls give the same address.
    EXPECT_EQ(&CamControl::ping(), &CamControl::ping());

    // Wrapped in a control frame, as the link's framing has it.
    EXPECT_EQ(CamLinkFrame::encode(CamControl::ping()), CamLinkFrame::encode(CamLinkFrameType::control, R"({"t":"ping"})"));
    // A number JSON cannot hold builds no frame.
    EXPECT_THROW(CamLinkFrame::encode(CamControl::makeZoom(std::numeric_limits<double>::quiet_NaN())), EncodingError);
    EXPECT_THROW(CamLinkFrame::encode(CamControl::makeHello([] {
        CamCapabilities caps;
        caps.maxISO = std::numeric_limits<double>::infinity();
        return caps;
    }())),
        EncodingError);
}

TEST(CamLinkSchema, CapabilitiesTakeDefaultsOnlyForMissingOrNullKeys)
{
    // Every key is missing, so each field takes its default.
    const auto empty = JsonReader::decode<CamCapabilities>(QByteArray("{}"));
    EXPECT_EQ(empty.model, "iPhone");
    EXPECT_EQ(empty.lenses, QList<CamLens> { CamLens::wide });
    EXPECT_EQ(empty.minZoom, 1.0);
    EXPECT_EQ(empty.maxZoom, 1.0);
    EXPECT_EQ(empty.width, 1920);
    EXPECT_EQ(empty.height, 1080);
    EXPECT_FALSE(empty.supportsManualExposure());
    EXPECT_FALSE(empty.supportsWhiteBalanceTemperature());
    EXPECT_FALSE(empty.currentFormat || empty.currentStreamFormat);
    const nlohmann::json written = parsed(JsonWriter::encode(empty));
    // The 14 keys are model, lenses, the two zoom, two ISO, two shutter and two white-balance
    // bounds, width, height, captureFormats and streamFormats. The two optional formats are left
    // out because they are absent.
    EXPECT_EQ(written.size(), 14u);
    EXPECT_FALSE(written.contains("currentFormat") || written.contains("currentStreamFormat"));

    // A hello with an empty caps object still gets default capabilities, not an absent caps.
    const auto helloCaps = JsonReader::decode<CamControl>(QByteArray(R"({"t":"hello","caps":{}})")).caps;
    ASSERT_TRUE(helloCaps);
    EXPECT_EQ(helloCaps->model, "iPhone");

    // null is treated like a missing key and gives the default.
    EXPECT_EQ(JsonReader::decode<CamCapabilities>(QByteArray(R"({"lenses":null,"model":null})")).lenses,
        QList<CamLens> { CamLens::wide });
    // An empty array present in the JSON is kept as it is rather than replaced by the default
    // single lens.
    EXPECT_TRUE(JsonReader::decode<CamCapabilities>(QByteArray(R"({"lenses":[]})")).lenses.isEmpty());

    struct Case {
        const char* json;
        QString key;
    };
    // Lens names must match exactly, case included. width and height must be whole numbers within
    // range, so 1920.5 and 1e30 are refused. Errors inside nested values are named with their
    // index and field, as in "captureFormats[0].fps".
    const QList<Case> failures = {
        { R"({"lenses":["wide","fisheye"]})", "lenses[1]" },
        { R"({"lenses":["Wide"]})", "lenses[0]" },
        { R"({"lenses":"wide"})", "lenses" },
        { R"({"model":7})", "model" },
        { R"({"minZoom":"1"})", "minZoom" },
        { R"({"width":1920.5})", "width" },
        { R"({"height":1e30})", "height" },
        { R"({"captureFormats":[{"width":1,"height":2}]})", "captureFormats[0].fps" },
        { R"({"currentFormat":[]})", "currentFormat" },
    };
    for (const auto& c : failures)
        EXPECT_EQ(failingKey<CamCapabilities>(c.json), c.key) << c.json;
}

TEST(CamLinkSchema, DecodersNameTheKeyTheyRefuse)
{
    struct Case {
        const char* json;
        QString (*decode)(const char*);
        QString key;
    };
    // A missing, unknown or wrongly cased "t" is reported as "t". Errors inside hello's caps get
    // the "caps." prefix. A width of 9223372036854775808, one above the largest signed 64-bit
    // value, is refused. For CamFileMeta, destination may be left out but vertical may not.
    const QList<Case> cases = {
        { R"({"zoom":2})", failingKey<CamControl>, "t" },
        { R"({"t":"flash"})", failingKey<CamControl>, "t" },
        { R"({"t":"Ping"})", failingKey<CamControl>, "t" },
        { R"({"t":"lens","lens":"TELE"})", failingKey<CamControl>, "lens" },
        { R"({"t":"torch","on":"yes"})", failingKey<CamControl>, "on" },
        { R"({"t":"hello","caps":{"lenses":["x"]}})", failingKey<CamControl>, "caps.lenses[0]" },
        { R"({"t":"captureFormat","width":9223372036854775808})", failingKey<CamControl>, "width" },
        { R"({"stamp":"S","name":"n","size":1,"vertical":true})", failingKey<CamFileMeta>, "no failure" },
        { R"({"stamp":"S","name":"n","size":1})", failingKey<CamFileMeta>, "vertical" },
        { R"({"stamp":"S","name":"n","size":1.5,"vertical":true})", failingKey<CamFileMeta>, "size" },
        { R"({"stamp":"S","name":"n","size":1,"vertical":true,"destination":"photos"})", failingKey<CamFileMeta>,
            "destination" },
        { R"({"ok":true})", failingKey<CamFileDone>, "stamp" },
        { R"({"stamp":"S","ok":1})", failingKey<CamFileAck>, "ok" },
        { R"({"id":"P","name":"n","size":1,"kind":"video"})", failingKey<VrelPhoneFileMeta>, "sha256" },
        { R"({"id":"P","name":"n","size":1,"kind":"Video","sha256":"a"})", failingKey<VrelPhoneFileMeta>, "kind" },
        { R"({"id":"P"})", failingKey<VrelPhoneFileDone>, "ok" },
        { R"({"id":"P","state":"saved"})", failingKey<VrelPhoneFileAck>, "state" },
        { R"({"id":"D","name":"n","model":"m","kind":"iPad"})", failingKey<VrelDeviceHello>, "kind" },
        { R"({"id":"D","name":"n","kind":"ipad"})", failingKey<VrelDeviceHello>, "model" },
        { R"({"id":"D","name":"n","size":-1,"sha256":"a","typeIdentifier":3})", failingKey<VrelDeviceFileMeta>,
            "typeIdentifier" },
        { R"({"id":"D","name":"n","size":1,"typeIdentifier":"t"})", failingKey<VrelDeviceFileMeta>, "sha256" },
        { R"({"id":4,"ok":true})", failingKey<VrelDeviceFileDone>, "id" },
        { R"({"id":"D","state":"RECEIVED"})", failingKey<VrelDeviceFileAck>, "state" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.decode(c.json), c.key) << c.json;
}

TEST(CamLinkSchema, FormatLabelsAndCapabilityFlags)
{
    // U+00D7 is the multiplication sign used between width and height in labels that have no name.
    const QChar times(0x00D7);
    struct Label {
        CamCaptureFormat format;
        QString resolution;
    };
    // 1280×720, 1920×1080 and 3840×2160 get names in either orientation. Any other size, such as
    // 4096×2160, is shown as width×height in the order given.
    const QList<Label> labels = {
        { { 1280, 720, 30 }, "720p" },
        { { 720, 1280, 30 }, "720p" },
        { { 1920, 1080, 30 }, "1080p" },
        { { 1080, 1920, 30 }, "1080p" },
        { { 2160, 3840, 30 }, "4K" },
        { { 3840, 2160, 30 }, "4K" },
        { { 1920, 1440, 60 }, "1920" + QString(times) + "1440" },
        { { 1440, 1920, 60 }, "1440" + QString(times) + "1920" },
        { { 4096, 2160, 24 }, "4096" + QString(times) + "2160" },
        { { 1280, 1080, 30 }, "1280" + QString(times) + "1080" },
    };
    for (const auto& l : labels) {
        EXPECT_EQ(l.format.resolutionLabel(), l.resolution) << l.format.width << "x" << l.format.height;
        // label() is the resolution label, a middle dot with spaces around it, then the frame rate
        // followed by "p".
        EXPECT_EQ(l.format.label(), l.resolution + QString::fromUtf8(" \u00B7 ") + QString::number(l.format.fps) + "p");
    }
    EXPECT_EQ(CamCaptureFormat({ 1280, 720, 30 }).label(), QString::fromUtf8("720p \u00B7 30p"));

    struct Flags {
        double minISO, maxISO, minShutter, maxShutter, minWB, maxWB;
        bool manual, temperature;
    };
    // Row 1 has equal bounds everywhere, so both flags are off. Row 2 has equal shutter bounds, so
    // there is no manual exposure, but white balance 2000 to 2001 enables temperature. Row 3 has a
    // reversed white-balance range, so temperature is off. Row 4 has a reversed ISO range, so
    // manual exposure is off.
    const QList<Flags> flags = {
        { 50, 50, 0.001, 1, 2000, 2000, false, false },
        { 50, 800, 0.5, 0.5, 2000, 2001, false, true },
        { 50, 800, 0.001, 1, 3000, 2000, true, false },
        { 800, 50, 0.001, 1, 0, 0, false, false },
    };
    for (const auto& f : flags) {
        CamCapabilities caps;
        caps.minISO = f.minISO;
        caps.maxISO = f.maxISO;
        caps.minShutter = f.minShutter;
        caps.maxShutter = f.maxShutter;
        caps.minWBTemp = f.minWB;
        caps.maxWBTemp = f.maxWB;
        EXPECT_EQ(caps.supportsManualExposure(), f.manual) << f.minISO << " " << f.maxISO;
        EXPECT_EQ(caps.supportsWhiteBalanceTemperature(), f.temperature) << f.minWB << " " << f.maxWB;
    }

    // Formats are equal and hash by width, height and fps together.
    const QSet<CamCaptureFormat> formats { { 1920, 1080, 30 }, { 1080, 1920, 30 }, { 1920, 1080, 60 }, { 1920, 1080, 30 } };
    EXPECT_EQ(formats.size(), 3);
    EXPECT_NE(qHash(CamCaptureFormat { 1920, 1080, 30 }), qHash(CamCaptureFormat { 1080, 1920, 30 }));
}

TEST(CamLinkSchema, EnumerationsKeepTheirRawValuesInOrder)
{
    // Collects each table entry's text in table order, so the comparisons below check both the
    // wire names and their order.
    const auto texts = [](auto table) {
        QStringList result;
        for (const auto& entry : table)
            result << QString::fromLatin1(entry.text);
        return result;
    };
    EXPECT_EQ(texts(rawValueTable(CamLens {})), QStringList({ "ultraWide", "wide", "tele" }));
    EXPECT_EQ(texts(rawValueTable(CamControl::Kind {})),
        QStringList({ "hello", "zoom", "focusPoint", "focusLock", "exposureBias", "exposureManual", "exposureAuto",
            "whiteBalance", "wbAuto", "torch", "lens", "recordStart", "recordStop", "captureFormat", "streamFormat",
            "ping" }));
    EXPECT_EQ(texts(rawValueTable(CamFileDestination {})), QStringList({ "vrelTake", "downloads" }));
    EXPECT_EQ(texts(rawValueTable(VrelPhoneMediaKind {})), QStringList({ "video", "image" }));
    EXPECT_EQ(texts(rawValueTable(VrelPhoneFileAckState {})), QStringList({ "received", "savedToPhotos", "failed" }));
    EXPECT_EQ(texts(rawValueTable(VrelDeviceKind {})), QStringList({ "iphone", "ipad" }));
    EXPECT_EQ(texts(rawValueTable(VrelDeviceFileAckState {})), QStringList({ "received", "savedToPhotos", "failed" }));
    // Each table's cases are the enumeration's cases in declaration order.
    const auto table = rawValueTable(CamControl::Kind {});
    // An entry's value equals its index, so the table lists the cases in declaration order with no
    // gaps.
    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(int(table[i].value), int(i));
}

} // namespace
} // namespace kavro
