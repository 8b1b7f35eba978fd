/*
 * Builds and edits the validated section list of one source recording. build checks the source
 * duration and every clip, sorts the clips into timeline order and walks them with a cursor,
 * inserting removed filler sections into gaps so the sections run from 0 to the source duration,
 * with annotations keyed by section id. Edits go through clips(): setKeep and moveBoundary turn
 * the sections back into clips, change them and rebuild, so every result passes the same checks.
 * moveBoundary can attach words from the source word list before the move and relabel the clips
 * after it, around KavroClipTrimming::apply.
 */
#include "review/KavroTimelineDocument.h"

#include "autoedit/KavroTranscriptLabels.h"

#include <QtCore/QHashFunctions>

#include <algorithm>
#include <cmath>

namespace kavro {

namespace {

using Boundary = KavroClipTrimming::Boundary;

// The tolerance on a last section's overrun, over one frame.
constexpr double overrunTolerance = 0.000001;

// A word by its text and times, to drop duplicates.
struct WordKey {
    QString word;
    double start = 0;
    double end = 0;

    friend bool operator==(const WordKey&, const WordKey&) = default;
    // Hashes all three fields that the defaulted equality compares.
    friend size_t qHash(const WordKey& key, size_t seed = 0) { return qHashMulti(seed, key.word, key.start, key.end); }
};

// Without words of the whole source, the clips' own words: finite times,
// each word once (the first occurrence), ordered by start, then end.
std::optional<QList<PhoneAutoEditWord>> sourceWordsOf(const QList<ReviewClip>& clips,
                                                      const std::optional<QList<PhoneAutoEditWord>>& given)
{
    // A given source word list is returned unchanged, neither filtered nor sorted.
    if (given)
        return given;
    // When no clip carries a word list the result is none, which differs from an empty list
    // produced when some clip carries an empty one.
    if (std::none_of(clips.begin(), clips.end(), [](const ReviewClip& clip) { return clip.words.has_value(); }))
        return std::nullopt;
    QSet<WordKey> seen;
    QList<PhoneAutoEditWord> words;
    for (const ReviewClip& clip : clips) {
        for (const PhoneAutoEditWord& word : clip.words.value_or(QList<PhoneAutoEditWord> {})) {
            // Words with NaN or infinite times are dropped.
            if (!std::isfinite(word.start) || !std::isfinite(word.end))
                continue;
            const WordKey key { word.word, word.start, word.end };
            // Only an exact repeat of text, start and end is a duplicate; the same text at other
            // times is kept.
            if (seen.contains(key))
                continue;
            seen.insert(key);
            words.append(word);
        }
    }
    // The stable sort keeps first-seen order among equal times, so two different words both at 1.0
    // to 1.2 stay in clip order.
    std::stable_sort(words.begin(), words.end(), [](const PhoneAutoEditWord& a, const PhoneAutoEditWord& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    return words;
}

KavroTimelineDocument::Annotation fillerAnnotation()
{
    // Fillers carry an empty transcript and the filler reason, with no original start, flag or
    // words.
    return { QString(), KavroTimelineDocument::fillerReason, std::nullopt, std::nullopt, std::nullopt };
}

} // namespace

KavroTimelineDocument::ValidationError::ValidationError(Kind kind, QString sentence, std::optional<qint64> first,
                                                        std::optional<qint64> second)
    : Error(std::move(sentence))
    , m_kind(kind)
    , m_first(first)
    , m_second(second)
{
}

KavroTimelineDocument::ValidationError KavroTimelineDocument::ValidationError::duplicateSectionID(qint64 id)
{
    // Each factory pairs a kind with its sentence and the ids it names; equality compares only
    // kind and ids, never the sentence.
    return { Kind::duplicateSectionID, QStringLiteral("Timeline section %1 has a duplicate identity.").arg(id), id };
}

KavroTimelineDocument::ValidationError KavroTimelineDocument::ValidationError::invalidSection(qint64 id)
{
    return { Kind::invalidSection, QStringLiteral("Timeline section %1 has invalid source times.").arg(id), id };
}

KavroTimelineDocument::ValidationError KavroTimelineDocument::ValidationError::sectionBeyondSource(qint64 id)
{
    return { Kind::sectionBeyondSource, QStringLiteral("Timeline section %1 extends beyond the original video.").arg(id),
             id };
}

KavroTimelineDocument::ValidationError KavroTimelineDocument::ValidationError::overlappingSections(qint64 first,
                                                                                                  qint64 second)
{
    return { Kind::overlappingSections, QStringLiteral("Timeline sections %1 and %2 overlap.").arg(first).arg(second),
             first, second };
}

KavroTimelineDocument::ValidationError KavroTimelineDocument::ValidationError::missingSection(qint64 id)
{
    return { Kind::missingSection, QStringLiteral("Timeline section %1 is no longer available.").arg(id), id };
}

KavroTimelineDocument::ValidationError KavroTimelineDocument::ValidationError::invalidSourceDuration()
{
    return { Kind::invalidSourceDuration, QStringLiteral("The original video has no valid duration.") };
}

KavroTimelineDocument::ValidationError KavroTimelineDocument::ValidationError::invalidBoundaryEdit()
{
    return { Kind::invalidBoundaryEdit,
             QStringLiteral("This boundary cannot be moved without creating an invalid source interval.") };
}

KavroTimelineDocument KavroTimelineDocument::build(const QList<ReviewClip>& clips,
                                                   const std::optional<QString>& sourceIdentity,
                                                   const std::optional<QList<PhoneAutoEditWord>>& sourceWords,
                                                   double sourceDuration, double frameDuration)
{
    // The negated comparison also rejects NaN, and zero, negative and infinite durations throw as
    // well.
    if (!std::isfinite(sourceDuration) || !(sourceDuration > 0))
        throw ValidationError::invalidSourceDuration();
    KavroTimelineDocument document;
    document.m_sourceDuration = sourceDuration;
    // A frame duration outside (0, 1] or non-finite falls back to the default instead of throwing.
    document.m_frameDuration = std::isfinite(frameDuration) && frameDuration > 0 && frameDuration <= 1
        ? frameDuration
        : KavroClipTrimming::defaultFrameDuration;
    document.m_sourceIdentity = sourceIdentity;
    document.m_sourceWords = sourceWordsOf(clips, sourceWords);

    QSet<qint64> ids;
    // The identity and time checks run over the clips in their given order, so the first repeated
    // id throws before anything is sorted.
    for (const ReviewClip& clip : clips) {
        if (ids.contains(clip.id))
            throw ValidationError::duplicateSectionID(clip.id);
        ids.insert(clip.id);
        // A start must lie in [0, duration) and an end must be finite and after the start; an end
        // past the source is handled in the loop below.
        if (!std::isfinite(clip.start) || !(clip.end > clip.start) || !(clip.start < sourceDuration) || clip.start < 0
            || !std::isfinite(clip.end))
            throw ValidationError::invalidSection(clip.id);
    }

    QList<ReviewClip> sorted = clips;
    KavroClipTrimming::sortInTimelineOrder(sorted);
    double cursor = 0;
    // The allocator is handed every clip id, and addFiller draws filler ids from it.
    KavroClipTrimming::FreeIDs freeIDs(ids);
    // A filler spans from the cursor to the given end and is never kept.
    const auto addFiller = [&](double end) {
        const qint64 id = freeIDs.next();
        document.m_sections.append({ id, cursor, end, false });
        document.m_annotations.insert(id, fillerAnnotation());
    };
    for (qsizetype i = 0; i < sorted.size(); ++i) {
        const ReviewClip& clip = sorted.at(i);
        double end = clip.end;
        if (end > sourceDuration) {
            // Only the last clip may overrun, by at most one frame plus the tolerance: with
            // duration 10 and a frame of 1/30, an end of 10.03 is cut back to 10 while 10.05
            // throws.
            if (i + 1 < sorted.size() || end - sourceDuration > document.m_frameDuration + overrunTolerance)
                throw ValidationError::sectionBeyondSource(clip.id);
            end = sourceDuration;
        }
        // The cursor starts at 0 and starts are never negative, so an overlap can only be found
        // from the second clip on, when the last section is the previous clip.
        if (cursor > clip.start)
            throw ValidationError::overlappingSections(document.m_sections.constLast().id, clip.id);
        // Clips that touch exactly get no filler between them.
        if (clip.start > cursor)
            addFiller(clip.start);
        document.m_sections.append({ clip.id, clip.start, end, clip.keep });
        document.m_annotations.insert(clip.id,
                                      { clip.transcript, clip.reason, clip.originalStart, clip.flag, clip.words });
        // The cursor moves to the possibly cut-back end, which is the start the next clip must not
        // precede.
        cursor = end;
    }
    // A trailing gap is filled up to the source duration, so the last section always ends there.
    if (sourceDuration > cursor)
        addFiller(sourceDuration);
    return document;
}

QList<ReviewClip> KavroTimelineDocument::clips() const
{
    QList<ReviewClip> clips;
    clips.reserve(m_sections.size());
    for (const Section& section : m_sections) {
        // A section without an annotation entry gets the filler annotation.
        const Annotation annotation = m_annotations.value(section.id, fillerAnnotation());
        clips.append({ section.id, section.start, section.end, annotation.transcript, section.keep, annotation.reason,
                       annotation.originalStart, annotation.flag, annotation.words });
    }
    return clips;
}

QList<KavroClipTrimming::SecondsRange> KavroTimelineDocument::keptRanges() const
{
    QList<KavroClipTrimming::SecondsRange> ranges;
    for (const Section& section : m_sections) {
        if (section.keep)
            ranges.append({ section.start, section.end });
    }
    return ranges;
}

KavroTimelineDocument KavroTimelineDocument::setKeep(qint64 id, bool keep) const
{
    // The round trip through clips carries fillers as ordinary clips, so rebuilding keeps their
    // ids and adds no new filler.
    QList<ReviewClip> edited = clips();
    const auto found = std::find_if(edited.begin(), edited.end(), [&](const ReviewClip& clip) { return clip.id == id; });
    if (found == edited.end())
        throw ValidationError::missingSection(id);
    found->keep = keep;
    return build(edited, m_sourceIdentity, m_sourceWords, m_sourceDuration, m_frameDuration);
}

KavroTimelineDocument::Transaction KavroTimelineDocument::moveBoundary(qint64 id, Boundary boundary,
                                                                       const std::optional<PhoneSilenceAnalysis>& analysis,
                                                                       bool labelsWords, double requestedTime) const
{
    // The missing id is reported before any words are gathered or the move is tried.
    if (std::none_of(m_sections.begin(), m_sections.end(), [&](const Section& section) { return section.id == id; }))
        throw ValidationError::missingSection(id);
    QList<ReviewClip> current = clips();
    // Each clip receives the source words overlapping the open span from its original start, or
    // its start, to its end: a clip from 2 to 5 with original start 1.5 gets a word from 1.4 to
    // 1.6, but not one that ends exactly at 1.5.
    if (labelsWords && m_sourceWords) {
        for (ReviewClip& clip : current) {
            const double lower = clip.originalStart.value_or(clip.start);
            QList<PhoneAutoEditWord> overlapping;
            for (const PhoneAutoEditWord& word : *m_sourceWords) {
                if (word.start < clip.end && word.end > lower)
                    overlapping.append(word);
            }
            clip.words = overlapping;
        }
    }
    const std::optional<KavroClipTrimming::Change> change =
        KavroClipTrimming::apply(id, boundary, requestedTime, current, m_sourceDuration, m_frameDuration);
    // The trimming step returns nothing when the boundary cannot move, which is reported as an
    // invalid boundary edit.
    if (!change)
        throw ValidationError::invalidBoundaryEdit();

    QList<ReviewClip> moved = change->clips;
    if (labelsWords) {
        // Without an analysis, labelling gets a frame rate of 0 and no levels, the same inputs the
        // transcript cache uses.
        moved = KavroTranscriptLabels::labelClips(moved, m_sourceWords, analysis ? analysis->fps : 0,
                                                  analysis ? std::optional(analysis->levels) : std::nullopt);
    }
    // Rebuilding validates the moved clips again, so any builder error can still be thrown here.
    KavroTimelineDocument result = build(moved, m_sourceIdentity, m_sourceWords, m_sourceDuration, m_frameDuration);
    if (!labelsWords) {
        // A preview does not relabel: sections the move created show no
        // words yet, the others keep what they had.
        for (auto it = result.m_annotations.begin(); it != result.m_annotations.end(); ++it) {
            // Sections whose id existed before take their earlier annotation whole; new ids keep
            // the rebuilt annotation but lose its transcript.
            const auto earlier = m_annotations.constFind(it.key());
            if (earlier != m_annotations.constEnd())
                *it = *earlier;
            else
                it->transcript.clear();
        }
    }

    const QList<ReviewClip> resultClips = result.clips();
    const auto after =
        std::find_if(resultClips.begin(), resultClips.end(), [&](const ReviewClip& clip) { return clip.id == id; });
    // The moved section is looked up again by id in the rebuilt clips to serve as the change's
    // after state.
    if (after == resultClips.end())
        throw ValidationError::invalidBoundaryEdit();
    return { result, { change->before, *after, resultClips, boundary, change->affectedRange } };
}

qint64 KavroTimelineDocument::nextSectionID(QSet<qint64>& ids)
{
    // Delegates to the trimming module's id rule, which takes the set of ids in use.
    return KavroClipTrimming::nextFreeID(ids);
}

} // namespace kavro
