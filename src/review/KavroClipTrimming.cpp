/*
 * Implements the boundary-move rules for review sections: a move is validated, clamped and then
 * rebuilt into a new list in which the sections still tile the source. allowedRange checks the
 * tiling and derives the legal interval from the nearest kept neighbours and a minimum length of
 * one frame. apply calls it, clamps the request, picks at most one neighbour to share the moved
 * boundary, splits any removed section the new extent covers, and fills time given up with new
 * removed sections. New ids come from nextFreeID over the set of all existing ids, so pieces never
 * collide with listed sections.
 */
#include "review/KavroClipTrimming.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavro::KavroClipTrimming {

namespace {

// Two times closer than this are the same boundary.
constexpr double touchTolerance = 1e-9;

// Times within 1e-9 s count as one boundary, so a neighbour ending at 2.0000000001 still shares a
// start at 2.0.
bool touches(double a, double b)
{
    return std::abs(a - b) <= touchTolerance;
}

// Adds the note at most once. An absent or empty flag becomes the note alone, a flag already
// containing the note is kept, and "Loud" becomes "Loud" plus one space plus the note.
std::optional<QString> withMissingTimingNote(const std::optional<QString>& flag)
{
    if (!flag || flag->isEmpty())
        return missingTimingNote;
    if (flag->contains(missingTimingNote))
        return flag;
    return *flag + QLatin1Char(' ') + missingTimingNote;
}

// The gap a move must leave is the frame duration when usable, else 1/30 s, and never more than
// the source. E.g. a 0.02 s source with a 0.04 s frame gives 0.02.
double minimumLength(double sourceDuration, double frameDuration)
{
    const bool usable = std::isfinite(frameDuration) && frameDuration > 0 && frameDuration <= 1;
    return std::min(usable ? frameDuration : defaultFrameDuration, sourceDuration);
}

// Takes the clip by value, so the caller's copy is unchanged; every other field, including id and
// keep, carries over.
ReviewClip withExtent(ReviewClip clip, double start, double end)
{
    clip.start = start;
    clip.end = end;
    return clip;
}

// Returns a pointer into `clips`, valid only while that list is unchanged; the first match wins.
const ReviewClip* findClip(const QList<ReviewClip>& clips, qint64 id)
{
    const auto found = std::find_if(clips.begin(), clips.end(), [&](const ReviewClip& clip) { return clip.id == id; });
    return found == clips.end() ? nullptr : &*found;
}

// The sections around T, looked up in timeline order without T.
struct Neighbours {
    std::optional<ReviewClip> previousKept;
    std::optional<ReviewClip> nextKept;
    std::optional<ReviewClip> touchingRemovedBefore;
    std::optional<ReviewClip> touchingRemovedAfter;
};

// Takes the list by value, so it sorts and filters a private copy. The reverse scan finds the last
// kept section ending at or before the target's start, and the forward scan finds the first kept
// section starting at or after its end. A removed neighbour counts only when it touches the
// boundary within tolerance.
Neighbours neighboursOf(const ReviewClip& target, QList<ReviewClip> clips)
{
    sortInTimelineOrder(clips);
    clips.removeIf([&](const ReviewClip& clip) { return clip.id == target.id; });
    Neighbours found;
    for (auto it = clips.crbegin(); it != clips.crend(); ++it) {
        if (!found.previousKept && it->keep && it->end <= target.start)
            found.previousKept = *it;
        if (!found.touchingRemovedBefore && !it->keep && touches(it->end, target.start))
            found.touchingRemovedBefore = *it;
    }
    for (const ReviewClip& clip : std::as_const(clips)) {
        if (!found.nextKept && clip.keep && clip.start >= target.end)
            found.nextKept = clip;
        if (!found.touchingRemovedAfter && !clip.keep && touches(clip.start, target.end))
            found.touchingRemovedAfter = clip;
    }
    return found;
}

// The sections tile validly: a valid duration, distinct ids, sane times, no
// overlap in timeline order.
bool isValidTiling(const QList<ReviewClip>& clips, double sourceDuration)
{
    // `!(sourceDuration > 0)` also rejects NaN; an empty list never tiles.
    if (!std::isfinite(sourceDuration) || !(sourceDuration > 0) || clips.isEmpty())
        return false;
    QSet<qint64> ids;
    for (const ReviewClip& clip : clips) {
        if (ids.contains(clip.id))
            return false;
        ids.insert(clip.id);
        // Each section must start inside the source and have positive length. Its end may lie past
        // the source end, and apply later cuts such a section to the duration.
        if (!std::isfinite(clip.start) || !std::isfinite(clip.end) || clip.start < 0 || clip.start >= sourceDuration
            || !(clip.end > clip.start))
            return false;
    }
    QList<ReviewClip> sorted = clips;
    sortInTimelineOrder(sorted);
    // Sections that touch, where one ends exactly at the next start, are allowed; only a strict
    // overlap fails.
    for (qsizetype i = 0; i + 1 < sorted.size(); ++i) {
        if (sorted[i].end > sorted[i + 1].start)
            return false;
    }
    return true;
}

} // namespace

ReviewClip asPiece(ReviewClip clip)
{
    clip.originalStart.reset();
    if (!clip.words) {
        clip.transcript.clear();
        clip.flag = withMissingTimingNote(clip.flag);
    }
    return clip;
}

// Ties on start are broken by id, so the result does not depend on the input order.
void sortInTimelineOrder(QList<ReviewClip>& clips)
{
    std::stable_sort(clips.begin(), clips.end(), [](const ReviewClip& a, const ReviewClip& b) {
        return a.start != b.start ? a.start < b.start : a.id < b.id;
    });
}

std::optional<SecondsRange> allowedRange(qint64 id, Boundary boundary, const QList<ReviewClip>& clips,
                                         double sourceDuration, double frameDuration)
{
    if (!isValidTiling(clips, sourceDuration))
        return std::nullopt;
    const ReviewClip* target = findClip(clips, id);
    if (!target)
        return std::nullopt;
    const double gap = minimumLength(sourceDuration, frameDuration);
    const Neighbours around = neighboursOf(*target, clips);
    SecondsRange range;
    // For a start move, the lower bound leaves one gap of the previous kept section, which will be
    // cut to share the boundary, and the upper bound leaves one gap of the target. E.g. previous
    // kept 2–5, target 5–9 and gap 0.04 let the start go from 2.04 to 8.96.
    if (boundary == Boundary::start) {
        range.lower = around.previousKept ? around.previousKept->start + gap : 0;
        range.upper = std::min(target->end, sourceDuration) - gap;
    } else {
        range.lower = target->start + gap;
        range.upper = around.nextKept ? std::min(around.nextKept->end, sourceDuration) - gap : sourceDuration;
    }
    // Refuses when no position is left. E.g. previous kept 4.99–5, target 5–5.02 and gap 0.04 give
    // a lower bound of 5.03 above an upper bound of 4.98.
    if (!std::isfinite(range.lower) || range.lower < 0 || !std::isfinite(range.upper) || range.upper < range.lower)
        return std::nullopt;
    return range;
}

std::optional<Change> apply(qint64 id, Boundary boundary, double requestedTime, const QList<ReviewClip>& clips,
                            double sourceDuration, double frameDuration)
{
    // A NaN request would pass through the min/max clamp below unchanged, so a non-finite request
    // is refused first.
    if (!std::isfinite(requestedTime) || clips.isEmpty())
        return std::nullopt;
    const ReviewClip* found = findClip(clips, id);
    if (!found)
        return std::nullopt;
    const std::optional<SecondsRange> range = allowedRange(id, boundary, clips, sourceDuration, frameDuration);
    if (!range)
        return std::nullopt;
    // Copies the target, because `found` points into `clips`.
    const ReviewClip target = *found;
    const double duration = sourceDuration;
    // E.g. a range of 2.04–8.96 and a request of 1.0 give 2.04.
    const double time = std::min(std::max(requestedTime, range->lower), range->upper);

    const double newStart = boundary == Boundary::start ? time : target.start;
    // A start move keeps the old end, clamped to the source end; an end move keeps the old start.
    const double newEnd = boundary == Boundary::start ? std::min(target.end, duration) : time;
    if (!(newEnd > newStart))
        return std::nullopt;
    // A clamped no-op still returns a Change, with the list unchanged and the target's own extent
    // as the affected range, so callers need not treat it as a refusal.
    if (newStart == target.start && newEnd == target.end)
        return Change { target, target, clips, boundary, { target.start, target.end } };

    ReviewClip moved = withExtent(target, newStart, newEnd);
    moved.reason = trimmedReason;
    moved = asPiece(moved);

    // Neighbours are looked up against the target as it was, not against the moved copy.
    const Neighbours around = neighboursOf(target, clips);
    std::optional<ReviewClip> shared;
    if (boundary == Boundary::end) {
        // The next kept section takes the boundary when it touched the old end or when the new end
        // runs past its start. Failing that, a removed section that touched the old end absorbs
        // the freed time, but only when the end moved left.
        if (around.nextKept && (touches(around.nextKept->start, target.end) || time > around.nextKept->start))
            shared = withExtent(*around.nextKept, time, std::min(around.nextKept->end, duration));
        else if (time < target.end && around.touchingRemovedAfter)
            shared = withExtent(*around.touchingRemovedAfter, time, std::min(around.touchingRemovedAfter->end, duration));
    } else {
        // For a start move, the previous kept section is cut or extended to end at the new start
        // when it touched the old start or overlaps the new one. Failing that, a touching removed
        // section grows rightward, but only when the start moved right.
        if (around.previousKept && (touches(around.previousKept->end, target.start) || around.previousKept->end > time))
            shared = withExtent(*around.previousKept, around.previousKept->start, time);
        else if (time > target.start && around.touchingRemovedBefore)
            shared = withExtent(*around.touchingRemovedBefore, around.touchingRemovedBefore->start, time);
    }
    // The sharing neighbour gets its own reason and the piece rule, because its extent changed.
    if (shared) {
        shared->reason = sharedBoundaryReason;
        shared = asPiece(*shared);
    }

    // The affected range starts as the union of the old and new extents, clamped to the source
    // end, and widens to cover every section rewritten below.
    double lo = std::min(newStart, target.start);
    double hi = std::min(std::max(target.end, newEnd), duration);
    QSet<qint64> ids;
    for (const ReviewClip& clip : clips)
        ids.insert(clip.id);

    QList<ReviewClip> result;
    for (const ReviewClip& clip : clips) {
        if (clip.id == target.id)
            continue;
        // A section running past the source end is cut to it first, which counts as a cut for the
        // piece rule.
        const ReviewClip bounded = clip.end <= duration ? clip : asPiece(withExtent(clip, clip.start, duration));
        if (shared && clip.id == shared->id) {
            result.append(*shared);
            lo = std::min({ lo, bounded.start, shared->start });
            hi = std::max({ hi, bounded.end, shared->end });
            continue;
        }
        // Sections wholly outside the new extent pass through; a touching end counts as outside.
        if (bounded.end <= newStart || bounded.start >= newEnd) {
            result.append(bounded);
            continue;
        }
        // A kept section under the new extent, other than the sharing neighbour, would have to
        // shrink, so the whole move is refused.
        if (bounded.keep)
            return std::nullopt;
        lo = std::min(lo, bounded.start);
        hi = std::max(hi, bounded.end);
        // A removed section under the new extent is split around it. When both sides survive, the
        // right piece gets a fresh id; otherwise the single piece keeps the old one. E.g. removed
        // 3–8 under a new extent of 5–6 becomes 3–5 with the old id and 6–8 with a new id.
        const bool left = bounded.start < newStart;
        if (left)
            result.append(asPiece(withExtent(bounded, bounded.start, newStart)));
        if (bounded.end > newEnd) {
            ReviewClip right = asPiece(withExtent(bounded, newEnd, bounded.end));
            right.id = left ? nextFreeID(ids) : clip.id;
            result.append(right);
        }
    }

    // Time the moved section gave up that no neighbour took.
    const auto removedPiece = [&](double start, double end) {
        // Each new removed piece copies the target's transcript, flag and words before the piece
        // rule, so it keeps the transcript only when word timing exists.
        ReviewClip removed;
        removed.id = nextFreeID(ids);
        removed.start = start;
        removed.end = end;
        removed.keep = false;
        removed.reason = removedByTrimReason;
        removed.transcript = target.transcript;
        removed.flag = target.flag;
        removed.words = target.words;
        return asPiece(removed);
    };
    // Freed time becomes a removed section only when no neighbour took it. E.g. target 5–9 with
    // its start moved to 6 and no touching neighbour leaves a removed piece 5–6.
    if (newStart > target.start && !shared)
        result.append(removedPiece(target.start, newStart));
    if (std::min(target.end, duration) > newEnd && !shared)
        result.append(removedPiece(newEnd, std::min(target.end, duration)));

    result.append(moved);
    sortInTimelineOrder(result);
    // Finds the moved section again in the sorted result, to return it as `after`.
    const ReviewClip* after = findClip(result, target.id);
    if (!after)
        return std::nullopt;
    return Change { target, *after, result, boundary, { lo, hi } };
}

// Negative ids are ignored when choosing the top. E.g. ids {3, -1, 7} give 8, and a set holding
// only negative ids gives 1. When the top is the largest value, the search climbs from 1 past ids
// already in use.
qint64 nextFreeID(QSet<qint64>& ids)
{
    constexpr qint64 largest = std::numeric_limits<qint64>::max();
    std::optional<qint64> top;
    for (const qint64 id : std::as_const(ids)) {
        if (id >= 0 && (!top || id > *top))
            top = id;
    }
    qint64 candidate = !top || *top == largest ? 1 : *top + 1;
    while (ids.contains(candidate) && candidate < largest)
        ++candidate;
    ids.insert(candidate);
    return candidate;
}

// Finds the top non-negative id once, so next() need not rescan the set.
FreeIDs::FreeIDs(QSet<qint64>& ids) : m_ids(ids)
{
    for (const qint64 id : std::as_const(ids)) {
        if (id >= 0 && (!m_top || id > *m_top))
            m_top = id;
    }
}

// Follows nextFreeID's order. While the top is below the maximum, each call returns top + 1. Once
// the top is the maximum, the low cursor kept between calls resumes the upward search from where
// it stopped instead of starting again at 1.
qint64 FreeIDs::next()
{
    constexpr qint64 largest = std::numeric_limits<qint64>::max();
    qint64 candidate = 0;
    if (m_top && *m_top != largest) {
        // Nothing above the largest id is in use.
        candidate = *m_top + 1;
    } else {
        // From 1 up; what was taken stays taken, so the search resumes.
        candidate = m_low;
        while (m_ids.contains(candidate) && candidate < largest)
            ++candidate;
        m_low = candidate;
    }
    m_ids.insert(candidate);
    if (!m_top || candidate > *m_top)
        m_top = candidate;
    return candidate;
}

// Keeps only the ids that the allocators above consider when choosing the top.
QSet<qint64> nonNegativeIDs(const QSet<qint64>& ids)
{
    QSet<qint64> kept;
    for (const qint64 id : ids) {
        if (id >= 0)
            kept.insert(id);
    }
    return kept;
}

} // namespace kavro::KavroClipTrimming
