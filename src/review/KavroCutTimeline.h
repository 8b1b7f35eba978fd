#pragma once

#include "base/Error.h"
#include "projects/ReviewClip.h"

#include <QtCore/QList>

#include <optional>

namespace kavro {

// The arithmetic between source time (seconds into the original) and cut
// time (seconds into the polished cut, the kept sections back to back). An
// immutable value, validated when built.
//
// The sums are evaluated in one fixed order (a segment's cut end is
// (cutStart + sourceEnd) - sourceStart, the next cut start is
// cutStart + (sourceEnd - sourceStart), and the mappings use the matching
// order), so results do not depend on how a compiler might regroup them;
// this area is built without any flag that reorders floating point.
class KavroCutTimeline {
public:
    struct Segment {
        qint64 clipID = 0;
        double sourceStart = 0;
        double sourceEnd = 0;   // cut back to the source duration
        double cutStart = 0;
        double cutEnd = 0;

        friend bool operator==(const Segment&, const Segment&) = default;
    };

    struct Position {
        double sourceTime = 0;
        double cutTime = 0;
        qint64 clipID = 0;
        // The asked source time lay in cut-away material and was moved onto
        // kept material; always false for a cut time.
        bool snappedFromExcluded = false;

        friend bool operator==(const Position&, const Position&) = default;
    };

    class MappingError : public Error {
    public:
        enum class Kind { invalidDuration, invalidSection, duplicateIdentity, overlappingSections };

        explicit MappingError(Kind kind);

        Kind kind() const noexcept { return m_kind; }
        static QString text(Kind kind);

        friend bool operator==(const MappingError& a, const MappingError& b) { return a.m_kind == b.m_kind; }

    private:
        Kind m_kind;
    };

    // Builds from all review sections; only kept ones become segments, in
    // timeline order. Throws MappingError: the duration first, then distinct
    // ids over all sections, then each kept section's times and its overlap
    // with the one before.
    KavroCutTimeline(const QList<ReviewClip>& sections, double sourceDuration);

    double sourceDuration() const { return m_sourceDuration; }
    const QList<Segment>& segments() const { return m_segments; }

    // Where a cut time lies in the source (clamped to the cut); nothing for a
    // non-finite time or an empty cut.
    std::optional<Position> sourcePosition(double cutTime) const;
    // Where a source time lies in the cut: cut-away time snaps forward to the
    // next kept section, or back to the end of the cut after the last one.
    std::optional<Position> cutPosition(double sourceTime) const;

    friend bool operator==(const KavroCutTimeline&, const KavroCutTimeline&) = default;

private:
    double m_sourceDuration = 0;
    QList<Segment> m_segments;
};

} // namespace kavro
