// The take planner's last step: the chosen readings and the audio levels
// become kept and deleted sections of the recording.

#include "autoedit/KavroScriptTakePlanner.h"

#include "autoedit/KavroAutomaticSilence.h"
#include "autoedit/KavroScriptTakePlannerDetail.h"
#include "autoedit/KavroTranscriptLabels.h"

#include <QtCore/QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace kavro::KavroScriptTakePlanner {

using namespace detail;
using FrameRange = PhoneSilenceAnalyzer::FrameRange;

namespace {

// Every notice constant below is appended to the result's flags at most once per plan. The
// exception is uncoveredNotice, which yields one entry for each script unit with uncovered words.
// This one is the only flag of a rejected input.
const QString invalidInputNotice =
    QStringLiteral("The audio analysis or silence settings are invalid; no edit was produced.");
const QString noReadingNotice = QStringLiteral(
    "No reliable reading matched the script. All source sections remain available for review; no take was silently "
    "selected.");
const QString foreignWordsNotice = QStringLiteral(
    "Some selected passages contain extra or differently recognized words. Check those readings; transcript matching "
    "cannot verify every audible word.");
const QString estimatedWordsNotice = QStringLiteral(
    "Some selected words have estimated timing because speech recognition did not return a reliable word boundary. "
    "Check those cuts before exporting.");
const QString removedPassageNotice = QStringLiteral(
    "A complete passage was removed after local recognition confirmed wording that differed from the script. "
    "Matching fragments were not spliced into a broken sentence.");
const QString paraphraseNotice = QStringLiteral(
    "A possible paraphrase was kept as a complete passage for review because its semantic meaning could not be "
    "confirmed. Unmatched words are not counted as script coverage.");
const QString unscoredNotice = QStringLiteral(
    "Some possible paraphrases could not be checked semantically. The edit uses verified word matches; review the "
    "coverage notices.");
const QString movedProofNotice = QStringLiteral(
    "A local wording check placed a boundary outside its original passage. The correction was confined to that "
    "passage; check the adjoining word before exporting.");
const QString longGapsNotice = QStringLiteral(
    "Some speech timestamps include long gaps. Silence settings trimmed those gaps; check the adjoining word "
    "boundaries before export.");

// Besides being a section's reason, keptWhy is compared by value after labelling: a kept clip that
// still carries it and has no words is relabelled soundOnlyWhy.
const QString keptWhy =
    QStringLiteral("Selected ordered reading of the script; known spoken words are protected.");
// A kept section where no word was recognized: room noise or a sound above
// the threshold inside a reading. No spoken word is protected there.
const QString soundOnlyWhy = QStringLiteral(
    "Kept for sound above the silence threshold inside the selected reading; no recognized words are in it.");
const QString provenWhy = QStringLiteral(
    "Selected complete reading after a local second recognition clarified the wording.");
const QString paraphraseWhy = QStringLiteral(
    "Possible paraphrase kept as a complete passage for review; semantic meaning is unconfirmed.");
const QString deletedWhy = QStringLiteral("Outside the selected reading, or removed by your silence settings.");
const QString removedWhy = QStringLiteral(
    "Removed as a complete passage after a local wording check; script meaning did not match.");
// When a section is both estimated and an unconfirmed paraphrase, this flag comes first, joined to
// paraphraseFlag by one space.
const QString estimatedFlag =
    QStringLiteral("Some word boundaries in this section are estimated. Check the cut before exporting.");
const QString paraphraseFlag = QStringLiteral(
    "Check this complete reading. Unmatched wording was not claimed as script coverage.");

// Kept runs shorter than this are noise unless they carry a chosen word.
constexpr double shortestKeptRun = 0.2;
// A stretched word's neighbour counts as following it closely within this.
constexpr double closeFollower = 0.15;

// The coverage notice of one unit.
QString uncoveredNotice(const Unit& unit, qint64 uncovered)
{
    // For a unit of 5 script words with 2 uncovered, the text reads "… 2 of 5 words were not
    // confidently covered …"; the total is the unit's range count.
    return QStringLiteral("Check script passage: \u201C") + unit.text + QStringLiteral("\u201D. ")
        + QString::number(uncovered) + QStringLiteral(" of ") + QString::number(unit.range.count())
        + QStringLiteral(" words were not confidently covered; wording or speech recognition may differ.");
}

// Bounds are inclusive, so 0.5 passes [0.5, 1]; a missing or non-finite confidence never passes.
bool confidenceWithin(const PhoneAutoEditWord& word, double low, double high)
{
    return word.confidence && std::isfinite(*word.confidence) && *word.confidence >= low && *word.confidence <= high;
}

// Stretched means the timestamped span is longer than what KavroAutomaticSilence considers
// plausible for that text.
bool isStretched(const PhoneAutoEditWord& word)
{
    return word.end - word.start > KavroAutomaticSilence::plausibleLength(word.word);
}

// Comparing the optional with 0.0 is true only when a confidence is present and exactly zero; a
// word with no confidence is not estimated.
bool isEstimated(const PhoneAutoEditWord& word)
{
    return word.confidence == 0.0;
}

// Ranges are half-open; an equal range counts as within.
bool isWithin(const IndexRange& inner, const IndexRange& outer)
{
    return inner.lowerBound >= outer.lowerBound && inner.upperBound <= outer.upperBound;
}

// Frame indices of times, limited to 0...frameCount (a time that is not a
// number counts as 0), so no computed index ever falls outside the mask.
class FrameGrid {
public:
    // fps must be finite and positive; both users check that before building a grid.
    FrameGrid(double fps, qint64 frameCount)
        : m_fps(fps)
        , m_count(frameCount)
    {
    }

    qint64 count() const { return m_count; }
    double fps() const { return m_fps; }
    // At 50 fps, 1.234 s is frame 61.7, so floor gives 61 and ceil gives 62; results outside the
    // grid are bounded.
    qint64 floor(double seconds) const { return bounded(std::floor(m_fps * seconds)); }
    qint64 ceil(double seconds) const { return bounded(std::ceil(m_fps * seconds)); }
    // Not bounded; it converts a frame index, or a frame count, back to seconds.
    double time(qint64 frame) const { return double(frame) / m_fps; }

private:
    qint64 bounded(double frame) const
    {
        // The negated test also sends NaN to 0, along with negative and zero frames.
        if (!(frame > 0))
            return 0;
        // Anything at or past the count becomes the count itself, which is valid as an exclusive
        // upper bound.
        return frame >= double(m_count) ? m_count : qint64(frame);
    }

    double m_fps;
    qint64 m_count;
};

// Frame ranges collected first and laid down together: however many words
// overlap, marking costs one pass over the frames.
class FrameCover {
public:
    // One slot more than the frames, so a range ending exactly at frameCount still has a slot for
    // its closing step.
    explicit FrameCover(qint64 frameCount)
        : m_steps(frameCount + 1, 0)
    {
    }

    // A difference array over half-open [lower, upper); empty or reversed ranges add nothing.
    // Bounds must lie in 0...frameCount, which FrameGrid results guarantee.
    void add(qint64 lower, qint64 upper)
    {
        if (upper <= lower)
            return;
        ++m_steps[lower];
        --m_steps[upper];
    }

    // Calls apply(frame) for every frame inside at least one range.
    template <typename Apply>
    void forEachCovered(Apply apply) const
    {
        // The running sum is the number of ranges covering f. After add(2,5) and add(4,6) the
        // depths for frames 2..5 are 1,1,2,1, so frames 2 to 5 are visited once each. The last
        // slot only holds closing steps and is never visited.
        qint64 depth = 0;
        for (qint64 f = 0; f + 1 < m_steps.size(); ++f) {
            depth += m_steps[f];
            if (depth > 0)
                apply(f);
        }
    }

private:
    QList<qint64> m_steps;
};

// Calls visit(a, b, value) for every maximal run [a, b) of equal values.
template <typename Visit>
void forEachRun(const QList<bool>& mask, Visit visit)
{
    // An empty mask visits nothing; [true, true, false] visits (0,2,true) then (2,3,false).
    for (qint64 a = 0; a < mask.size();) {
        qint64 b = a;
        while (b < mask.size() && mask[b] == mask[a])
            ++b;
        visit(a, b, mask[a]);
        a = b;
    }
}

// Words in start order, with the latest end so far: the words that may
// overlap a time are found without walking all of them.
class WordIndex {
public:
    // The words are copied and stable-sorted, so words with equal starts keep their given order.
    explicit WordIndex(const QList<PhoneAutoEditWord>& words)
        : m_words(words)
    {
        std::stable_sort(m_words.begin(), m_words.end(),
                         [](const PhoneAutoEditWord& a, const PhoneAutoEditWord& b) { return a.start < b.start; });
        // m_latestEnd[i] is the largest end among the first i+1 sorted words, so it never
        // decreases and can be binary-searched.
        double latest = -std::numeric_limits<double>::infinity();
        for (const PhoneAutoEditWord& word : std::as_const(m_words)) {
            latest = std::max(latest, word.end);
            m_latestEnd.append(latest);
        }
    }

    // Built on forEachOverlapping; the walk is not cut short once a word is found.
    bool anyOverlapping(double start, double end) const
    {
        bool found = false;
        forEachOverlapping(start, end, [&](const PhoneAutoEditWord&) { found = true; });
        return found;
    }

    // Calls visit(word) for every word that starts before `end` and ends
    // after `start`, in start order.
    template <typename Visit>
    void forEachOverlapping(double start, double end, Visit visit) const
    {
        // Every word before the first running end greater than start ends at or before start, so
        // it cannot overlap. With words (0,1), (0.5,3), (2,2.5) the running ends are 1, 3, 3; for
        // start 1.5 the walk begins at index 1. The comparisons are strict, so a word only
        // touching the interval is skipped.
        auto from = std::upper_bound(m_latestEnd.begin(), m_latestEnd.end(), start) - m_latestEnd.begin();
        for (; from < m_words.size() && m_words[from].start < end; ++from) {
            if (m_words[from].end > start)
                visit(m_words[from]);
        }
    }

private:
    QList<PhoneAutoEditWord> m_words;
    QList<double> m_latestEnd;
};

// Where a reading was said: from its first word's start to its last word's end.
struct TimeSpan {
    double start = 0;
    double end = 0;

    // Strict on both sides: spans that only touch at an edge do not overlap.
    bool overlaps(double a, double b) const { return start < b && end > a; }
};

// The reading's wordRange must be non-empty and inside words. The result depends on which word
// list is passed; plan passes both the original and the refined list.
TimeSpan spanOf(const Candidate& reading, const QList<PhoneAutoEditWord>& words)
{
    return { words.at(reading.wordRange.lowerBound).start, words.at(reading.wordRange.upperBound - 1).end };
}

// One chosen reading with what the judgements and proofs say about it.
struct ChosenReading {
    Candidate reading;
    // Set only when the proof's resolution is equivalent; it points into the proofs map that plan
    // keeps alive.
    const AlternateProof* proof = nullptr;   // only an equivalent proof
    bool unconfirmedParaphrase = false;
    // Fraction of the reading's script words that are backed; it becomes the score of the kept
    // sections it overlaps.
    double support = 0;
    QList<PhoneAutoEditWord> proofWords;     // clamped to the reading, only with a proof
};

// Any finite threshold t maps to round(min(t, 60) − 60) dBFS, so 25.4 gives −35 and 80 gives 0. A
// negative threshold gives −60 and a non-finite one −34. No clips are produced.
PhoneAutoEditResult invalidResult(const PhoneSilenceParams& params)
{
    PhoneAutoEditResult result;
    if (!std::isfinite(params.threshold))
        result.thresholdDBFS = -34;
    else if (params.threshold < 0)
        result.thresholdDBFS = -60;
    else
        result.thresholdDBFS = qint64(std::round(std::min(params.threshold, 60.0) - 60));
    result.thresholdConfidence = 1;
    result.params = params;
    result.flags = { invalidInputNotice };
    return result;
}

// The frame count of the mask: the prepared duration at `fps`, at least one
// frame, at most the levels.
qint64 frameCountOf(double fps, double duration, qsizetype levelCount)
{
    // At 50 fps a 10.01 s duration needs ceil(500.5) = 501 frames, which becomes 480 with 480
    // levels. A NaN or non-positive duration fails the test and yields one frame.
    const double frames = std::ceil(fps * duration);
    if (!(frames >= 1))
        return std::min<qint64>(1, levelCount);
    return frames >= double(levelCount) ? qint64(levelCount) : qint64(frames);
}

} // namespace

// Returns a copy of words in which the first word of some chosen readings starts later. This
// applies when that word is stretched and its confident second word starts inside it or at most
// 0.15 s after its end. The new start is a little before the last sound run reaching that word's
// end. With invalid fps the copy is returned unchanged.
QList<PhoneAutoEditWord> refineLeadingWords(const QList<Candidate>& chosen, const QList<PhoneAutoEditWord>& words,
                                            const QList<FrameRange>& globalRuns, const QList<float>& levels,
                                            bool automaticSilence, qint64 frameCount, double fps,
                                            const PhoneSilenceParams& params)
{
    QList<PhoneAutoEditWord> refined = words;
    if (!std::isfinite(fps) || !(fps > 0))
        return refined;
    // The count is clamped to the levels so that slicing levels by grid frames stays in range.
    const FrameGrid grid(fps, std::clamp<qint64>(frameCount, 0, levels.size()));
    for (const Candidate& reading : chosen) {
        if (reading.wordRange.count() < 2)
            continue;
        const PhoneAutoEditWord& first = words.at(reading.wordRange.lowerBound);
        const PhoneAutoEditWord& second = words.at(reading.wordRange.lowerBound + 1);
        const double s = first.start;
        const double e = first.end;
        if (!isStretched(first) || !confidenceWithin(second, 0.5, 1) || second.start < s
            || second.start > e + closeFollower)
            continue;
        // m is the frame holding the word's end; 0 means the word ends at the very start and there
        // is nothing to search.
        const qint64 m = grid.ceil(e);
        if (m < 1)
            continue;

        // By default the runs are the whole recording's runs at the user's threshold with no
        // padding. Automatic silence may replace them with runs found under settings local to this
        // word.
        QList<FrameRange> runs = globalRuns;
        if (automaticSilence) {
            const QList<PhoneAutoEditWord> following =
                words.mid(reading.wordRange.lowerBound + 1, reading.wordRange.count() - 1);
            if (const auto local = KavroAutomaticSilence::localSettings(levels, first.word, following, fps, s, e, params)) {
                const qint64 lower = grid.floor(s);
                // The local window runs from the word's start to 0.15 s past its end, capped at
                // the end of the levels. The found runs are shifted back to whole-recording
                // frames. If the window is empty, the global runs stay.
                const qint64 upper = grid.ceil(std::min(e + closeFollower, double(levels.size()) / fps));
                if (lower < upper) {
                    runs.clear();
                    const auto found = PhoneSilenceAnalyzer::keptRanges(levels.mid(lower, upper - lower), fps,
                                                                        local->first, local->second, 0, 0);
                    for (const FrameRange& run : found.ranges)
                        runs.append({ run.lower + lower, run.upper + lower });
                }
            }
        }

        // Picks the last run, in list order, that begins before the word's end frame.
        const FrameRange* last = nullptr;
        for (const FrameRange& run : std::as_const(runs)) {
            if (run.lower < m)
                last = &run;
        }
        if (!last)
            continue;
        // The run must end no more than guard frames before m, and after the word's start. At 50
        // fps the guard is ceil(7.5) = 8 frames.
        const qint64 guard = std::max<qint64>(1, qint64(std::ceil(closeFollower * fps)));
        if (last->upper < m - guard || !(grid.time(last->upper) > s))
            continue;
        const double overlap = std::min(grid.time(last->upper), e) - std::max(s, grid.time(last->lower));
        // The sound must cover at least max(2 frames, 0.08 s) of the word; at 50 fps that is 0.08
        // s.
        if (overlap + 1e-9 < std::max(2 / fps, 0.08))
            continue;
        // The start moves to max(2 frames, 0.04 s) before the run, never earlier than the old
        // start. For s = 1.0, e = 2.5 and a run from frame 100 at 50 fps (2.0 s), the new start is
        // 1.96. It is applied only when strictly inside the word.
        const double start = std::max(s, grid.time(last->lower) - std::max(2 / fps, 0.04));
        if (s < start && start < e)
            refined[reading.wordRange.lowerBound].start = start;
    }
    return refined;
}

// Turns the chosen readings into ordered keep and delete clips covering the frames, with notices.
// The keep mask is built in this order: chosen readings, proof words, padding, cuts, then
// short-run removal. Cutting after padding stops padding from re-admitting unchosen words or
// restarts.
PhoneAutoEditResult plan(const Prepared& prepared, const QList<float>& levels, double fps,
                         const PhoneSilenceParams& params, const Scores& scores, const Alternates& alternates,
                         bool automaticSilence)
{
    // Any invalid setting, rate or level ends here with no clips and a single notice.
    if (!params.isValid() || !std::isfinite(fps) || !(fps > 0) || levels.isEmpty()
        || std::any_of(levels.begin(), levels.end(), [](float level) { return !std::isfinite(level); }))
        return invalidResult(params);

    // Choice.
    const AlternateProofs proofs = alternateProofs(prepared, alternates);
    const QList<Candidate> chain = chooseCandidates(prepared, scores);
    const QList<Candidate> chosenReadings = applySemanticReadings(chain, prepared, scores, proofs);
    // Only equivalent proofs count; a mismatch proof is used later for removed passages, not here.
    const auto equivalentProofOf = [&](const Candidate& reading) -> const AlternateProof* {
        if (!reading.semanticID)
            return nullptr;
        const auto found = proofs.constFind(*reading.semanticID);
        return found != proofs.constEnd() && found->resolution == WordingResolution::equivalent ? &*found : nullptr;
    };

    QList<ChosenReading> chosen;
    for (const Candidate& reading : chosenReadings) {
        ChosenReading entry;
        entry.reading = reading;
        entry.proof = equivalentProofOf(reading);
        const std::optional<double> score = reading.semanticID ? scoreOf(scores, *reading.semanticID) : std::nullopt;
        // A semantic reading with neither an equivalent proof nor an accepted score is kept but
        // marked for review.
        entry.unconfirmedParaphrase = reading.semanticID && !entry.proof && !isAcceptedScore(score);
        const double span = double(reading.scriptRange.count());
        // The order is proof hits, then a score in [0, 1], then the reading's own hits, each over
        // the script span. For example, 3 hits over 4 script words give 0.75; an empty script span
        // gives 0.
        if (entry.proof)
            entry.support = span > 0 ? double(entry.proof->hits.size()) / span : 0;
        else if (score && std::isfinite(*score) && *score >= 0 && *score <= 1)
            entry.support = *score;
        else
            entry.support = span > 0 ? double(reading.hits.size()) / span : 0;
        chosen.append(entry);
    }

    // A passage counts as removed only if its score is low and its proof is a mismatch. It must
    // also contain some reading of chain, the choice before semantic readings were applied, in
    // both script and word ranges. These passages only affect deleted sections' reasons and one
    // notice.
    QList<Candidate> removedPassages;
    for (const Candidate& passage : prepared.candidates) {
        if (!passage.semanticID || !isLowScore(scoreOf(scores, *passage.semanticID)))
            continue;
        const auto proof = proofs.constFind(*passage.semanticID);
        if (proof == proofs.constEnd() || proof->resolution != WordingResolution::mismatch)
            continue;
        if (std::any_of(chain.begin(), chain.end(), [&](const Candidate& reading) {
                return isWithin(reading.scriptRange, passage.scriptRange)
                    && isWithin(reading.wordRange, passage.wordRange);
            }))
            removedPassages.append(passage);
    }

    // Coverage and the notices on the choice.
    QStringList flags;
    // Script indices counted as covered: proof hits for a proven reading, the whole script range
    // for an accepted semantic score, otherwise the reading's own hits.
    QSet<qint64> covered;
    for (const ChosenReading& entry : std::as_const(chosen)) {
        const Candidate& reading = entry.reading;
        if (entry.proof) {
            covered.unite(QSet<qint64>(entry.proof->hits.begin(), entry.proof->hits.end()));
        } else if (reading.semanticID && isAcceptedScore(scoreOf(scores, *reading.semanticID))) {
            for (qint64 i = reading.scriptRange.lowerBound; i < reading.scriptRange.upperBound; ++i)
                covered.insert(i);
        } else {
            covered.unite(QSet<qint64>(reading.hits.begin(), reading.hits.end()));
        }
    }
    for (const Unit& unit : prepared.units) {
        qint64 uncovered = 0;
        for (qint64 i = unit.range.lowerBound; i < unit.range.upperBound; ++i)
            uncovered += covered.contains(i) ? 0 : 1;
        if (uncovered > 0)
            flags.append(uncoveredNotice(unit, uncovered));
    }
    if (chosen.isEmpty())
        flags.append(noReadingNotice);
    if (std::any_of(chosen.begin(), chosen.end(), [](const ChosenReading& e) { return e.reading.foreignWords > 0; }))
        flags.append(foreignWordsNotice);
    if (std::any_of(chosen.begin(), chosen.end(), [&](const ChosenReading& e) {
            const IndexRange& range = e.reading.wordRange;
            return std::any_of(prepared.words.begin() + range.lowerBound, prepared.words.begin() + range.upperBound,
                               isEstimated);
        }))
        flags.append(estimatedWordsNotice);
    if (!removedPassages.isEmpty())
        flags.append(removedPassageNotice);
    if (std::any_of(chosen.begin(), chosen.end(), [](const ChosenReading& e) { return e.unconfirmedParaphrase; }))
        flags.append(paraphraseNotice);
    // Raised when any semantic question has no score at all, regardless of which readings were
    // chosen.
    if (std::any_of(prepared.semanticQuestions.begin(), prepared.semanticQuestions.end(),
                    [&](const SemanticQuestion& question) { return !scores.contains(question.id); }))
        flags.append(unscoredNotice);

    // Frames and the leading words.
    const FrameGrid grid(fps, frameCountOf(fps, prepared.duration, levels.size()));
    // Frame count comes from the prepared duration, capped by the levels, so it may be shorter
    // than the levels.
    const qint64 frameCount = grid.count();
    // voiced is padded by the user's padding; globalRuns has no padding and only feeds the
    // leading-word refinement.
    const QList<bool> voiced = PhoneSilenceAnalyzer::keptRanges(levels, fps, params.threshold, params.minimumSilence,
                                                                0, params.padding)
                                   .keep;
    const QList<FrameRange> globalRuns =
        PhoneSilenceAnalyzer::keptRanges(levels, fps, params.threshold, params.minimumSilence, 0, 0).ranges;
    const QList<PhoneAutoEditWord> words = refineLeadingWords(chosenReadings, prepared.words, globalRuns, levels,
                                                              automaticSilence, frameCount, fps, params);
    // Set when refinement moved any start, and again below when a chosen reading holds a stretched
    // word.
    bool longGaps = words != prepared.words;

    // Proof words stay inside the passage they prove.
    bool movedProofWord = false;
    QList<PhoneAutoEditWord> reliableProofWords;
    for (ChosenReading& entry : chosen) {
        if (!entry.proof)
            continue;
        // The span comes from the unrefined words, so proof words are clamped to the passage as
        // first recognized.
        const TimeSpan span = spanOf(entry.reading, prepared.words);
        for (PhoneAutoEditWord word : entry.proof->words) {
            const double start = std::max(word.start, span.start);
            const double end = std::min(word.end, span.end);
            // Any clamping raises the notice, even for a word that is then dropped because nothing
            // of it remains.
            movedProofWord = movedProofWord || start != word.start || end != word.end;
            word.start = start;
            word.end = end;
            if (!(word.end > word.start))
                continue;
            entry.proofWords.append(word);
            // Every clamped word is kept for labelling, but only reliable ones add kept frames and
            // protect short runs.
            if (KavroAutomaticSilence::isReliable(word))
                reliableProofWords.append(word);
        }
    }
    if (movedProofWord)
        flags.append(movedProofNotice);

    // The keep mask: the chosen readings' voiced frames and their plausibly
    // timed words.
    QList<bool> keep(frameCount, false);
    // Index of the chosen reading that owns each word, −1 if none. If readings shared a word, the
    // later one would win.
    QList<qint64> owner(words.size(), -1);
    FrameCover voicedInReadings(frameCount);
    FrameCover keptWords(frameCount);
    // Three frames clamped to [0.12, 0.18] s: 30 fps gives 0.12 and 20 fps gives 0.15.
    const double stretchedTail = std::min(std::max(3 / fps, 0.12), 0.18);
    for (qsizetype k = 0; k < chosen.size(); ++k) {
        const IndexRange& range = chosen.at(k).reading.wordRange;
        const TimeSpan span = spanOf(chosen.at(k).reading, words);
        // A reading's whole span is kept only where voiced, while its plausibly timed words are
        // kept whole below.
        voicedInReadings.add(grid.floor(span.start), grid.ceil(span.end));
        for (qint64 w = range.lowerBound; w < range.upperBound; ++w) {
            owner[w] = k;
            const PhoneAutoEditWord& word = words.at(w);
            if (!isStretched(word)) {
                keptWords.add(grid.floor(word.start), grid.ceil(word.end));
                continue;
            }
            // A stretched word is never kept whole, so its long silence is left to the silence
            // settings.
            longGaps = true;
            // A stretched first word whose next word follows closely keeps its
            // own sound, which sits at the end of its span; the pause before
            // it is left to the silence settings.
            if (!automaticSilence || w != range.lowerBound || range.count() < 2 || !confidenceWithin(word, 0.8, 1))
                continue;
            // w + 1 is inside the range, since w is the first word of a range of at least two.
            const PhoneAutoEditWord& next = words.at(w + 1);
            if (confidenceWithin(next, 0.5, 1) && std::abs(next.start - word.end) <= closeFollower)
                keptWords.add(grid.floor(std::max(word.start, word.end - stretchedTail)), grid.ceil(word.end));
        }
    }
    // The reading spans are intersected with the voiced mask; voiced frames past its size are
    // skipped.
    voicedInReadings.forEachCovered([&](qint64 f) {
        if (f < voiced.size() && voiced[f])
            keep[f] = true;
    });
    keptWords.forEachCovered([&](qint64 f) { keep[f] = true; });

    // Completing the mask.
    FrameCover proven(frameCount);
    // Reliable proof words are kept even where the voice mask is silent.
    for (const PhoneAutoEditWord& word : std::as_const(reliableProofWords))
        proven.add(grid.floor(word.start), grid.ceil(word.end));
    proven.forEachCovered([&](qint64 f) { keep[f] = true; });

    const double paddingFrames = std::round(fps * params.padding);
    // Padding in whole frames, rounded and capped at the frame count: 0.1 s at 50 fps is 5 frames,
    // so a kept run [100,150) grows to [95,155).
    const qint64 p = paddingFrames >= double(frameCount) ? frameCount : qint64(paddingFrames);
    if (p > 0) {
        FrameCover padded(frameCount);
        forEachRun(keep, [&](qint64 a, qint64 b, bool kept) {
            if (kept)
                padded.add(std::max<qint64>(0, a - p), std::min(frameCount, b + p));
        });
        padded.forEachCovered([&](qint64 f) { keep[f] = true; });
    }

    FrameCover cut(frameCount);
    for (qsizetype w = 0; w < words.size(); ++w) {
        if (owner[w] < 0)
            cut.add(grid.ceil(words[w].start), grid.floor(words[w].end));
    }
    for (const SecondsRange& range : prepared.restarted)
        cut.add(grid.floor(range.lowerBound), grid.ceil(range.upperBound));
    cut.forEachCovered([&](qint64 f) { keep[f] = false; });

    // Short kept runs are noise unless they carry a chosen word.
    QList<PhoneAutoEditWord> carried = reliableProofWords;
    for (qsizetype w = 0; w < words.size(); ++w) {
        if (owner[w] >= 0)
            carried.append(words[w]);
    }
    const WordIndex protectedWords(carried);
    forEachRun(keep, [&](qint64 a, qint64 b, bool kept) {
        // At 50 fps a 9-frame run lasts 0.18 s, under 0.2, and is dropped unless a protected word
        // strictly overlaps it.
        if (kept && grid.time(b - a) < shortestKeptRun && !protectedWords.anyOverlapping(grid.time(a), grid.time(b)))
            std::fill(keep.begin() + a, keep.begin() + b, false);
    });
    if (longGaps)
        flags.append(longGapsNotice);

    // Sections.
    const WordIndex sectionWords(words);
    QList<PhoneAutoEditClip> sections;
    forEachRun(keep, [&](qint64 a, qint64 b, bool kept) {
        const double start = grid.time(a);
        // The last frame can reach past the duration, so ends are capped; a run starting at or
        // after the duration yields no section.
        const double end = std::min(grid.time(b), prepared.duration);
        if (!(end > start))
            return;

        PhoneAutoEditClip section;
        // Ids are 1-based and count only the sections actually emitted.
        section.id = sections.size() + 1;
        section.start = start;
        section.end = end;
        QStringList texts;
        sectionWords.forEachOverlapping(start, end, [&](const PhoneAutoEditWord& word) {
            const double overlap = std::min(end, word.end) - std::max(start, word.start);
            // A word joins a section when the overlap reaches min(half its length, 0.04 s). A
            // 1.00–1.30 word overlapping a section by 0.10 s joins (needs 0.04); a 1.00–1.05 word
            // overlapping by 0.02 s does not (needs 0.025).
            if (overlap > 0 && overlap + 1e-9 >= std::min((word.end - word.start) / 2, 0.04)) {
                section.words.append(word);
                texts.append(word.word);
            }
        });
        section.transcript = texts.join(QLatin1Char(' '));

        if (kept) {
            section.verdict = QStringLiteral("keep");
            std::optional<double> support;
            bool paraphrase = false;
            bool proven = false;
            // The score is the lowest support among chosen readings whose span strictly overlaps
            // the section, or 0 if none does. Paraphrase and proven are set if any overlapping
            // reading has them.
            for (const ChosenReading& entry : std::as_const(chosen)) {
                if (!spanOf(entry.reading, words).overlaps(start, end))
                    continue;
                support = std::min(support.value_or(entry.support), entry.support);
                paraphrase = paraphrase || entry.unconfirmedParaphrase;
                proven = proven || entry.proof;
            }
            section.score = std::clamp(support.value_or(0), 0.0, 1.0);
            const bool estimated = std::any_of(section.words.begin(), section.words.end(), isEstimated);
            if (paraphrase) {
                section.why = paraphraseWhy;
                section.flag = estimated ? estimatedFlag + QLatin1Char(' ') + paraphraseFlag : paraphraseFlag;
            } else {
                // A paraphrase reason takes priority over provenWhy.
                section.why = proven ? provenWhy : keptWhy;
                if (estimated)
                    section.flag = estimatedFlag;
            }
        } else {
            section.verdict = QStringLiteral("delete");
            section.score = 0;
            // A deleted section overlapping any removed passage's span gets removedWhy; other
            // deleted sections get the general reason.
            const bool removed = std::any_of(removedPassages.begin(), removedPassages.end(), [&](const Candidate& passage) {
                return spanOf(passage, words).overlaps(start, end);
            });
            section.why = removed ? removedWhy : deletedWhy;
        }
        sections.append(section);
    });

    // The words the sections are labelled from: a proven passage's words are
    // the second recognition's.
    QSet<qint64> provenWordIndices;
    // Refined words except those of proven readings, plus every proven reading's clamped proof
    // words. The result is stable-sorted by start, so equal starts keep this order.
    QList<PhoneAutoEditWord> sourceWords;
    for (const ChosenReading& entry : std::as_const(chosen)) {
        if (!entry.proof)
            continue;
        for (qint64 w = entry.reading.wordRange.lowerBound; w < entry.reading.wordRange.upperBound; ++w)
            provenWordIndices.insert(w);
    }
    for (qsizetype w = 0; w < words.size(); ++w) {
        if (!provenWordIndices.contains(w))
            sourceWords.append(words[w]);
    }
    for (const ChosenReading& entry : std::as_const(chosen))
        sourceWords.append(entry.proofWords);
    std::stable_sort(sourceWords.begin(), sourceWords.end(),
                     [](const PhoneAutoEditWord& a, const PhoneAutoEditWord& b) { return a.start < b.start; });

    PhoneAutoEditResult result;
    result.clips = KavroTranscriptLabels::labelPlan(sections, sourceWords, fps, levels);
    // Runs on the clips labelPlan returns, so the empty-word test sees their words, not the
    // sections' own.
    for (PhoneAutoEditClip& clip : result.clips) {
        if (clip.verdict == QLatin1String("keep") && clip.why == keptWhy && clip.words.isEmpty())
            clip.why = soundOnlyWhy;
    }
    // The threshold is reported as threshold − 60, rounded: 26 gives −34. Unlike invalidResult, no
    // cap at 60 is applied here.
    result.thresholdDBFS = qint64(std::round(params.threshold - 60));
    result.thresholdConfidence = 1;
    result.params = { params.threshold, params.minimumSilence, 0.2, params.padding };
    result.flags = flags;
    result.sourceWords = sourceWords;
    return result;
}

} // namespace kavro::KavroScriptTakePlanner
