/*
 * Table-driven checks of three helpers: the automatic-mode commands built from capture controls,
 * the exposure bias range and the title and detail shown for a camera lens. Each case starts from
 * the `validControls` fixture, applies one change and compares the whole result, so both order and
 * absence matter. The cases with invalid controls or device ids show that a fixture that fails
 * validation yields nothing at all, not a partial answer.
 */
#include "coordination/KavroCameraLabels.h"

#include "protocol/tests/ProtocolFixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace kavro {
namespace {

// An infinite value makes otherwise valid controls invalid, and such controls produce neither
// commands nor a bias range.
constexpr double kInf = std::numeric_limits<double>::infinity();
using Setting = VrelV2CaptureControlCommand::Setting;

TEST(CameraLabelsTest, AutomaticModeCommandsPreferContinuousAndKeepOnlyAcceptedOnes)
{
    // Read before any case changes the fixture: every expected command is addressed to the
    // fixture's current device, and the cases that clear the id expect no commands, so the stale
    // value is never compared.
    const QString device = testing::validControls().device.id;
    struct Case {
        const char* name;
        std::function<void(VrelV2CaptureControls&)> change;
        QList<Setting> settings;
    };
    // With no change the fixture offers "continuous" for all three settings, so the first case
    // expects continuous everywhere. A setting with no automatic mode (only "locked" and "custom")
    // is left out rather than sent as locked; "auto" is used only when "continuous" is missing.
    const Case cases[] = {
        { "continuous where offered, else auto", {},
          { Setting::exposureMode("continuous"), Setting::focusMode("continuous"),
            Setting::whiteBalanceMode("continuous") } },
        { "auto only for white balance",
          [](VrelV2CaptureControls& c) { c.whiteBalanceModes = { "locked", "auto" }; c.whiteBalanceMode = "auto"; },
          { Setting::exposureMode("continuous"), Setting::focusMode("continuous"),
            Setting::whiteBalanceMode("auto") } },
        { "locked and custom exposure only",
          [](VrelV2CaptureControls& c) { c.exposureModes = { "locked", "custom" }; c.exposureMode = "locked"; },
          { Setting::focusMode("continuous"), Setting::whiteBalanceMode("continuous") } },
        { "nothing automatic",
          [](VrelV2CaptureControls& c) {
              c.exposureModes = { "locked" };
              c.exposureMode = "locked";
              c.focusModes = { "locked" };
              c.focusMode = "locked";
              c.whiteBalanceModes = { "locked" };
              c.whiteBalanceMode = "locked";
          },
          {} },
        { "invalid controls", [](VrelV2CaptureControls& c) { c.iso = kInf; }, {} },
        { "invalid device id", [](VrelV2CaptureControls& c) { c.device.id = QString(); c.availableDevices[0].id = QString(); }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrelV2CaptureControls controls = testing::validControls();
        // The first case has an empty change and runs on the fixture as it is.
        if (c.change)
            c.change(controls);
        QList<VrelV2CaptureControlCommand> expected;
        // Expected commands are built in the order of the case's list, which pins the output
        // order: exposure, then focus, then white balance.
        for (const Setting& setting : c.settings)
            expected.append({ device, setting });
        EXPECT_EQ(automaticModeCommands(controls), expected);
    }
}

// A range is returned only when "auto" or "continuous" is among the offered exposure modes and
// both ends are finite with the lower end below the upper: 0...0 is empty and 2...-2 is reversed,
// so both give none.
TEST(CameraLabelsTest, BiasRangeNeedsAnAutomaticExposureModeAndAFiniteNonEmptyRange)
{
    using Range = VrelV2CaptureControls::Range;
    struct Case {
        const char* name;
        QStringList modes;
        std::optional<Range> range;
        std::optional<std::pair<double, double>> expected;
    };
    const Case cases[] = {
        { "auto, -2...2", { "locked", "auto" }, Range { -2, 2 }, std::pair { -2.0, 2.0 } },
        { "continuous, -8...8", { "continuous" }, Range { -8, 8 }, std::pair { -8.0, 8.0 } },
        { "0...0", { "auto" }, Range { 0, 0 }, std::nullopt },
        { "reversed", { "auto" }, Range { 2, -2 }, std::nullopt },
        { "infinite end", { "auto" }, Range { -2, kInf }, std::nullopt },
        { "no range", { "auto" }, std::nullopt, std::nullopt },
        { "locked and custom only", { "locked", "custom" }, Range { -2, 2 }, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrelV2CaptureControls controls = testing::validControls();
        controls.exposureModes = c.modes;
        // Every case sets the current mode to locked, yet the auto cases still return a range, so
        // only the offered modes are consulted.
        controls.exposureMode = QStringLiteral("locked"); // the current mode does not matter
        controls.biasRange = c.range;
        EXPECT_EQ(exposureBiasRange(controls), c.expected);
    }
}

// The front position wins over any lens kind. Otherwise wide (on the back), ultraWide (on the
// back) and telephoto get fixed titles. Any other combination takes the device's second field
// verbatim, markup included, as its title, with a detail chosen by position. Matching is
// case-sensitive: "Wide" and "Front" fall through to the fallbacks.
TEST(CameraLabelsTest, LensLabelsByPositionThenLensKind)
{
    struct Case {
        const char* position;
        std::optional<QString> lensKind;
        const char* title;
        const char* detail;
    };
    const Case cases[] = {
        { "front", QStringLiteral("ultraWide"), "Selfie", "Front camera" },
        { "front", std::nullopt, "Selfie", "Front camera" },
        { "back", QStringLiteral("wide"), "Main", "Everyday view" },
        { "back", QStringLiteral("ultraWide"), "Ultra Wide", "More in frame" },
        { "unspecified", QStringLiteral("telephoto"), "Telephoto", "Closer view" },
        { "unspecified", QStringLiteral("external"), "Desk <b>Cam</b>", "Connected camera" },
        { "back", std::nullopt, "Desk <b>Cam</b>", "Rear camera" },
        { "back", QStringLiteral("Wide"), "Desk <b>Cam</b>", "Rear camera" },
        { "Front", std::nullopt, "Desk <b>Cam</b>", "Camera" },
        { "unspecified", std::nullopt, "Desk <b>Cam</b>", "Camera" },
        { "", QString(), "Desk <b>Cam</b>", "Camera" },
    };
    for (const Case& c : cases) {
        // An absent lens kind is traced as "-", so it can be told apart from the empty lens kind
        // of the last case.
        SCOPED_TRACE(::testing::Message() << c.position << " " << c.lensKind.value_or(QStringLiteral("-")).toStdString());
        // The second field is the one the fallback titles echo; it holds markup so the test shows
        // it is passed through unchanged.
        const VrelV2CaptureControls::Device device { QStringLiteral("cam"), QStringLiteral("Desk <b>Cam</b>"),
                                                     QLatin1String(c.position), c.lensKind };
        EXPECT_EQ(cameraLensLabel(device), std::make_pair(QString::fromUtf8(c.title), QString::fromUtf8(c.detail)));
    }
}

} // namespace
} // namespace kavro
