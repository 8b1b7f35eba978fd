#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QStringView>

#include <compare>
#include <optional>

namespace kavro {

// An instant, held as double seconds since 2001-01-01 00:00:00 UTC (the
// "reference date"). That double is exactly what records store and send, so a
// Date written as a JSON number and read back is bit-for-bit the same value.
//
//   Date created = Date::now();
//   double unix = created.timeIntervalSince1970();
//   Date later = created.addingTimeInterval(1.5);
//   double gap = later - created;                    // 1.5
//   QString stamp = created.toIso8601();              // "2026-12-13T19:30:12Z"
//
// Comparison is by the stored value (instants compare as instants). A Date
// may hold a non-finite value when built from one; `isFinite()` tells, and
// record encoding refuses such a date.
class Date {
public:
    // Seconds between 1970-01-01 00:00:00 UTC and the reference date.
    static constexpr double kReferenceDateUnixOffset = 978307200.0;

    constexpr Date() = default; // the reference date itself

    static constexpr Date fromTimeIntervalSinceReferenceDate(double seconds) { return Date(seconds); }
    static constexpr Date fromTimeIntervalSince1970(double seconds)
    {
        return Date(seconds - kReferenceDateUnixOffset);
    }
    // Exact to the millisecond (QDateTime's resolution); an invalid QDateTime
    // gives the reference date.
    static Date fromDateTime(const QDateTime& dateTime);
    // Reads the ISO-8601 form "YYYY-MM-DDTHH:MM:SSZ" (whole seconds; a
    // "+HH:MM"/"-HH:MM" offset instead of "Z" is accepted too). Anything else,
    // including fractional seconds or an impossible calendar date, gives nothing.
    static std::optional<Date> fromIso8601(QStringView text);
    // The system's wall clock. Code that must be testable takes a Clock instead.
    static Date now();

    constexpr double timeIntervalSinceReferenceDate() const { return m_seconds; }
    constexpr double timeIntervalSince1970() const { return m_seconds + kReferenceDateUnixOffset; }
    // Whole seconds since 1970, truncated toward zero; nothing for an instant
    // that has no such value (not finite) or lies beyond ±9.2e18 seconds, so
    // a result plus or minus a small offset never overflows.
    std::optional<qint64> wholeSecondsSince1970() const;
    // UTC, rounded to the nearest millisecond.
    QDateTime toDateTime() const;
    // "YYYY-MM-DDTHH:MM:SSZ" in UTC, fractional seconds dropped (the instant is
    // rounded down to its second). Empty for a non-finite date or one outside
    // the years 0001...9999.
    QString toIso8601() const;

    constexpr bool isFinite() const { return m_seconds - m_seconds == 0.0; }

    constexpr Date addingTimeInterval(double seconds) const { return Date(m_seconds + seconds); }
    constexpr double timeIntervalSince(Date other) const { return m_seconds - other.m_seconds; }

    friend constexpr Date operator+(Date date, double seconds) { return date.addingTimeInterval(seconds); }
    friend constexpr Date operator-(Date date, double seconds) { return date.addingTimeInterval(-seconds); }
    friend constexpr double operator-(Date a, Date b) { return a.timeIntervalSince(b); }
    friend constexpr bool operator==(Date a, Date b) { return a.m_seconds == b.m_seconds; }
    friend constexpr std::partial_ordering operator<=>(Date a, Date b) { return a.m_seconds <=> b.m_seconds; }

private:
    constexpr explicit Date(double seconds)
        : m_seconds(seconds)
    {
    }

    double m_seconds = 0.0;
};

} // namespace kavro
