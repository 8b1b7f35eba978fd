/*
 * Table tests for KavroCollectionProgressText's static helpers. They cover which of the four
 * collection stages counts as complete, in progress or pending, how fractions become percent text
 * that is rounded down, how remaining seconds become a seconds or minutes line, and how byte
 * counts become decimal units under a fixed English locale.
 */
#include "recording/KavroCollectionProgressText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavro {
namespace {

using Text = KavroCollectionProgressText;
using Stage = Text::Stage;
using Step = Text::StepState;

// Every stage before the current one is complete, the current one is in progress, and every later
// one is pending; with no current stage all four are pending.
TEST(CollectionProgressText, StepOfEachStageInEachCurrentStep)
{
    // Rows: the current step (none, camera … save); columns: camera, transfer, verify, save.
    const struct {
        std::optional<Stage> current;
        std::array<Step, 4> steps;
    } rows[] = {
        {std::nullopt, {Step::pending, Step::pending, Step::pending, Step::pending}},
        {Stage::camera, {Step::inProgress, Step::pending, Step::pending, Step::pending}},
        {Stage::transfer, {Step::complete, Step::inProgress, Step::pending, Step::pending}},
        {Stage::verify, {Step::complete, Step::complete, Step::inProgress, Step::pending}},
        {Stage::save, {Step::complete, Step::complete, Step::complete, Step::inProgress}},
    };
    for (const auto& row : rows) {
        // -1 labels the row that has no current stage.
        SCOPED_TRACE(row.current ? static_cast<int>(*row.current) : -1);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(Text::stepState(static_cast<Stage>(i), row.current), row.steps[std::size_t(i)]) << i;
    }
    EXPECT_EQ(Text::accessibilityValue(Step::complete), QStringLiteral("Complete"));
    EXPECT_EQ(Text::accessibilityValue(Step::inProgress), QStringLiteral("In progress"));
    EXPECT_EQ(Text::accessibilityValue(Step::pending), QStringLiteral("Pending"));
}

// 0.995 and 0.999 both give 99%, so only a finished collection shows 100%.
TEST(CollectionProgressText, PercentIsRoundedDown)
{
    const struct {
        double fraction;
        const char* text;
        const char* spoken;
    } rows[] = {
        {0.0, "0%", "0 percent"},       {0.374, "37%", "37 percent"}, {0.995, "99%", "99 percent"},
        {0.999, "99%", "99 percent"},   {1.0, "100%", "100 percent"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fraction);
        EXPECT_EQ(Text::percentText(row.fraction), QString::fromUtf8(row.text));
        EXPECT_EQ(Text::percentAccessibilityValue(row.fraction), QString::fromUtf8(row.spoken));
    }
}

// Non-positive, infinite and NaN values give no line. Below 60 seconds it counts whole seconds
// rounded up (0.2 → 1, 59.1 → 60); from 60 it counts minutes rounded up (61 → 2).
TEST(CollectionProgressText, RemainingTimeLine)
{
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::optional<double> seconds;
        std::optional<QString> line;
    } rows[] = {
        {std::nullopt, std::nullopt},
        {0.0, std::nullopt},
        {-3.0, std::nullopt},
        {inf, std::nullopt},
        {std::nan(""), std::nullopt},
        {0.2, QStringLiteral("About 1 seconds remaining for transfer")},
        {59.1, QStringLiteral("About 60 seconds remaining for transfer")},
        {60.0, QStringLiteral("About 1 minutes remaining for transfer")},
        {61.0, QStringLiteral("About 2 minutes remaining for transfer")},
        {3600.0, QStringLiteral("About 60 minutes remaining for transfer")},
        // A count beyond 64 bits stays the largest one instead of overflowing.
        {1e300, QStringLiteral("About 9223372036854775807 minutes remaining for transfer")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.seconds.value_or(-1));
        EXPECT_EQ(Text::remainingLine(row.seconds), row.line);
    }
}

TEST(CollectionProgressText, ByteCountsInThousands)
{
    // A fixed locale keeps the decimal point and unit names stable whatever the machine's locale
    // is.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const struct {
        qint64 bytes;
        const char* text;
    } rows[] = {
        {0, "0 bytes"},
        {999, "999 bytes"},
        {1000, "1.0 kB"},
        {1'500'000, "1.5 MB"},
        // Thousands, not 1024s: a binary count would say 953.7 MB.
        {1'000'000'000, "1.0 GB"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(Text::byteCount(row.bytes, english), QString::fromUtf8(row.text));
    }
    // Each side of the row is formatted on its own: 250,000 → 250.0 kB and 1,000,000 → 1.0 MB.
    EXPECT_EQ(Text::byteRow(250'000, 1'000'000, english), QStringLiteral("250.0 kB of 1.0 MB"));
}

} // namespace
} // namespace kavro
