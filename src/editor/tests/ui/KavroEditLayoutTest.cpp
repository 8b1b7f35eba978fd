// The editor screen's measures at the window sizes where a rule changes, and
// at sizes a window should never have.
#include "editor/ui/KavroEditLayout.h"

#include <gtest/gtest.h>

#include <limits>

namespace kavro {
namespace {

TEST(KavroEditLayoutTest, FormAndVideoHeightFollowTheWindow)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double width;
        double height;
        bool sections;
        bool wide;
        double video;
    };
    const Case cases[] = {
        // 849 is below 850 and not above 1.5 × 600 = 900.
        {849, 600, true, false, 144},
        // 849 is above 1.5 × 560 = 840.
        {849, 560, true, true, 350},
        {850, 2000, true, true, 1790},
        {850, 2000, false, true, 1835},
        // 300 − 210 = 90 is raised to 92.
        {1200, 300, true, true, 92},
        {1200, 200, false, true, 92},
        // Compact, narrow, with sections: 0.14 H between 72 and 110.
        {500, 1000, true, false, 110},
        {500, 400, true, false, 72},
        // Compact, 600 or wider, with sections: 0.24 H between 92 and 180.
        {600, 1000, true, false, 180},
        {600, 500, true, false, 120},
        {600, 420, true, false, 100.8},
        // Compact without sections: 0.27 H between 92 and 220.
        {500, 1000, false, false, 220},
        {500, 400, false, false, 108},
        {500, 340, false, false, 92},
        // No usable size: compact with its minimum.
        {0, 0, true, false, 72},
        {0, 0, false, false, 92},
        {nan, nan, true, false, 72},
        {-10, inf, true, false, 72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " × " << c.height << (c.sections ? " with" : " without")
                                          << " sections");
        EXPECT_EQ(KavroEditLayout::isWide(c.width, c.height), c.wide);
        EXPECT_NEAR(KavroEditLayout::videoHeight(c.width, c.height, c.sections), c.video, 1e-9);
    }
}

TEST(KavroEditLayoutTest, ColumnPaddingAndSpacing)
{
    const std::pair<double, double> columns[] = {{2000, 440}, {850, 280}, {1000, 320}, {1375, 440}, {0, 280}};
    for (const auto& [width, column] : columns)
        EXPECT_NEAR(KavroEditLayout::leftColumnWidth(width), column, 1e-9) << width;

    EXPECT_EQ(KavroEditLayout::contentPadding(599), 12);
    EXPECT_EQ(KavroEditLayout::contentPadding(600), 16);
    EXPECT_EQ(KavroEditLayout::contentPadding(std::numeric_limits<double>::quiet_NaN()), 12);
    EXPECT_EQ(KavroEditLayout::contentSpacing(true), 12);
    EXPECT_EQ(KavroEditLayout::contentSpacing(false), 8);
}

} // namespace
} // namespace kavro
