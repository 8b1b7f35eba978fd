#include "review/KavroReviewDecisions.h"

#include "autoedit/KavroTranscriptLabels.h"
#include "review/KavroTimelineDocument.h"

#include <algorithm>
#include <cmath>

namespace kavro {

namespace {

bool isValid(const ReviewClip& clip)
{
    return std::isfinite(clip.start) && clip.end > clip.start && clip.start >= 0 && std::isfinite(clip.end);
}

double lowerBound(const ReviewClip& clip)
{
    return clip.originalStart.value_or(clip.start);
}

// A saved choice counts only with a sane trimmed beginning.
bool isUsableChoice(const ReviewClip& clip)
{
    const double lower = lowerBound(clip);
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
    if (bytes.size() > maximumBytes)
        throw DecodingError(QStringLiteral("The saved review decisions are too large."), QStringLiteral("clips"));
    return JsonReader::decode<KavroReviewDecisions>(bytes);
}

QList<ReviewClip> KavroReviewDecisions::piecesOutside(const ReviewClip& clip, QSet<qint64>& ids, double lower,
                                                      double upper)
{
    if (!isValid(clip))
        return {};
    const double from = lowerBound(clip);
    if (!(upper > from && clip.end > lower))
        return { clip };
    QList<ReviewClip> pieces;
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
    if (lower > clip.start)
        pieces.append(pieceOf(clip, clip.start, lower));
    if (clip.end > upper) {
        ReviewClip after = pieceOf(clip, std::max(clip.start, upper), clip.end);
        after.id = pieces.isEmpty() ? clip.id : KavroTimelineDocument::nextSectionID(ids);
        pieces.append(after);
    }
    pieces.removeIf([](const ReviewClip& piece) { return !isValid(piece); });
    return pieces;
}

void KavroReviewDecisions::clearRange(double lower, double upper)
{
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
    clearRange(lowerBound(clip), clip.end);
    clips.append(clip);
}

void KavroReviewDecisions::recordTrim(const KavroClipTrimming::Change& change)
{
    if (change.before.start == change.after.start && change.before.end == change.after.end)
        return;
    const double lower = change.affectedRange.lower;
    const double upper = change.affectedRange.upper;
    clearRange(lower, upper);
    for (const ReviewClip& clip : change.clips) {
        if (!(clip.start < upper && clip.end > lower))
            continue;
        const double start = std::max(clip.start, lower);
        const double end = std::min(clip.end, upper);
        if (start == clip.start && end == clip.end && !clip.originalStart)
            clips.append(clip);
        else
            clips.append(pieceOf(clip, start, end));
    }
}

QList<ReviewClip> KavroReviewDecisions::apply(const QList<ReviewClip>& planned,
                                              const std::optional<PhoneSilenceAnalysis>& analysis,
                                              const QList<ReviewClip>& saved)
{
    std::optional<QList<PhoneAutoEditWord>> plannedWords;
    for (const ReviewClip& clip : planned) {
        if (clip.words)
            plannedWords = plannedWords.value_or(QList<PhoneAutoEditWord> {}) + *clip.words;
    }
    QSet<qint64> ids = idsOf(planned) + idsOf(saved);

    QList<ReviewClip> working = planned;
    for (const ReviewClip& choice : saved) {
        if (!isUsableChoice(choice))
            continue;
        const double from = lowerBound(choice);
        QList<ReviewClip> remaining;
        for (const ReviewClip& clip : std::as_const(working)) {
            if (!(clip.start < choice.end && clip.end > from)) {
                remaining.append(clip);
                continue;
            }
            const bool before = clip.start < from;
            if (before)
                remaining.append(pieceOf(clip, clip.start, from));
            if (clip.end > choice.end) {
                ReviewClip after = pieceOf(clip, choice.end, clip.end);
                after.id = before ? KavroTimelineDocument::nextSectionID(ids) : clip.id;
                remaining.append(after);
            }
        }
        for (ReviewClip& clip : remaining) {
            if (clip.id == choice.id)
                clip.id = KavroTimelineDocument::nextSectionID(ids);
        }
        ReviewClip kept = choice;
        kept.reason = savedChoiceReason;
        remaining.append(kept);
        working = remaining;
    }

    working.removeIf([](const ReviewClip& clip) { return !isValid(clip); });
    KavroClipTrimming::sortInTimelineOrder(working);
    QSet<qint64> seen;
    for (ReviewClip& clip : working) {
        if (seen.contains(clip.id))
            clip.id = KavroTimelineDocument::nextSectionID(ids);
        seen.insert(clip.id);
    }
    if (!plannedWords)
        return working;
    return KavroTranscriptLabels::labelClips(working, plannedWords, analysis ? analysis->fps : 0,
                                             analysis ? std::optional(analysis->levels) : std::nullopt);
}

} // namespace kavro
