/*
 * Tests for the capture controls snapshot and the commands that change it. The validControls()
 * snapshot is changed one field at a time to map what isValid accepts, and Range.contains is
 * checked at its edges. Command validity is tested on its own; then accepts() checks a command
 * against a snapshot, which needs both to be valid and the snapshot to offer the mode or range
 * that the command uses. The remaining tests pin the JSON form of each setting case, the one-key
 * rule for decoding a setting, how optional snapshot fields are encoded, and equality.
 */
#include "ProtocolFixtures.h"

#include "protocol/VrelV2CaptureControlCommand.h"
#include "protocol/VrelV2CaptureControls.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace kavro;
using namespace kavro::testing;

namespace {

using Controls = VrelV2CaptureControls;
using Command = VrelV2CaptureControlCommand;
using Setting = Command::Setting;

// NaN and infinity feed the cases that require finite numbers.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Builds a listed device from an id, with a name derived from it, the text external and an absent
// last optional field; it is used to pad the device list and to make a device whose id clashes.
Controls::Device device(const QString& id)
{
    return { id, QStringLiteral("Camera ") + id, QStringLiteral("external"), std::nullopt };
}

} // namespace

TEST(CaptureControls, SnapshotValidity)
{
    struct Case {
        const char* name;
        std::function<void(Controls&)> change;
        bool valid;
    };
    // Device rules traced here: id at most 512 UTF-8 bytes; name non-empty and within a byte
    // limit, since 200 three-byte characters make 600 bytes and fail; position and lens kind drawn
    // from fixed case-sensitive sets; and the list must be non-empty, hold at most 32 devices with
    // unique ids, contain only valid entries and include the current device with identical fields.
    const QList<Case> cases {
        { "as built", [](Controls&) {}, true },
        { "device id of 512 bytes",
            [](Controls& c) {
                c.device.id = utf8Text(512);
                // The list entry is updated together with the device, so the case tests only the
                // id length and not a mismatch between the device and the list.
                c.availableDevices[0] = c.device;
            },
            true },
        { "device id of 513 bytes",
            [](Controls& c) {
                c.device.id = utf8Text(513);
                c.availableDevices[0] = c.device;
            },
            false },
        { "device name of 200 three-byte characters",
            [](Controls& c) {
                c.device.name = QString(200, QChar(0x20AC));
                c.availableDevices[0] = c.device;
            },
            false },
        { "empty device name",
            [](Controls& c) {
                c.device.name.clear();
                c.availableDevices[0] = c.device;
            },
            false },
        { "position Front",
            [](Controls& c) {
                c.device.position = QStringLiteral("Front");
                c.availableDevices[0] = c.device;
            },
            false },
        { "lens kind ultraWide",
            [](Controls& c) {
                c.device.lensKind = QStringLiteral("ultraWide");
                c.availableDevices[0] = c.device;
            },
            true },
        { "lens kind macro",
            [](Controls& c) {
                c.device.lensKind = QStringLiteral("macro");
                c.availableDevices[0] = c.device;
            },
            false },
        { "empty device list", [](Controls& c) { c.availableDevices.clear(); }, false },
        { "listed device differs in name", [](Controls& c) { c.availableDevices[0].name = QStringLiteral("Other"); }, false },
        { "listed device lacks lens kind", [](Controls& c) { c.availableDevices[0].lensKind.reset(); }, false },
        { "an invalid listed device", [](Controls& c) { c.availableDevices[1].position = QStringLiteral("side"); }, false },
        { "two listed devices share an id",
            [](Controls& c) {
                // Same id as the current device but different other fields, so the list has an id
                // clash.
                Controls::Device twin = device(c.device.id);
                c.availableDevices.append(twin);
            },
            false },
        { "32 listed devices",
            [](Controls& c) {
                // Grows the list to exactly 32 or 33 devices with numbered ids. These padding
                // devices have no lens kind yet 32 of them pass, so the failure when
                // availableDevices[0] loses its lens kind comes from that entry no longer matching
                // the current device.
                while (c.availableDevices.size() < 32)
                    c.availableDevices.append(device(QString::number(c.availableDevices.size())));
            },
            true },
        { "33 listed devices",
            [](Controls& c) {
                while (c.availableDevices.size() < 33)
                    c.availableDevices.append(device(QString::number(c.availableDevices.size())));
            },
            false },
        { "repeated exposure modes", [](Controls& c) { c.exposureModes = { "auto", "auto" }; }, true },
        { "five exposure modes", [](Controls& c) { c.exposureModes = { "auto", "auto", "locked", "custom", "continuous" }; },
            false },
        { "current exposure mode not offered",
            [](Controls& c) {
                // The current exposure mode need not appear in the offered list; offered modes may
                // repeat but five fail, and focus modes allow no custom and four of them fail.
                c.exposureModes = { "auto" };
                c.exposureMode = QStringLiteral("custom");
            },
            true },
        { "unknown exposure mode", [](Controls& c) { c.exposureMode = QStringLiteral("manual"); }, false },
        { "custom focus mode", [](Controls& c) { c.focusModes = { "custom" }; }, false },
        { "four focus modes", [](Controls& c) { c.focusModes = { "auto", "auto", "auto", "auto" }; }, false },
        { "custom white balance mode", [](Controls& c) { c.whiteBalanceMode = QStringLiteral("custom"); }, false },
        { "NaN tint", [](Controls& c) { c.tint = kNaN; }, false },
        { "infinite zoom", [](Controls& c) { c.zoom = kInfinity; }, false },
        { "measured at NaN", [](Controls& c) { c.measuredAt = Date::fromTimeIntervalSinceReferenceDate(kNaN); }, false },
        { "zoom outside its range", [](Controls& c) { c.zoom = 50; }, true },
        { "range with equal bounds", [](Controls& c) { c.zoomRange = Controls::Range { 2, 2 }; }, true },
        { "range with minimum above maximum", [](Controls& c) { c.biasRange = Controls::Range { 1, -1 }; }, false },
        { "range with infinite bound", [](Controls& c) { c.isoRange = Controls::Range { 0, kInfinity }; }, false },
        { "no ranges",
            [](Controls& c) {
                // Ranges are each optional. The nearby cases show that a current value may lie
                // outside its range (zoom 50), that bounds may be equal but not inverted or
                // infinite, that values must be finite and measuredAt not NaN, and that aperture
                // must be above 0 and at most 128.
                c.isoRange.reset();
                c.durationRange.reset();
                c.biasRange.reset();
                c.zoomRange.reset();
            },
            true },
        { "aperture 128", [](Controls& c) { c.lensAperture = 128; }, true },
        { "aperture 128.5", [](Controls& c) { c.lensAperture = 128.5; }, false },
        { "aperture 0", [](Controls& c) { c.lensAperture = 0; }, false },
        { "aperture negative", [](Controls& c) { c.lensAperture = -1.8; }, false },
    };
    // A fresh snapshot for each case, as in the other table tests.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Controls controls = validControls();
        c.change(controls);
        EXPECT_EQ(controls.isValid(), c.valid);
    }
}

TEST(CaptureControls, RangeContains)
{
    // Both ends are inclusive and nothing beyond them is, down to 2.0000001; NaN is never
    // contained.
    const Controls::Range range { 1, 2 };
    EXPECT_TRUE(range.contains(1));
    EXPECT_TRUE(range.contains(2));
    EXPECT_FALSE(range.contains(2.0000001));
    EXPECT_FALSE(range.contains(kNaN));
    EXPECT_TRUE((Controls::Range { 3, 3 }).contains(3));
    EXPECT_FALSE((Controls::Range { 3, 3 }).contains(3.0000001));
    // An inverted range contains nothing, and neither does one with an infinite bound, not even 0.
    EXPECT_FALSE((Controls::Range { 4, 3 }).contains(3.5));
    EXPECT_FALSE((Controls::Range { -kInfinity, kInfinity }).contains(0));
}

TEST(CaptureControls, CommandValidity)
{
    struct Case {
        const char* name;
        Command command;
        bool valid;
    };
    const QString id = QStringLiteral("com.camera.back");
    // Commands on their own: device id and selectDevice target of 1 to 512 bytes, case-sensitive
    // mode names, iso 0 failing, finite duration and bias, lens position from 0 to 1, temperature
    // 0 failing, tint -150 allowed, and zoom at least 1. Exposure mode allows custom while focus
    // mode does not.
    const QList<Case> cases {
        { "empty device id", { QString(), Setting::zoom(2) }, false },
        { "device id of 512 bytes", { utf8Text(512), Setting::zoom(2) }, true },
        { "device id of 513 bytes", { utf8Text(513), Setting::zoom(2) }, false },
        { "select empty device", { id, Setting::selectDevice(QString()) }, false },
        { "select device of 513 bytes", { id, Setting::selectDevice(utf8Text(513)) }, false },
        { "exposure mode custom", { id, Setting::exposureMode(QStringLiteral("custom")) }, true },
        { "exposure mode Auto", { id, Setting::exposureMode(QStringLiteral("Auto")) }, false },
        { "exposure", { id, Setting::exposure(100, 0.01) }, true },
        { "exposure with zero iso", { id, Setting::exposure(0, 0.01) }, false },
        { "exposure with NaN duration", { id, Setting::exposure(100, kNaN) }, false },
        { "negative bias", { id, Setting::exposureBias(-3) }, true },
        { "infinite bias", { id, Setting::exposureBias(-kInfinity) }, false },
        { "focus mode custom", { id, Setting::focusMode(QStringLiteral("custom")) }, false },
        { "lens position 0", { id, Setting::lensPosition(0) }, true },
        { "lens position 1", { id, Setting::lensPosition(1) }, true },
        { "lens position 1.01", { id, Setting::lensPosition(1.01) }, false },
        { "white balance mode locked", { id, Setting::whiteBalanceMode(QStringLiteral("locked")) }, true },
        { "white balance with temperature 0", { id, Setting::whiteBalance(0, 0) }, false },
        { "white balance with tint -150", { id, Setting::whiteBalance(5000, -150) }, true },
        { "zoom 1", { id, Setting::zoom(1) }, true },
        { "zoom 0.99", { id, Setting::zoom(0.99) }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.command.isValid(), c.valid);
    }
}

// Custom exposure is accepted while the current mode is auto, provided custom is offered and both
// the iso and duration ranges exist and contain the values; a bias at the very end of its range
// passes. Lens position needs support plus locked among the focus modes, and custom white balance
// needs support plus locked among the white balance modes.
TEST(CaptureControls, Accepts)
{
    const QString id = QStringLiteral("com.camera.back");
    struct Case {
        const char* name;
        std::function<void(Controls&)> change;
        Command command;
        bool accepted;
    };
    // selectDevice must name a listed target while deviceID stays the current device; a command
    // that names the front camera as deviceID is refused even though that camera is listed.
    const QList<Case> cases {
        { "select the front camera", [](Controls&) {}, { id, Setting::selectDevice("com.camera.front") }, true },
        { "select the device in use", [](Controls&) {}, { id, Setting::selectDevice(id) }, true },
        { "select an unlisted device", [](Controls&) {}, { id, Setting::selectDevice("com.camera.tele") }, false },
        { "select naming the target as deviceID", [](Controls&) {},
            { QStringLiteral("com.camera.front"), Setting::selectDevice("com.camera.front") }, false },
        { "exposure mode offered", [](Controls&) {}, { id, Setting::exposureMode("locked") }, true },
        { "exposure mode not offered", [](Controls& c) { c.exposureModes = { "auto" }; },
            { id, Setting::exposureMode("locked") }, false },
        { "custom exposure while in auto",
            [](Controls& c) { c.exposureMode = QStringLiteral("auto"); },
            { id, Setting::exposure(400, 0.01) }, true },
        { "custom exposure without custom mode", [](Controls& c) { c.exposureModes = { "auto", "locked" }; },
            { id, Setting::exposure(400, 0.01) }, false },
        { "custom exposure without iso range", [](Controls& c) { c.isoRange.reset(); },
            { id, Setting::exposure(400, 0.01) }, false },
        { "custom exposure without duration range", [](Controls& c) { c.durationRange.reset(); },
            { id, Setting::exposure(400, 0.01) }, false },
        { "custom exposure outside the iso range", [](Controls&) {}, { id, Setting::exposure(6400, 0.01) }, false },
        { "bias at the range's end", [](Controls&) {}, { id, Setting::exposureBias(8) }, true },
        { "bias without range", [](Controls& c) { c.biasRange.reset(); }, { id, Setting::exposureBias(0) }, false },
        { "focus mode auto not offered", [](Controls&) {}, { id, Setting::focusMode("auto") }, false },
        { "lens position while focus is continuous", [](Controls&) {}, { id, Setting::lensPosition(0.2) }, true },
        { "lens position unsupported", [](Controls& c) { c.lensPositionSupported = false; },
            { id, Setting::lensPosition(0.2) }, false },
        { "lens position without locked focus", [](Controls& c) { c.focusModes = { "continuous" }; },
            { id, Setting::lensPosition(0.2) }, false },
        { "white balance mode offered", [](Controls&) {}, { id, Setting::whiteBalanceMode("continuous") }, true },
        { "custom white balance", [](Controls&) {}, { id, Setting::whiteBalance(3200, -150) }, true },
        { "custom white balance unsupported", [](Controls& c) { c.customWhiteBalanceSupported = false; },
            { id, Setting::whiteBalance(3200, 0) }, false },
        { "custom white balance without locked mode", [](Controls& c) { c.whiteBalanceModes = { "auto" }; },
            { id, Setting::whiteBalance(3200, 0) }, false },
        { "zoom in range", [](Controls&) {}, { id, Setting::zoom(10) }, true },
        { "zoom beyond range", [](Controls&) {}, { id, Setting::zoom(10.5) }, false },
        { "zoom without range", [](Controls& c) { c.zoomRange.reset(); }, { id, Setting::zoom(1) }, false },
        { "invalid snapshot", [](Controls& c) { c.availableDevices.clear(); }, { id, Setting::zoom(2) }, false },
        { "invalid command", [](Controls& c) { c.zoomRange = Controls::Range { 0.5, 2 }; }, { id, Setting::zoom(0.75) },
            false },
    };
    // The last two cases show that accepts also needs a valid snapshot and a valid command: zoom
    // 0.75 lies inside the range 0.5 to 2 but fails because a zoom below 1 is invalid.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Controls controls = validControls();
        c.change(controls);
        EXPECT_EQ(controls.accepts(c.command), c.accepted);
    }
}

TEST(CaptureControls, SettingJSONForms)
{
    struct Case {
        Setting setting;
        QByteArray json;
    };
    // Each case is a one-key object named after the setting case; single-value cases put the value
    // under _0, exposure and whiteBalance use named fields, and a slash is written escaped; the
    // loop checks both encoding and decoding.
    const QList<Case> cases {
        { Setting::selectDevice("a/b"), R"({"selectDevice":{"_0":"a\/b"}})" },
        { Setting::exposureMode("custom"), R"({"exposureMode":{"_0":"custom"}})" },
        { Setting::exposure(400, 0.005), R"({"exposure":{"iso":400,"duration":0.005}})" },
        { Setting::exposureBias(-1.5), R"({"exposureBias":{"_0":-1.5}})" },
        { Setting::focusMode("locked"), R"({"focusMode":{"_0":"locked"}})" },
        { Setting::lensPosition(0.75), R"({"lensPosition":{"_0":0.75}})" },
        { Setting::whiteBalanceMode("auto"), R"({"whiteBalanceMode":{"_0":"auto"}})" },
        { Setting::whiteBalance(5600, -12.5), R"({"whiteBalance":{"temperature":5600,"tint":-12.5}})" },
        { Setting::zoom(2), R"({"zoom":{"_0":2}})" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json.constData());
        EXPECT_EQ(JsonWriter::encode(c.setting), c.json);
        EXPECT_EQ(JsonReader::decode<Setting>(c.json), c.setting);
    }
}

TEST(CaptureControls, SettingDecoding)
{
    // Unknown keys inside the payload, and unknown case names beside a known one, are ignored.
    EXPECT_EQ(JsonReader::decode<Setting>(R"({"zoom":{"_0":2,"extra":true},"brightness":{"_0":1}})"), Setting::zoom(2));
    EXPECT_EQ(JsonReader::decode<Setting>(R"({"zoom":{"_0":2}})").kind(), Setting::Case::zoom);

    // Counting only known case keys, zero (an empty object or just brightness) or two (even when
    // one is null) fail with the one-key message.
    for (const char* json : { "{}", R"({"zoom":{"_0":2},"focusMode":{"_0":"auto"}})",
             R"({"zoom":{"_0":2},"focusMode":null})", R"({"brightness":{"_0":1}})" }) {
        SCOPED_TRACE(json);
        try {
            JsonReader::decode<Setting>(json);
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_TRUE(error.message().contains(QStringLiteral("Invalid number of keys found, expected one.")));
        }
    }
    // With exactly one key present, a bad payload still throws: a missing field, null, a bare
    // number, a string for a number, a number for a string, or an empty object.
    for (const char* json : { R"({"exposure":{"iso":2}})", R"({"zoom":null})", R"({"zoom":2})", R"({"zoom":{"_0":"2"}})",
             R"({"focusMode":{"_0":3}})", R"({"selectDevice":{}})", R"({"whiteBalance":{"temperature":1}})" }) {
        SCOPED_TRACE(json);
        EXPECT_THROW(JsonReader::decode<Setting>(json), DecodingError);
    }
}

TEST(CaptureControls, SnapshotJSON)
{
    Controls controls = validControls();
    controls.isoRange.reset();
    const QByteArray json = JsonWriter::encode(controls);
    // Absent optionals are left out of the encoding rather than written as null.
    EXPECT_FALSE(json.contains("\"isoRange\""));
    EXPECT_FALSE(json.contains("\"lensAperture\""));
    EXPECT_EQ(JsonReader::decode<Controls>(json), controls);

    controls.lensAperture = 1.8;
    const QByteArray withAperture = JsonWriter::encode(controls);
    // lensAperture is written last, after measuredAt, which the snapshot holds as 789000000.25.
    EXPECT_TRUE(withAperture.endsWith(R"("measuredAt":789000000.25,"lensAperture":1.8})"));
    EXPECT_EQ(JsonReader::decode<Controls>(withAperture), controls);

    // A missing required key fails; a null optional reads as absent.
    QByteArray missing = json;
    // The encoded text is edited directly, so only the one key differs from a valid encoding.
    missing.replace(R"("zoom":1,)", "");
    EXPECT_THROW(JsonReader::decode<Controls>(missing), DecodingError);
    QByteArray nullRange = json;
    nullRange.replace(R"("iso":100)", R"("isoRange":null,"iso":100)");
    Controls withoutIso = validControls();
    withoutIso.isoRange.reset();
    EXPECT_EQ(JsonReader::decode<Controls>(nullRange), withoutIso);
}

TEST(CaptureControls, Equality)
{
    EXPECT_EQ(Setting::zoom(2), Setting::zoom(2));
    EXPECT_NE(Setting::zoom(2), Setting::exposureBias(2));
    // Setting equality compares numbers numerically: NaN never equals itself and -0 equals 0,
    // while a zoom and a bias of 2 differ by case.
    EXPECT_NE(Setting::zoom(kNaN), Setting::zoom(kNaN));
    EXPECT_EQ(Setting::exposureBias(0.0), Setting::exposureBias(-0.0));
    Controls a = validControls();
    Controls b = a;
    // Snapshot equality reaches nested optionals such as the device's lens kind.
    b.device.lensKind.reset();
    EXPECT_NE(a, b);
}
