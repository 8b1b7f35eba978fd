/*
 * Tests the camera format helpers: grouping formats under a width-x-height key, listing the frame
 * rates of one resolution, choosing a format for a wanted rate, and labelling resolutions.
 */
#include "recording/CameraFormats.h"

#include <gtest/gtest.h>

#include <limits>

namespace kavro {
namespace {

using Format = VrelV2CameraCapabilities::Format;

// The three 1920x1080 formats are not adjacent in the list, so grouping must gather entries that
// are apart.
const QList<Format> kFormats {{1920, 1080, 24}, {1920, 1080, 30}, {1280, 720, 30}, {1920, 1080, 60}};

TEST(CameraFormatsTest, FormatsGroupByResolution)
{
    const auto groups = cameraFormatsByResolution(kFormats);
    EXPECT_EQ(groups.keys(), (QStringList {"1280x720", "1920x1080"}));
    EXPECT_EQ(groups.value("1920x1080"), (QList<Format> {{1920, 1080, 24}, {1920, 1080, 30}, {1920, 1080, 60}}));
    EXPECT_EQ(cameraFrameRates(kFormats, "1920x1080"), (QList<qint32> {24, 30, 60}));
    // The rates come back ascending and the repeated 60 appears once.
    EXPECT_EQ(cameraFrameRates({{1280, 720, 60}, {1280, 720, 30}, {1280, 720, 60}}, "1280x720"),
              (QList<qint32> {30, 60}));
    EXPECT_TRUE(cameraFrameRates(kFormats, "3840x2160").isEmpty());
}

TEST(CameraFormatsTest, ChoiceTakesTheWantedOrNearestRate)
{
    const struct {
        const char* key;
        qint32 fps;
        std::optional<Format> expected;
    } cases[] = {
        {"1920x1080", 30, Format {1920, 1080, 30}},
        {"1920x1080", 50, Format {1920, 1080, 60}},
        {"1920x1080", 27, Format {1920, 1080, 24}}, // 3 from 24 and from 30: the earlier wins
        {"1920x1080", 0, Format {1920, 1080, 24}},
        {"1920x1080", std::numeric_limits<qint32>::min(), Format {1920, 1080, 24}},
        {"1920x1080", std::numeric_limits<qint32>::max(), Format {1920, 1080, 60}},
        {"1280x720", 60, Format {1280, 720, 30}},
        {"3840x2160", 30, std::nullopt},
        {"1920X1080", 30, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " at " + std::to_string(c.fps));
        EXPECT_EQ(cameraFormatChoice(kFormats, c.key, c.fps), c.expected);
    }
}

TEST(CameraFormatsTest, ResolutionLabels)
{
    const struct {
        qint32 width;
        qint32 height;
        const char* label;
    } cases[] = {
        {1280, 720, "720p"}, {720, 1280, "720p"},   {1920, 1080, "1080p"},       {1080, 1920, "1080p"},
        {3840, 2160, "4K"},  {2160, 3840, "4K"},    {2560, 1440, "2560 × 1440"}, {1440, 2560, "1440 × 2560"},
        {1920, 1920, "1920 × 1920"}, {0, 0, "0 × 0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cameraResolutionLabel(c.width, c.height), QString::fromUtf8(c.label)) << c.width << "x" << c.height;
}

} // namespace
} // namespace kavro
