/*
 * Stores the review choices made by hand as a list of clips and lays them over a freshly planned
 * edit. Recording a keep, cut or boundary move first clears the span it covers from the saved list
 * through piecesOutside, then appends the new clip or pieces. apply replays the saved choices in
 * recording order over the plan, each removing whatever plan clips hold inside its span. A plan of
 * valid, non-overlapping clips goes through the ordered merge in Working; any other plan goes
 * through the plain list pass. The merge keeps the plain pass's list order so that fresh ids are
 * handed out in the same order. Afterwards invalid clips are dropped, the rest are sorted,
 * duplicate ids are replaced and, when the plan carried words, the clips are relabelled.
 */
#include "review/KavroReviewDecisions.h"

#include "autoedit/KavroTranscriptLabels.h"
#include "review/KavroTimelineDocument.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

namespace kavro {

namespace {

bool isValid(const ReviewClip& clip)
{
    // NaN fails every comparison, so a NaN start or end makes the clip invalid; a zero-length clip
    // (end equal to start) is invalid too.
    return std::isfinite(clip.start) && clip.end > clip.start && clip.start >= 0 && std::isfinite(clip.end);
}

double lowerBound(const ReviewClip& clip)
{
    // A trimmed clip remembers where it began before the trim, and its span for clearing and
    // laying over reaches back there: start 5 with originalStart 3 gives 3.
    return clip.originalStart.value_or(clip.start);
}

// A saved choice counts only with a sane trimmed beginning.
bool isUsableChoice(const ReviewClip& clip)
{
    const double lower = lowerBound(clip);
    // The remembered beginning may not lie after the current start: start 5 with originalStart 6
    // is not a usable choice.
    return isValid(clip) && std::isfinite(lower) && lower >= 0 && lower <= clip.start;
}

// A piece of `clip` over [start, end], by the piece rule.
ReviewClip pieceOf(ReviewClip clip, double start, double end)
{
    clip.start = start;
    clip.end = end;
    return KavroClipTrimming::asPiece(std::move(clip));
}

QSet<qint64> idsOf(const QList<ReviewClip>& clips)
{
    QSet<qint64> ids;
    for (const ReviewClip& clip : clips)
        ids.insert(clip.id);
    return ids;
}

} // namespace

KavroReviewDecisions KavroReviewDecisions::fromJson(const JsonReader& json)
{
    // The raw array is counted before any clip is decoded, so an oversized list fails before its
    // clips are built.
    const nlohmann::json* list = json.json().contains("clips") ? &json.json().at("clips") : nullptr;
    if (list && list->is_array() && qsizetype(list->size()) > maximumClips)
        json.fail("clips", QStringLiteral("too many review decisions"));
    return { json.read<QList<ReviewClip>>("clips") };
}

void KavroReviewDecisions::toJson(JsonWriter& json) const
{
    json.write("clips", clips);
}

KavroReviewDecisions KavroReviewDecisions::decode(QByteArrayView bytes)
{
    // The size is checked before any parsing starts.
    if (bytes.size() > maximumBytes)
        throw DecodingError(QStringLiteral("The saved review decisions are too large."), QStringLiteral("clips"));
    return JsonReader::decode<KavroReviewDecisions>(bytes);
}

QList<ReviewClip> KavroReviewDecisions::piecesOutside(const ReviewClip& clip, QSet<qint64>& ids, double lower,
                                                      double upper)
{
    // An invalid saved clip yields no pieces, so clearing any range drops it from the list.
    if (!isValid(clip))
        return {};
    const double from = lowerBound(clip);
    // When lower..upper and from..end do not overlap (touching counts as no overlap), the clip
    // stays whole, id included.
    if (!(upper > from && clip.end > lower))
        return { clip };
    QList<ReviewClip> pieces;
    // Whatever part of the trimmed-away beginning lies before the range becomes a cut piece with a
    // new id. Example: start 5, originalStart 3, clearing 4..8 gives the cut piece 3..4, no piece
    // from 5, and after it 8..10 with a new id.
    if (clip.start > from && lower > from) {
        const double end = std::min(lower, clip.start);
        if (end > from) {
            ReviewClip removed = pieceOf(clip, from, end);
            removed.id = KavroTimelineDocument::nextSectionID(ids);
            removed.keep = false;
            removed.reason = removedBeforeReason;
            pieces.append(removed);
        }
    }
    // The piece from the start up to the range keeps the clip's id, because pieceOf works on a
    // copy of the clip.
    if (lower > clip.start)
        pieces.append(pieceOf(clip, clip.start, lower));
    if (clip.end > upper) {
        // If upper falls inside the trimmed-away beginning, the after piece starts at the clip's
        // start, not inside that beginning.
        ReviewClip after = pieceOf(clip, std::max(clip.start, upper), clip.end);
        // The after piece keeps the clip's id only when no earlier piece was made; otherwise the
        // earlier piece or the new cut piece owns the first place.
        after.id = pieces.isEmpty() ? clip.id : KavroTimelineDocument::nextSectionID(ids);
        pieces.append(after);
    }
    pieces.removeIf([](const ReviewClip& piece) { return !isValid(piece); });
    return pieces;
}

void KavroReviewDecisions::clearRange(double lower, double upper)
{
    // The ids are gathered once from the whole list, so each new id is chosen against every saved
    // clip, not just the one being split.
    QSet<qint64> ids = idsOf(clips);
    QList<ReviewClip> kept;
    for (const ReviewClip& clip : std::as_const(clips))
        kept.append(piecesOutside(clip, ids, lower, upper));
    clips = kept;
}

void KavroReviewDecisions::record(const ReviewClip& clip)
{
    if (!isUsableChoice(clip))
        return;
    // The clear starts at the remembered beginning, so a trimmed choice also replaces what was
    // saved over its trimmed-away part.
    clearRange(lowerBound(clip), clip.end);
    clips.append(clip);
}

void KavroReviewDecisions::recordTrim(const KavroClipTrimming::Change& change)
{
    // The comparison is exact: a boundary dragged back to its old time records nothing.
    if (change.before.start == change.after.start && change.before.end == change.after.end)
        return;
    const double lower = change.affectedRange.lower;
    const double upper = change.affectedRange.upper;
    clearRange(lower, upper);
    for (const ReviewClip& clip : change.clips) {
        // Only the affected range was cleared, so clips of the change outside it are skipped and
        // clips crossing its edges are cut to it.
        if (!(clip.start < upper && clip.end > lower))
            continue;
        const double start = std::max(clip.start, lower);
        const double end = std::min(clip.end, upper);
        // A clip wholly inside the range with no remembered beginning goes in unchanged; a clip
        // that was clipped or trimmed goes through the piece rule.
        if (start == clip.start && end == clip.end && !clip.originalStart)
            clips.append(clip);
        else
            clips.append(pieceOf(clip, start, end));
    }
}

namespace {

// The plan's clips are valid and none overlaps another: the condition of the
// ordered merge below.
bool isValidTiling(const QList<ReviewClip>& planned)
{
    QList<std::pair<double, double>> spans;
    spans.reserve(planned.size());
    for (const ReviewClip& clip : planned) {
        if (!isValid(clip))
            return false;
        spans.append({clip.start, clip.end});
    }
    // After sorting by (start, end), only neighbours need comparing; an end equal to the next
    // start still counts as a valid tiling.
    std::sort(spans.begin(), spans.end());
    for (qsizetype i = 0; i + 1 < spans.size(); ++i) {
        if (spans[i].second > spans[i + 1].first)
            return false;
    }
    return true;
}

// The working clips of a merge: disjoint, each at least as long as nothing,
// so ordered by start alone. Each remembers where the list of the plain
// algorithm (the plan in its order, each choice appended, a split clip's
// pieces in its place) would hold it, its origin: the plan's index or the
// plan's size plus the choice's. Pieces of one origin are in time order
// there, so (origin, start) is that list's order, which decides who gets
// which new id.
class Working {
public:
    using Key = std::pair<qint64, double>; // origin, start

    // Both indexes are filled together, because erase expects the id index to hold an entry for
    // every clip in m_byStart.
    void insert(ReviewClip clip, qint64 origin)
    {
        const double start = clip.start;
        m_byID[clip.id].insert({origin, start});
        m_byStart.emplace(start, Entry{std::move(clip), origin});
    }

    // The clips that overlap from…to (start before `to`, end after `from`), in list order.
    QList<ReviewClip> takeOverlapping(double from, double to, QList<qint64>& origins)
    {
        // The working clips are disjoint, so only the clip just before the first start at or after
        // `from` can reach into the span.
        auto it = m_byStart.lower_bound(from);
        if (it != m_byStart.begin() && std::prev(it)->second.clip.end > from)
            --it;
        std::vector<std::map<double, Entry>::iterator> found;
        // The scan stops at the first start at or after `to`; a clip that ends exactly at `from`
        // fails the end test and stays.
        for (; it != m_byStart.end() && it->first < to; ++it) {
            if (it->second.clip.end > from)
                found.push_back(it);
        }
        // Sorting by (origin, start) restores the plain list's order, so the caller splits clips
        // and draws new ids in the same sequence as layInOrder.
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
            return Key{a->second.origin, a->first} < Key{b->second.origin, b->first};
        });
        QList<ReviewClip> taken;
        taken.reserve(qsizetype(found.size()));
        origins.clear();
        for (const auto& entry : found) {
            origins.append(entry->second.origin);
            taken.append(erase(entry));
        }
        return taken;
    }

    // Every clip with `id` gets a new one, in list order.
    void renumber(qint64 id, KavroClipTrimming::FreeIDs& ids)
    {
        const auto holders = m_byID.find(id);
        if (holders == m_byID.end())
            return;
        // The key set is moved out and its entry erased before the loop, because the loop inserts
        // into m_byID, which may rehash it.
        const std::set<Key> keys = std::move(holders->second);
        m_byID.erase(holders);
        for (const Key& key : keys) {
            // Starts are unique among disjoint, non-empty clips, so the start alone finds the
            // entry.
            Entry& entry = m_byStart.at(key.second);
            entry.clip.id = ids.next();
            m_byID[entry.clip.id].insert(key);
        }
    }

    QList<ReviewClip> clips() const
    {
        QList<ReviewClip> all;
        all.reserve(qsizetype(m_byStart.size()));
        // The map iterates in start order, which for disjoint clips is timeline order.
        for (const auto& [start, entry] : m_byStart)
            all.append(entry.clip);
        return all;
    }

private:
    struct Entry {
        ReviewClip clip;
        qint64 origin = 0;
    };

    ReviewClip erase(std::map<double, Entry>::iterator it)
    {
        ReviewClip clip = std::move(it->second.clip);
        const auto holders = m_byID.find(clip.id);
        // The id index is updated first, while the origin and start can still be read through the
        // iterator.
        holders->second.erase({it->second.origin, it->first});
        if (holders->second.empty())
            m_byID.erase(holders);
        m_byStart.erase(it);
        return clip;
    }

    std::map<double, Entry> m_byStart;
    std::unordered_map<qint64, std::set<Key>> m_byID;
};

// The plain algorithm, one pass over the working list per choice; for a plan
// whose own clips overlap or are invalid, which the merge cannot order.
QList<ReviewClip> layInOrder(const QList<ReviewClip>& planned, const QList<ReviewClip>& saved,
                             KavroClipTrimming::FreeIDs& ids)
{
    QList<ReviewClip> working = planned;
    for (const ReviewClip& choice : saved) {
        if (!isUsableChoice(choice))
            continue;
        const double from = lowerBound(choice);
        QList<ReviewClip> remaining;
        for (const ReviewClip& clip : std::as_const(working)) {
            // Clips that do not overlap from..choice.end stay in their place in the list.
            if (!(clip.start < choice.end && clip.end > from)) {
                remaining.append(clip);
                continue;
            }
            // The piece before the choice keeps the clip's id, and the after piece gets a new one
            // only when a before piece exists. Example: clip 0..10 with id 1 and choice 4..6 give
            // 0..4 with id 1 and 6..10 with a new id.
            const bool before = clip.start < from;
            if (before)
                remaining.append(pieceOf(clip, clip.start, from));
            if (clip.end > choice.end) {
                ReviewClip after = pieceOf(clip, choice.end, clip.end);
                after.id = before ? ids.next() : clip.id;
                remaining.append(after);
            }
        }
        // Any clip already holding the choice's id is renumbered, so the appended choice keeps its
        // own id.
        for (ReviewClip& clip : remaining) {
            if (clip.id == choice.id)
                clip.id = ids.next();
        }
        ReviewClip kept = choice;
        kept.reason = KavroReviewDecisions::savedChoiceReason;
        remaining.append(kept);
        working = remaining;
    }
    return working;
}

// The same, as an ordered merge: each choice touches only the clips it
// overlaps, found by their start.
QList<ReviewClip> layMerged(const QList<ReviewClip>& planned, const QList<ReviewClip>& saved,
                            KavroClipTrimming::FreeIDs& ids)
{
    Working working;
    // A plan clip's origin is its index in the plan.
    for (qsizetype i = 0; i < planned.size(); ++i)
        working.insert(planned[i], i);
    QList<qint64> origins;
    for (qsizetype k = 0; k < saved.size(); ++k) {
        const ReviewClip& choice = saved[k];
        if (!isUsableChoice(choice))
            continue;
        const double from = lowerBound(choice);
        // takeOverlapping fills `origins` in step with the returned clips, in list order.
        const QList<ReviewClip> overlapped = working.takeOverlapping(from, choice.end, origins);
        for (qsizetype i = 0; i < overlapped.size(); ++i) {
            const ReviewClip& clip = overlapped[i];
            const bool before = clip.start < from;
            if (before)
                working.insert(pieceOf(clip, clip.start, from), origins[i]);
            if (clip.end > choice.end) {
                ReviewClip after = pieceOf(clip, choice.end, clip.end);
                after.id = before ? ids.next() : clip.id;
                working.insert(std::move(after), origins[i]);
            }
        }
        // Renumbering happens in list order, like the renumbering loop of layInOrder, before the
        // choice itself is inserted.
        working.renumber(choice.id, ids);
        ReviewClip kept = choice;
        kept.reason = KavroReviewDecisions::savedChoiceReason;
        // A choice's origin comes after every plan index, in recording order, just as the plain
        // pass appends it.
        working.insert(std::move(kept), planned.size() + k);
    }
    return working.clips();
}

} // namespace

QList<ReviewClip> KavroReviewDecisions::apply(const QList<ReviewClip>& planned,
                                              const std::optional<PhoneSilenceAnalysis>& analysis,
                                              const QList<ReviewClip>& saved)
{
    // plannedWords stays empty only when no plan clip carries words; in that case no relabelling
    // happens at the end.
    std::optional<QList<PhoneAutoEditWord>> plannedWords;
    for (const ReviewClip& clip : planned) {
        if (clip.words) {
            if (!plannedWords)
                plannedWords.emplace();
            plannedWords->append(*clip.words);
        }
    }
    // FreeIDs is built from both lists, so new ids are chosen against the plan's ids and the
    // choices' ids alike.
    QSet<qint64> idSet = idsOf(planned) + idsOf(saved);
    KavroClipTrimming::FreeIDs ids(idSet);

    // The merge needs valid, disjoint plan clips to order them by start; any other plan takes the
    // plain pass.
    QList<ReviewClip> working = isValidTiling(planned) ? layMerged(planned, saved, ids) : layInOrder(planned, saved, ids);

    working.removeIf([](const ReviewClip& clip) { return !isValid(clip); });
    KavroClipTrimming::sortInTimelineOrder(working);
    QSet<qint64> seen;
    seen.reserve(working.size());
    // After sorting, the first clip in timeline order keeps a shared id and each later holder gets
    // a new one.
    for (ReviewClip& clip : working) {
        if (seen.contains(clip.id))
            clip.id = ids.next();
        seen.insert(clip.id);
    }
    if (!plannedWords)
        return working;
    // Without an analysis, a frame rate of 0 and no levels are passed to the labelling.
    return KavroTranscriptLabels::labelClips(working, plannedWords, analysis ? analysis->fps : 0,
                                             analysis ? std::optional(analysis->levels) : std::nullopt);
}

} // namespace kavro
