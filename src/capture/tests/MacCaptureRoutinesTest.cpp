// The camera routines the capture driver runs on its queue: the format list,
// the active format's identity, the description and the preference for
// automatic modes.
#include "capture/MacCaptureRoutines.h"
#include "testing/FakeCameraBackend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavro {
namespace {

using testing::FakeCamera;
using testing::FakeCameraBackend;

// Flattens formats to their id strings in their original order, so whole lists compare as one
// QStringList and a failure shows every id.
QStringList ids(const QList<VrelV2CameraCapabilities::Format>& formats)
{
    QStringList result;
    for (const auto& format : formats)
        result.append(format.id());
    return result;
}

TEST(MacCaptureRoutines, FormatListPutsTheActiveEntryFirstThenTheCandidateRatesSmallestFirst)
{
    FakeCameraBackend backend;
    FakeCamera camera;
    camera.device = CameraDevice{QStringLiteral("usb-Acme_Cam-video-index0"), QStringLiteral("Acme Cam")};
    camera.formats = {
        {QSize(1920, 1080), 1, 30},
        {QSize(1280, 720), 1, 30},
        {QSize(1280, 720), 1, 30},   // the same size in another pixel layout counts once
        {QSize(640, 480), 1, 15},    // no candidate rate: contributes nothing
    };
    // The active rate of 15 is none of the candidate rates, yet the first expectation still lists
    // it first.
    camera.initialFormat = CameraActiveFormat{QSize(1920, 1080), 15};
    backend.attached = {camera};
    // The camera is opened first so that formatList(backend) and setActiveFormat act on it.
    backend.openCamera(camera.device.id);

    // The active entry leads; the rest ascend by width, height, then rate, with the duplicated
    // 1280x720 producing each rate once and the 1..15 entry adding nothing.
    EXPECT_EQ(ids(MacCaptureRoutines::formatList(backend)),
              (QStringList{"1920x1080-15", "1280x720-24", "1280x720-25", "1280x720-30", "1920x1080-24",
                           "1920x1080-25", "1920x1080-30"}));

    // An active entry that is also offered is listed once, first.
    backend.setActiveFormat(QSize(1280, 720), 25);
    // Once the active entry matches an offered one, that offered copy drops out of the rest,
    // leaving six entries instead of seven.
    EXPECT_EQ(ids(MacCaptureRoutines::formatList(backend)),
              (QStringList{"1280x720-25", "1280x720-24", "1280x720-30", "1920x1080-24", "1920x1080-25",
                           "1920x1080-30"}));
}

// This overload takes the offered formats and the active format directly, with no backend.
TEST(MacCaptureRoutines, FormatListKeepsTheActiveEntryAndTheThirtyOneSmallestOthers)
{
    // Eight sizes at all five candidate rates: 40 entries besides the active one.
    QList<CameraFormat> formats;
    // Sizes are appended from largest (1280x720) to smallest (160x90), so the ascending result
    // proves that the list is sorted rather than kept in input order.
    for (int i = 8; i >= 1; --i)
        formats.append(CameraFormat{QSize(160 * i, 90 * i), 1, 60});
    // 4096x2160 is not offered, yet it still heads the list.
    const CameraActiveFormat active{QSize(4096, 2160), 30};

    const auto list = MacCaptureRoutines::formatList(formats, active);
    // One active entry plus the 31 smallest of the 40 others.
    ASSERT_EQ(list.size(), 32);
    EXPECT_EQ(list.first().id(), QStringLiteral("4096x2160-30"));
    // The others ascend by width, height, rate: six whole sizes and one rate of the seventh.
    EXPECT_EQ(list.at(1).id(), QStringLiteral("160x90-24"));
    EXPECT_EQ(list.at(5).id(), QStringLiteral("160x90-60"));
    // Widths 160 through 960 fill 30 places at five rates each; the 31st place is the smallest
    // rate of the seventh size, 1120x630.
    EXPECT_EQ(list.at(31).id(), QStringLiteral("1120x630-24"));
    // Starting at 2 skips the active entry; the strict comparison also proves that no entry
    // repeats.
    for (int i = 2; i < list.size(); ++i) {
        const auto& a = list.at(i - 1);
        const auto& b = list.at(i);
        EXPECT_TRUE(std::tie(a.width, a.height, a.fps) < std::tie(b.width, b.height, b.fps)) << i;
    }

    // Exactly 31 others stay whole; 32 others are cut to 31 as well.
    QList<CameraFormat> few;
    for (int i = 1; i <= 6; ++i)
        few.append(CameraFormat{QSize(16 * i, 16 * i), 24, 60});
    few.append(CameraFormat{QSize(200, 200), 24, 24});
    // Each of the six sizes gives all five candidate rates (30 entries) and 200x200 gives only 24,
    // so there are exactly 31 others and nothing is cut.
    EXPECT_EQ(MacCaptureRoutines::formatList(few, active).size(), 32);
    few.append(CameraFormat{QSize(300, 300), 24, 24});
    // A 32nd other, 300x300-24, is the largest, so it is the one dropped.
    EXPECT_EQ(MacCaptureRoutines::formatList(few, active).size(), 32);
}

TEST(MacCaptureRoutines, ActiveRateIsRoundedHalvesAwayFromZeroWithinOneTo240)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double rate;
        int fps;
    };
    // Zero, negative, NaN and infinite rates fall back to 30; 1000 and 240.4 clamp to 240; 0.25
    // and 1.4 give 1. Halves round away from zero, so 24.5 gives 25 and 23.5 gives 24, where
    // half-to-even rounding would give 24 for both.
    const Case cases[] = {
        {0, 30}, {-5, 30}, {nan, 30}, {inf, 30},   // no usable rate
        {1000, 240}, {240.4, 240}, {0.25, 1}, {1.4, 1},
        {29.97, 30}, {24.5, 25}, {23.5, 24}, {14.49, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const auto format = MacCaptureRoutines::activeFormat(CameraActiveFormat{QSize(1920, 1080), c.rate});
        EXPECT_EQ(format.fps, c.fps);
        // The id joins the size with the rounded rate, never the raw one.
        EXPECT_EQ(format.id(), QStringLiteral("1920x1080-%1").arg(c.fps));
    }
}

TEST(MacCaptureRoutines, DescriptionAndAutomaticModesFollowTheScriptedCamera)
{
    struct Case {
        const char* name;
        CameraPosition position;
        QString expectedPosition;
        QList<CameraControlMode> exposure;
        QList<CameraControlMode> focus;
        CameraControlMode initial;
        CameraControlMode exposureAfter;
        CameraControlMode focusAfter;
    };
    using M = CameraControlMode;
    // Each case lists the exposure and focus modes the camera offers, its starting mode, and the
    // modes expected once automatic modes are preferred.
    const Case cases[] = {
        {"automatic everywhere", CameraPosition::unspecified, "unspecified", {M::locked, M::continuous},
         {M::locked, M::continuous}, M::locked, M::continuous, M::continuous},
        {"manual focus only", CameraPosition::front, "front", {M::locked, M::continuous}, {M::locked}, M::locked,
         M::continuous, M::locked},
        {"nothing offered", CameraPosition::back, "back", {}, {}, M::other, M::other, M::other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCameraBackend backend;
        FakeCamera camera;
        camera.device = CameraDevice{QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0-video-index0"),
                                     QStringLiteral("Integrated Camera"), c.position};
        camera.formats = {{QSize(640, 480), 5, 30}};
        camera.exposureModes = c.exposure;
        camera.focusModes = c.focus;
        camera.initialMode = c.initial;
        backend.attached = {camera};
        backend.openCamera(camera.device.id);

        const auto described = MacCaptureRoutines::describe(camera.device);
        EXPECT_EQ(described.id, camera.device.id);
        EXPECT_EQ(described.name, camera.device.name);
        EXPECT_EQ(described.position, c.expectedPosition);
        // describe leaves lensKind empty for every position tested.
        EXPECT_FALSE(described.lensKind.has_value());
        EXPECT_TRUE(described.isValid());

        // Counting from a baseline attributes only the setMode calls made by preferAutomaticModes.
        const int setsBefore = backend.calls(FakeCameraBackend::Step::setMode);
        MacCaptureRoutines::preferAutomaticModes(backend);
        EXPECT_EQ(backend.mode(CameraControl::exposure), c.exposureAfter);
        EXPECT_EQ(backend.mode(CameraControl::focus), c.focusAfter);
        // Only offered automatic modes are set; nothing else is touched.
        const int expectedSets = (c.exposure.contains(M::continuous) ? 1 : 0) + (c.focus.contains(M::continuous) ? 1 : 0) + 1;
        EXPECT_EQ(backend.calls(FakeCameraBackend::Step::setMode) - setsBefore, expectedSets);
    }
}

} // namespace
} // namespace kavro
