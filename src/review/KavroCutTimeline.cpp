/*
 * Builds and queries the mapping between source time and cut time. The constructor validates the
 * duration and the identities, keeps only the kept sections in the order that
 * KavroClipTrimming::sortInTimelineOrder gives, and lays them end to end as segments.
 * sourcePosition and cutPosition then walk those segments in order to map a time one way or the
 * other.
 */
#include "review/KavroCutTimeline.h"

#include "review/KavroClipTrimming.h"

#include <QtCore/QSet>

#include <cmath>

namespace kavro {

QString KavroCutTimeline::MappingError::text(Kind kind)
{
    // Gives the sentence shown for each kind. A value outside the enum gives an empty text.
    switch (kind) {
    case Kind::invalidDuration:
        return QStringLiteral("The original video has no valid duration.");
    case Kind::invalidSection:
        return QStringLiteral("A selected section has invalid start or end times. Review its cuts before previewing.");
    case Kind::duplicateIdentity:
        return QStringLiteral("Review sections have duplicate identities. Reopen this project before previewing.");
    case Kind::overlappingSections:
        return QStringLiteral("Selected review sections overlap. Adjust their cuts before previewing.");
    }
    return {};
}

KavroCutTimeline::MappingError::MappingError(Kind kind)
    : Error(text(kind))
    , m_kind(kind)
{
}

KavroCutTimeline::KavroCutTimeline(const QList<ReviewClip>& sections, double sourceDuration)
{
    // Written as !(x > 0) so that 0 and negative durations are rejected along with NaN.
    if (!std::isfinite(sourceDuration) || !(sourceDuration > 0))
        throw MappingError(MappingError::Kind::invalidDuration);
    // Identities must be distinct across every section, kept or not.
    QSet<qint64> ids;
    for (const ReviewClip& section : sections) {
        if (ids.contains(section.id))
            throw MappingError(MappingError::Kind::duplicateIdentity);
        ids.insert(section.id);
    }
    QList<ReviewClip> kept;
    for (const ReviewClip& section : sections) {
        if (section.keep)
            kept.append(section);
    }
    KavroClipTrimming::sortInTimelineOrder(kept);

    m_sourceDuration = sourceDuration;
    double cut = 0;
    for (const ReviewClip& section : std::as_const(kept)) {
        // Checked after sorting, so each section is compared with its neighbour in timeline order.
        if (!std::isfinite(section.start) || !std::isfinite(section.end) || section.end <= section.start
            || section.start >= sourceDuration || section.start < 0)
            throw MappingError(MappingError::Kind::invalidSection);
        // Compared with the previous clamped end. Touching sections, where one ends exactly where
        // the next starts, are allowed.
        if (!m_segments.isEmpty() && m_segments.constLast().sourceEnd > section.start)
            throw MappingError(MappingError::Kind::overlappingSections);
        // With a duration of 10, kept [2,5) and [8,12) become cut [0,3) and [3,5).
        const double end = std::min(section.end, sourceDuration);
        m_segments.append({ section.id, section.start, end, cut, (cut + end) - section.start });
        cut = cut + (end - section.start);
    }
}

std::optional<KavroCutTimeline::Position> KavroCutTimeline::sourcePosition(double cutTime) const
{
    if (!std::isfinite(cutTime) || m_segments.isEmpty())
        return std::nullopt;
    // A negative time becomes 0, and anything past the cut becomes the final cut end.
    const double t = std::min(cutTime >= 0 ? cutTime : 0, m_segments.constLast().cutEnd);
    for (const Segment& segment : m_segments) {
        // A cut time on a boundary belongs to the later segment. In the example, 3 gives source 8.
        if (segment.cutEnd > t)
            return Position { (t + segment.sourceStart) - segment.cutStart, t, segment.clipID, false };
    }
    // Reached only for the final cut end itself.
    const Segment& last = m_segments.constLast();
    return Position { last.sourceEnd, last.cutEnd, last.clipID, false };
}

std::optional<KavroCutTimeline::Position> KavroCutTimeline::cutPosition(double sourceTime) const
{
    if (!std::isfinite(sourceTime) || m_segments.isEmpty())
        return std::nullopt;
    const double s = std::min(sourceTime >= 0 ? sourceTime : 0, m_sourceDuration);
    for (const Segment& segment : m_segments) {
        // A source time in a gap snaps forward to the next segment. In the example, 6 gives source
        // 8 and cut 3, marked snapped.
        if (segment.sourceStart > s)
            return Position { segment.sourceStart, segment.cutStart, segment.clipID, true };
        if (segment.sourceEnd > s)
            return Position { s, (s + segment.cutStart) - segment.sourceStart, segment.clipID, false };
    }
    const Segment& last = m_segments.constLast();
    // A time after the last segment lands on the end of the cut, marked snapped unless it is
    // exactly the last source end.
    return Position { last.sourceEnd, last.cutEnd, last.clipID, s != last.sourceEnd };
}

} // namespace kavro
