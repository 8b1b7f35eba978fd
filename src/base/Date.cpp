/*
 * Converts Date's double seconds since 2001-01-01 to and from Unix time, QDateTime, the wall clock
 * and ISO-8601 text. Calendar fields pass through day counts since 1970-01-01 in the proleptic
 * Gregorian calendar: daysFromCivil when parsing, civilFromDays when formatting, with
 * kReferenceDateUnixDays moving between the two epochs. Before a conversion to an integer type,
 * the double is range-checked, so a non-finite or far-off instant gives nothing, an invalid
 * QDateTime or empty text.
 */
#include "base/Date.h"

#include <chrono>
#include <cmath>
#include <cstdint>

namespace kavro {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Days from 1970-01-01 to 2001-01-01.
constexpr std::int64_t kReferenceDateUnixDays = 11323;
// Keeps the day count and the header's second offset in step: 11323 × 86400 = 978307200.
static_assert(kReferenceDateUnixDays * kSecondsPerDay == static_cast<std::int64_t>(Date::kReferenceDateUnixOffset));

// Proleptic Gregorian calendar <-> days since 1970-01-01 (H. Hinnant's algorithms).
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Counting years from March puts the leap day last. For 2001-01-01: y becomes 2000, era 5, yoe
    // 0, doy (153·10+2)/5 = 306, doe 306, and 5·146097 + 306 − 719468 = 11323.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

constexpr Civil civilFromDays(std::int64_t z)
{
    // The inverse: shift to 0000-03-01, split into 400-year eras of 146097 days, then find
    // year-of-era and March-based day-of-year; January and February belong to the next civil year,
    // hence y + (m <= 2).
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

constexpr bool isLeapYear(std::int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

constexpr unsigned daysInMonth(std::int64_t y, unsigned m)
{
    constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Needs m in 1..12; fromIso8601 checks the month before calling.
    return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

// Reads exactly `count` ASCII digits at `pos`; -1 when any is not a digit.
int digits(QStringView text, qsizetype pos, int count)
{
    int value = 0;
    for (int i = 0; i < count; ++i) {
        // The caller keeps pos + count inside text; fromIso8601 does so through its fixed lengths.
        const char16_t c = text[pos + i].unicode();
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c - u'0');
    }
    return value;
}

// Smallest and largest second of years 0001 and 9999, relative to the reference date.
constexpr double kFirstIsoSecond = static_cast<double>((daysFromCivil(1, 1, 1) - kReferenceDateUnixDays) * kSecondsPerDay);
constexpr double kEndIsoSecond = static_cast<double>((daysFromCivil(10000, 1, 1) - kReferenceDateUnixDays) * kSecondsPerDay);

} // namespace

Date Date::fromDateTime(const QDateTime& dateTime)
{
    if (!dateTime.isValid())
        return Date();
    return fromTimeIntervalSince1970(static_cast<double>(dateTime.toMSecsSinceEpoch()) / 1000.0);
}

std::optional<qint64> Date::wholeSecondsSince1970() const
{
    const double seconds = std::trunc(timeIntervalSince1970());
    // 9.2e18 stays under qint64's maximum of about 9.22e18, so the cast is defined.
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18)
        return std::nullopt;
    return static_cast<qint64>(seconds);
}

QDateTime Date::toDateTime() const
{
    const double ms = std::round(timeIntervalSince1970() * 1000.0);
    // Written negated so that NaN, which fails every comparison, also gives an invalid QDateTime.
    if (!(std::fabs(ms) < 9.0e18))
        return QDateTime();
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms), Qt::UTC);
}

Date Date::now()
{
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
    return fromTimeIntervalSince1970(static_cast<double>(micros) / 1e6);
}

std::optional<Date> Date::fromIso8601(QStringView text)
{
    // YYYY-MM-DDTHH:MM:SS followed by Z (20 characters) or ±HH:MM (25 characters).
    if (text.size() != 20 && text.size() != 25)
        return std::nullopt;
    if (text[4] != u'-' || text[7] != u'-' || text[10] != u'T' || text[13] != u':' || text[16] != u':')
        return std::nullopt;
    const int year = digits(text, 0, 4);
    const int month = digits(text, 5, 2);
    const int day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    // digits gives -1 for a non-digit, so these lower bounds also reject stray characters; year
    // 0000 is refused.
    if (year < 1 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59
        || second < 0 || second > 59)
        return std::nullopt;
    // 2023-02-29 is refused, 2024-02-29 accepted.
    if (static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month)))
        return std::nullopt;

    std::int64_t offsetSeconds = 0;
    if (text.size() == 20) {
        if (text[19] != u'Z')
            return std::nullopt;
    } else {
        const char16_t sign = text[19].unicode();
        if ((sign != u'+' && sign != u'-') || text[22] != u':')
            return std::nullopt;
        const int offsetHours = digits(text, 20, 2);
        const int offsetMinutes = digits(text, 23, 2);
        if (offsetHours < 0 || offsetHours > 23 || offsetMinutes < 0 || offsetMinutes > 59)
            return std::nullopt;
        // The offset is how far local time runs ahead of UTC, so it is subtracted:
        // "2001-01-01T02:00:00+02:00" gives 7200 − 7200 = 0, the reference date.
        offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (sign == u'+' ? 1 : -1);
    }

    const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const std::int64_t seconds = (days - kReferenceDateUnixDays) * kSecondsPerDay + hour * 3600 + minute * 60 + second
        - offsetSeconds;
    return fromTimeIntervalSinceReferenceDate(static_cast<double>(seconds));
}

QString Date::toIso8601() const
{
    // Rounding down means −0.5 prints as 2000-12-31T23:59:59Z.
    const double whole = std::floor(m_seconds);
    if (!(whole >= kFirstIsoSecond && whole < kEndIsoSecond))
        return QString();
    const auto seconds = static_cast<std::int64_t>(whole) + kReferenceDateUnixDays * kSecondsPerDay;
    std::int64_t days = seconds / kSecondsPerDay;
    std::int64_t rest = seconds % kSecondsPerDay;
    // Integer division truncates toward zero: one second before 1970 gives days 0 and rest −1,
    // corrected to days −1 and rest 86399, printed as 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += kSecondsPerDay;
        --days;
    }
    const Civil civil = civilFromDays(days);
    return QStringLiteral("%1-%2-%3T%4:%5:%6Z")
        .arg(civil.year, 4, 10, QLatin1Char('0'))
        .arg(civil.month, 2, 10, QLatin1Char('0'))
        .arg(civil.day, 2, 10, QLatin1Char('0'))
        .arg(rest / 3600, 2, 10, QLatin1Char('0'))
        .arg(rest / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(rest % 60, 2, 10, QLatin1Char('0'));
}

} // namespace kavro
