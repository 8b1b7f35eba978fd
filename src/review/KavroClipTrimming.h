#pragma once

#include "base/Json.h"
#include "projects/ReviewClip.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <array>
#include <optional>

namespace kavro {

// The rule book for moving one boundary of one review section. Sections tile
// the recording before a move and still do after it: time the moved section
// gives up goes to the neighbour sharing the boundary or to a new removed
// section, and time it takes is cut out of removed sections. Kept sections
// other than that one neighbour are never shortened; a move that would need
// it is refused. Pure functions, callable from any thread.
namespace KavroClipTrimming {

enum class Boundary { start, end };

constexpr auto rawValueTable(Boundary)
{
    return std::to_array<RawValue<Boundary>>({
        { Boundary::start, "start" },
        { Boundary::end, "end" },
    });
}

// A closed range of source seconds.
struct SecondsRange {
    double lower = 0;
    double upper = 0;

    friend bool operator==(const SecondsRange&, const SecondsRange&) = default;
};

// The outcome of one boundary move.
struct Change {
    ReviewClip before;         // the moved section as it was
    ReviewClip after;          // the moved section after the move (from `clips`)
    QList<ReviewClip> clips;   // every section after the move, in timeline order
    Boundary boundary = Boundary::start;
    SecondsRange affectedRange; // the part of the source whose sections changed

    friend bool operator==(const Change&, const Change&) = default;
};

inline const QString trimmedReason = QStringLiteral("Your trimmed section");
inline const QString sharedBoundaryReason = QStringLiteral("Your shared section boundary");
inline const QString removedByTrimReason = QStringLiteral("Removed by your trim");
// Written into the flag of a section without word timing whenever it is cut.
inline const QString missingTimingNote =
    QStringLiteral("Transcript timing is unavailable for this split. Check the original audio.");

// The piece rule, for a section that was cut, shortened or relabelled: its
// trimmed start no longer applies, and without word timing (words absent; an
// empty list counts as timing) its transcript is cleared and its flag gains
// the missing-timing note (the note alone for an absent or empty flag,
// nothing when the flag holds it already, else after one space). Word lists
// go along unchanged.
ReviewClip asPiece(ReviewClip clip);

// The shortest section a move may leave when the frame duration is unusable
// (not finite, not above 0 or above 1 s).
constexpr double defaultFrameDuration = 1.0 / 30;

// Ascending start, equal starts by ascending id; stable.
void sortInTimelineOrder(QList<ReviewClip>& clips);

// Where the boundary of section `id` may be placed; nothing when the sections
// do not tile validly (duplicate ids, bad times, overlaps), the id is missing,
// the source duration is not a positive finite number, or no position is left.
std::optional<SecondsRange> allowedRange(qint64 id, Boundary boundary, const QList<ReviewClip>& clips,
                                         double sourceDuration, double frameDuration);

// Moves the boundary to `requestedTime`, clamped into the allowed range, and
// returns the sections after the move; nothing when the move is refused.
// Words are not reassigned: every piece of a section with word timing keeps
// its whole word list, and the caller relabels by time.
std::optional<Change> apply(qint64 id, Boundary boundary, double requestedTime, const QList<ReviewClip>& clips,
                            double sourceDuration, double frameDuration);

// A section id not in `ids`, added to it: one past the largest id that is at
// least 0 (1 when there is none or it is the largest 64-bit value), stepping
// past ids in use. Never overflows.
qint64 nextFreeID(QSet<qint64>& ids);

// nextFreeID for many ids in a row: the same ids in the same order, without a
// scan of the set per id. The set only grows meanwhile, and only through next().
class FreeIDs {
public:
    explicit FreeIDs(QSet<qint64>& ids);
    qint64 next();

private:
    QSet<qint64>& m_ids;
    std::optional<qint64> m_top; // the largest id that is at least 0
    qint64 m_low = 1;            // no id below this one is free, from 1 on
};

// The members that are at least 0.
QSet<qint64> nonNegativeIDs(const QSet<qint64>& ids);

} // namespace KavroClipTrimming
} // namespace kavro
