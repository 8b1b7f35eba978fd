/*
 * Tests Date, which measures time in seconds from 2001-01-01T00:00:00Z; a default Date is that
 * instant. The tests cover conversion to and from Unix time and QDateTime, ISO 8601 text written
 * in whole UTC seconds and read back with Z or an offset, refusal of any other text, arithmetic,
 * and wholeSecondsSince1970. Infinite and NaN inputs give an invalid QDateTime, empty text or no
 * value.
 */
#include "base/Date.h"

#include <gtest/gtest.h>

#include <QtCore/QTimeZone>

#include <cmath>
#include <limits>

namespace kavro {
namespace {

TEST(DateTest, ReferenceDateAndUnixTimeAreOffsetByTheFixedDifference)
{
    EXPECT_EQ(Date().timeIntervalSinceReferenceDate(), 0.0);
    // 978307200 is the number of seconds between the two epochs, as the two ISO checks below
    // confirm.
    EXPECT_EQ(Date().timeIntervalSince1970(), 978307200.0);
    EXPECT_EQ(Date::fromTimeIntervalSince1970(0).timeIntervalSinceReferenceDate(), -978307200.0);
    EXPECT_EQ(Date().toIso8601(), QStringLiteral("2001-01-01T00:00:00Z"));
    EXPECT_EQ(Date::fromTimeIntervalSince1970(0).toIso8601(), QStringLiteral("1970-01-01T00:00:00Z"));
}

TEST(DateTest, QDateTimeConversionKeepsTheInstantToTheMillisecond)
{
    const QDateTime utc(QDate(2024, 2, 29), QTime(23, 59, 58, 125), QTimeZone::utc());
    const Date date = Date::fromDateTime(utc);
    EXPECT_EQ(date.timeIntervalSince1970(), static_cast<double>(utc.toMSecsSinceEpoch()) / 1000.0);
    EXPECT_EQ(date.toDateTime(), utc);
    EXPECT_EQ(date.toDateTime().timeSpec(), Qt::UTC);

    // The same instant given in another zone is the same Date.
    const QDateTime plusTwo(QDate(2024, 3, 1), QTime(1, 59, 58, 125), QTimeZone(2 * 3600));
    // 01:59:58.125 at +02:00 is 23:59:58.125 UTC on the day before, so the Dates are equal and the
    // zone given is not kept.
    EXPECT_EQ(Date::fromDateTime(plusTwo), date);

    // Sub-millisecond parts round to the nearest millisecond.
    EXPECT_EQ(Date::fromTimeIntervalSinceReferenceDate(0.0004).toDateTime().toMSecsSinceEpoch(), 978307200000);
    EXPECT_EQ(Date::fromTimeIntervalSinceReferenceDate(0.0006).toDateTime().toMSecsSinceEpoch(), 978307200001);
    EXPECT_FALSE(Date::fromTimeIntervalSinceReferenceDate(std::numeric_limits<double>::quiet_NaN())
                     .toDateTime()
                     .isValid());
}

TEST(DateTest, IsoFormWritesWholeUtcSecondsRoundingDown)
{
    struct Case {
        double reference;
        const char* iso;
    };
    const Case cases[] = {
        {0.999, "2001-01-01T00:00:00Z"},
        {-0.001, "2000-12-31T23:59:59Z"}, // before the reference date still rounds down
        {-978307200.5, "1969-12-31T23:59:59Z"},
        {4107542399.0 - 978307200.0, "2100-02-28T23:59:59Z"},
        {951782400.0 - 978307200.0, "2000-02-29T00:00:00Z"}, // leap day of a century leap year
        {1735689599.75 - 978307200.0, "2024-12-31T23:59:59Z"},
        {253402300799.0 - 978307200.0, "9999-12-31T23:59:59Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iso);
        const Date date = Date::fromTimeIntervalSinceReferenceDate(c.reference);
        EXPECT_EQ(date.toIso8601(), QString::fromLatin1(c.iso));
        // Reading the text back gives the instant without its fraction.
        EXPECT_EQ(Date::fromIso8601(QString::fromLatin1(c.iso)),
                  Date::fromTimeIntervalSinceReferenceDate(std::floor(c.reference)));
    }
    // One second after 9999-12-31T23:59:59Z would need a five-digit year, so the text is empty.
    EXPECT_TRUE(Date::fromTimeIntervalSinceReferenceDate(253402300800.0 - 978307200.0).toIso8601().isEmpty());
    EXPECT_TRUE(Date::fromTimeIntervalSinceReferenceDate(std::numeric_limits<double>::infinity()).toIso8601().isEmpty());
    EXPECT_TRUE(Date::fromTimeIntervalSinceReferenceDate(std::numeric_limits<double>::quiet_NaN()).toIso8601().isEmpty());
}

TEST(DateTest, IsoFormAcceptsAnOffsetInsteadOfZ)
{
    // +02:00 is two hours ahead of UTC, so 01:30 on March 1 is 23:30 on February 29; -03:30 adds
    // three and a half hours to 20:00.
    EXPECT_EQ(Date::fromIso8601(u"2024-03-01T01:30:00+02:00"), Date::fromIso8601(u"2024-02-29T23:30:00Z"));
    EXPECT_EQ(Date::fromIso8601(u"2024-02-29T20:00:00-03:30"), Date::fromIso8601(u"2024-02-29T23:30:00Z"));
}

TEST(DateTest, IsoFormRefusesAnythingElse)
{
    const char16_t* const bad[] = {
        u"",
        u"2024-02-29",
        u"2024-02-29T23:30:00",
        u"2024-02-29T23:30:00.5Z", // fractional seconds are not part of the form
        u"2024-02-29 23:30:00Z",
        u"2024-02-29t23:30:00Z",
        u"2024-02-29T23:30:00z",
        u"2023-02-29T00:00:00Z", // no leap day in 2023
        u"1900-02-29T00:00:00Z",
        u"2024-04-31T00:00:00Z",
        u"2024-13-01T00:00:00Z",
        u"2024-00-01T00:00:00Z",
        u"2024-01-00T00:00:00Z",
        u"2024-01-01T24:00:00Z",
        u"2024-01-01T00:60:00Z",
        u"2024-01-01T00:00:60Z",
        u"0000-01-01T00:00:00Z",
        u"2024-01-01T00:00:00+24:00",
        u"2024-01-01T00:00:00+0200Z",
        u"2024-01-01T00:00:00*02:00",
        u"+024-01-01T00:00:00Z",
        u"2024-01-01T00:00:0\uff15Z", // a non-ASCII digit
    };
    for (const char16_t* text : bad) {
        SCOPED_TRACE(QString::fromUtf16(text).toStdString());
        EXPECT_FALSE(Date::fromIso8601(QString::fromUtf16(text)).has_value());
    }
}

TEST(DateTest, ArithmeticAndOrdering)
{
    const Date a = Date::fromTimeIntervalSinceReferenceDate(100.25);
    const Date b = a + 0.5;
    // 100.25 and 0.5 are exact in binary, so the difference and the sum compare exactly.
    EXPECT_EQ(b - a, 0.5);
    EXPECT_EQ(b - 0.5, a);
    EXPECT_LT(a, b);
    EXPECT_TRUE(a.isFinite());
    EXPECT_FALSE(Date::fromTimeIntervalSinceReferenceDate(std::numeric_limits<double>::infinity()).isFinite());
    EXPECT_FALSE(Date::fromTimeIntervalSinceReferenceDate(std::numeric_limits<double>::quiet_NaN()).isFinite());

    const Date now = Date::now();
    // The five-second margin allows for the time between the two clock reads.
    EXPECT_LT(std::fabs(now.timeIntervalSince1970() - static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0),
              5.0);
}

TEST(DateTest, WholeSecondsSince1970AreGuarded)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        double unix;
        std::optional<qint64> expected;
    };
    // The conversion truncates toward zero, so -1.5 gives -1 and -0.5 gives 0, unlike the flooring
    // in the ISO text. The accepted range ends between 9.19e18 and 9.2e18, inside qint64's limit
    // of about 9.22e18.
    const Case cases[] = {
        {1'800'000'000.0, 1'800'000'000},
        {1'800'000'000.999, 1'800'000'000},
        {-1.5, -1},
        {-0.5, 0},
        {9.19e18, 9'190'000'000'000'000'000},
        {9.2e18, std::nullopt},
        {-9.2e18, std::nullopt},
        {1e300, std::nullopt},
        {infinity, std::nullopt},
        {-infinity, std::nullopt},
        {nan, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unix);
        EXPECT_EQ(Date::fromTimeIntervalSince1970(c.unix).wholeSecondsSince1970(), c.expected);
    }
}

} // namespace
} // namespace kavro
