// What the service reports of its cameras: the local camera's capabilities
// and the device label from the real capture controller on the scripted
// backend, the Sony settings from the session connected to the PTP/IP camera
// simulator.

#include "camera/tests/SonyCameraServiceTestSupport.h"

#include <nlohmann/json.hpp>

namespace kavro::cameratest {
namespace {

using Format = VrelV2CameraCapabilities::Format;
using Snapshot = KavroSonySettingSnapshot;

// Checks what the camera service reports about its cameras. controlsAt builds capture controls for
// kCamera named "Desk Cam" at a chosen lens position. The table-driven test passes them to the
// static Service::localCapabilities, each case both with and without preview. The fixture tests
// instead drive a real service and use the test access class to switch its source to Sony. They
// then read capabilities, device labels and Sony setting snapshots. SonyStatusTest points the Sony
// configuration at the PTP/IP simulator before the base SetUp runs and signs in afterwards, so
// each Sony test can connect the service's session to its own simulator.
VrelV2CaptureControls controlsAt(const QString& position)
{
    VrelV2CaptureControls controls;
    controls.device = {kCamera, QStringLiteral("Desk Cam"), position, std::nullopt};
    return controls;
}

// Every case runs twice, with preview off and on. An empty lens demands no result at all;
// otherwise the result must hand back the formats and the selected ID exactly as given, with no
// entries dropped or reordered.
TEST(CameraStatusTest, CapabilitiesAreReportedOnlyWhenValidAndNeverRepaired)
{
    // Each entry is width, height and rate. The selected IDs in the cases, such as "640x480-30",
    // must match one of these entries, so "1280x720-25" matches none and is refused.
    const QList<Format> formats = {{1280, 720, 30}, {640, 480, 30}, {1920, 1080, 60}};
    const struct {
        const char* name;
        QList<Format> formats;
        QString selected;
        std::optional<VrelV2CaptureControls> controls;
        std::optional<QString> lens; // none: no capabilities
    } cases[] = {
        {"front camera", formats, QStringLiteral("640x480-30"), controlsAt(QStringLiteral("front")), QStringLiteral("front")},
        {"external camera", formats, QStringLiteral("1920x1080-60"), controlsAt(QStringLiteral("external")),
         QStringLiteral("external")},
        {"no controls yet", formats, QStringLiteral("1280x720-30"), std::nullopt, QStringLiteral("unspecified")},
        {"no formats", {}, QStringLiteral("1280x720-30"), controlsAt(QStringLiteral("front")), std::nullopt},
        {"selected format not listed", formats, QStringLiteral("1280x720-25"), controlsAt(QStringLiteral("front")),
         std::nullopt},
        {"no selected format", formats, QString(), std::nullopt, std::nullopt},
        // One bad entry is not dropped to make the rest pass.
        {"a side above 8192", formats + QList<Format>{{8200, 4320, 30}}, QStringLiteral("640x480-30"), std::nullopt,
         std::nullopt},
        {"a rate above 240", formats + QList<Format>{{640, 480, 241}}, QStringLiteral("640x480-30"), std::nullopt,
         std::nullopt},
        {"the same format twice", formats + QList<Format>{{640, 480, 30}}, QStringLiteral("640x480-30"), std::nullopt,
         std::nullopt},
        {"a lens position of no kind", formats, QStringLiteral("640x480-30"), controlsAt(QStringLiteral("side")),
         std::nullopt},
    };
    for (const auto& c : cases) {
        for (const bool preview : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (preview ? " with preview" : ""));
            // Called with the case's raw inputs. Adding {8200, 4320, 30} to the three valid
            // formats must yield nullopt, not a result holding the other three.
            const auto capabilities = Service::localCapabilities(c.formats, c.selected, c.controls, preview);
            ASSERT_EQ(capabilities.has_value(), c.lens.has_value());
            if (!capabilities)
                continue;
            EXPECT_EQ(capabilities->formats, c.formats);
            EXPECT_EQ(capabilities->selectedFormatID, c.selected);
            // With no controls the lens is expected to be "unspecified". With controls it is the
            // device position, and a position such as "side" voids the whole result.
            EXPECT_EQ(capabilities->lens, *c.lens);
            // No case offers a lens switch, with or without preview.
            EXPECT_FALSE(capabilities->canSwitchLens);
            EXPECT_EQ(capabilities->previewAvailable, preview);
        }
    }
}

// An empty subclass that only gives these tests their own suite name on the shared fixture.
class CameraStatusServiceTest : public CameraServiceTest {};

TEST_F(CameraStatusServiceTest, LocalCameraStatusFollowsTheController)
{
    // A second camera attached: still no lens switch is offered.
    kavro::testing::FakeCamera second = fake->attached.front();
    // The copy differs from the first camera only in id and name, yet capabilities must still
    // report canSwitchLens as false.
    second.device = CameraDevice{QStringLiteral("usb-Other_Cam-video-index0"), QStringLiteral("Other Cam")};
    fake->attached.append(second);
    signIn(kAccount);

    // Nothing read from the camera yet.
    EXPECT_FALSE(service->capabilities());
    EXPECT_FALSE(service->captureControls());
    // Before any refresh the label falls back to the generic "This device".
    EXPECT_EQ(service->deviceLabel(), QStringLiteral("This device"));

    runTask(service->refresh());
    // Preview and controls arrive after refresh returns, so spin until both are present before
    // reading capabilities from them.
    ASSERT_TRUE(spinUntil([&] { return service->local().previewAvailable() && service->local().controls(); }));
    const std::optional<VrelV2CameraCapabilities> capabilities = service->capabilities();
    ASSERT_TRUE(capabilities);
    EXPECT_EQ(capabilities->formats, service->local().formats());
    EXPECT_EQ(capabilities->selectedFormatID, QStringLiteral("320x240-30"));
    // The lens is taken from the controller's current device position, not fixed by the test.
    EXPECT_EQ(capabilities->lens, service->local().controls()->device.position);
    EXPECT_FALSE(capabilities->canSwitchLens);
    EXPECT_TRUE(capabilities->previewAvailable);
    EXPECT_EQ(service->captureControls(), service->local().controls());
    // After refresh the label changes from the fallback to the device name the controller reports.
    EXPECT_EQ(service->deviceLabel(), QStringLiteral("Desk Cam"));

    // The Sony camera as source: nothing of the local camera is reported.
    Access::setSource(*service, Source::sony);
    // Only the source is changed. Local capabilities and controls vanish at once, even though the
    // controller still holds them.
    EXPECT_FALSE(service->capabilities());
    EXPECT_FALSE(service->captureControls());
    // No Sony camera is selected here, so the network fallback label applies.
    EXPECT_EQ(service->deviceLabel(), QStringLiteral("Sony camera"));
}

TEST_F(CameraStatusServiceTest, SonyDeviceLabels)
{
    Access::setSource(*service, Source::sony);
    SonyDiscoveredCamera named = SonyCameraSessionTestAccess::simulatedCamera();
    // The markup in the name is expected back verbatim, so the label is neither escaped nor
    // stripped.
    named.name = QStringLiteral("ILCE-7M4 <b>studio</b>");
    const struct {
        const char* name;
        std::optional<SonyDiscoveredCamera> selected;
        bool usb;
        QString label;
    } cases[] = {
        {"selected on the network", named, false, named.name},
        {"selected and on USB", named, true, named.name},
        {"none selected, USB", std::nullopt, true, QStringLiteral("Sony USB camera")},
        {"none selected, network", std::nullopt, false, QStringLiteral("Sony camera")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The selection decides the label first. USB matters only when nothing is selected,
        // choosing between the two fallback labels.
        SonyCameraSessionTestAccess::setCameras(service->sony(), {}, c.selected);
        SonyCameraSessionTestAccess::setUSBConnection(service->sony(), c.usb);
        EXPECT_EQ(service->deviceLabel(), c.label);
    }
}

class SonyStatusTest : public CameraServiceTest {
protected:
    void SetUp() override
    {
        // Aiming runs before the base SetUp. A failed ASSERT returns from SetUp at this point, so
        // no service is set up or signed in.
        ASSERT_TRUE(aimSonyAtSimulator(camera, sonyConfiguration, sleeper));
        CameraServiceTest::SetUp();
        signIn(kAccount);
    }

    // Builds a property spec with a current value and a list of allowed values. getSet defaults to
    // 1; the tests pass 0 for a property that must then show no choices.
    static ptpsim::PropertySpec enumerated(quint16 code, QByteArray current, QList<QByteArray> values,
                                           quint8 getSet = 1)
    {
        ptpsim::PropertySpec property;
        property.code = code;
        property.dataType = 0x0004;
        property.getSet = getSet;
        property.currentValue = std::move(current);
        property.form = 2;
        property.setValues = std::move(values);
        // The readable list mirrors the settable list.
        property.getValues = property.setValues;
        return property;
    }

    // Linear search by code. It returns a pointer into the given list, so the pointer lives only
    // as long as that list, and it returns nullptr when the code is absent.
    const Snapshot* find(const QList<Snapshot>& snapshots, quint16 code) const
    {
        for (const Snapshot& snapshot : snapshots) {
            if (snapshot.code == code)
                return &snapshot;
        }
        return nullptr;
    }

    // Each test adds properties or a card to this simulator before connecting the service's
    // session to it.
    PtpIpCameraSimulator camera;
};

TEST_F(SonyStatusTest, OnlyTheNineNamedSettingsAreListedInAscendingOrder)
{
    using ptpsim::u16Value;
    // Beside the simulator's aperture, white balance, shutter speed, ISO,
    // compensation and recording state: the other named settings (exposure
    // mode only readable, though it lists values), the REC control and an
    // unnamed property.
    camera.setProperty(enumerated(0x500A, u16Value(2), {u16Value(1), u16Value(2)}));
    // Values are passed through u16Value, so each current and allowed value is the two-byte form
    // the simulator serves.
    camera.setProperty(enumerated(0x500B, u16Value(1), {u16Value(1), u16Value(4)}));
    // Passed with getSet 0, so this property must later appear with a current value but no
    // choices.
    camera.setProperty(enumerated(0x500E, u16Value(0x8050), {u16Value(0x8050), u16Value(0x8051)}, 0));
    camera.setProperty(enumerated(0xD20F, u16Value(5500), {u16Value(5500), u16Value(6500)}));
    camera.setProperty(enumerated(0xD2C8, u16Value(1), {u16Value(1), u16Value(2)}));
    camera.setProperty(enumerated(0xD2A7, u16Value(3), {u16Value(3), u16Value(4)}));
    // Connect only after every property is in place, so the session reads them all on connecting.
    connectSonySimulator(*service, camera);

    // Listed whatever the source; the session lists more than the nine.
    QList<quint16> listed;
    for (const SonyCameraSetting& setting : service->sony().cameraSettings())
        listed.append(setting.code);
    // The session itself lists codes outside the nine, including the two added above and 0xD21D.
    ASSERT_TRUE(listed.contains(0xD21D) && listed.contains(0xD2C8) && listed.contains(0xD2A7));
    const QList<Snapshot> snapshots = service->sonySettings();
    QList<quint16> codes;
    for (const Snapshot& snapshot : snapshots)
        codes.append(snapshot.code);
    // sonySettings keeps only the nine named codes, in ascending order, and drops the other listed
    // codes.
    EXPECT_EQ(codes, (QList<quint16>{0x5005, 0x5007, 0x500A, 0x500B, 0x500E, 0x5010, 0xD20D, 0xD20F, 0xD21E}));

    const Snapshot* aperture = find(snapshots, 0x5007);
    ASSERT_TRUE(aperture);
    EXPECT_EQ(aperture->label, QStringLiteral("Aperture"));
    // The current value is shown as text. Each choice pairs a title with the raw bytes to send,
    // e.g. "f/4" with u16Value(400).
    EXPECT_EQ(aperture->current, QStringLiteral("f/2.8"));
    ASSERT_EQ(aperture->choices.size(), 3);
    EXPECT_EQ(aperture->choices[1].title, QStringLiteral("f/4"));
    EXPECT_EQ(aperture->choices[1].value, u16Value(400));

    // Not settable now: no choices, the value still shown.
    for (const quint16 code : {quint16(0x500E), quint16(0xD20D)}) {
        SCOPED_TRACE(code);
        const Snapshot* fixed = find(snapshots, code);
        ASSERT_TRUE(fixed);
        EXPECT_TRUE(fixed->choices.isEmpty());
        EXPECT_FALSE(fixed->current.isEmpty());
    }
    EXPECT_EQ(find(snapshots, 0xD20D)->label, QStringLiteral("Shutter speed"));

    // The Sony source reports no local capabilities but still the settings.
    Access::setSource(*service, Source::sony);
    EXPECT_FALSE(service->capabilities());
    EXPECT_FALSE(service->captureControls());
    // Switching the source leaves the settings list identical to the one read before the switch.
    EXPECT_EQ(service->sonySettings(), snapshots);
    EXPECT_EQ(service->deviceLabel(), SonyCameraSessionTestAccess::simulatedCamera().name);

    // A choice's bytes travel as Base64 and come back equal.
    const QByteArray json = JsonWriter::encode(*aperture);
    const nlohmann::json document = nlohmann::json::parse(json.toStdString());
    // The raw choice bytes appear in the JSON as their Base64 string.
    EXPECT_EQ(document["choices"][1]["value"], u16Value(400).toBase64().toStdString());
    // Decoding the JSON must rebuild a snapshot equal to the original, choice bytes included.
    EXPECT_EQ(JsonReader::decode<Snapshot>(json), *aperture);

    // Disconnected: nothing to report.
    runTask(service->sony().disconnect(), std::chrono::seconds(20));
    // Once the session disconnects, the settings list is empty.
    EXPECT_TRUE(service->sonySettings().isEmpty());
}

} // namespace
} // namespace kavro::cameratest
