// Relabelling finds each word's sections and each section's words without
// visiting every pair: its results must be those of the plain pairwise search,
// written out here word by word over every section, on awkward inputs and on
// a review a hundred times the usual size.
#include "autoedit/KavroAutomaticSilence.h"
#include "autoedit/KavroTranscriptLabels.h"

#include <QtCore/QStringList>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavro {
namespace {

namespace TL = KavroTranscriptLabels;

// A NaN start and infinite bounds feed the odd sections and words below; every comparison with NaN
// is false, so such a bound never passes an interval or overlap test.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- the pairwise reference -------------------------------------------------------

namespace reference {

// A word as it will be placed: times possibly tightened to its loud frames, `uncertain` carried
// into its label, and `tailAnchor` choosing the section by a point near the word's end instead of
// by overlap.
struct Projection {
    PhoneAutoEditWord word;
    bool uncertain = false;
    bool tailAnchor = false;
};

// Maps [s, e) seconds to frames floor(s*fps) up to ceil(e*fps), clamped to the level list; for
// example s = 1.0, e = 1.5 at 30 fps gives frames 30 to 44. It yields nothing when that span is
// empty or any level is non-finite or outside 0 to 60, and reports the first frame index through
// `first` when asked.
std::optional<QList<double>> frames(const QList<float>& levels, double s, double e, double fps, qsizetype* first)
{
    const double lower = std::max(0.0, std::floor(s * fps));
    const double upper = std::min(double(levels.size()), std::ceil(e * fps));
    if (!(upper > lower))
        return std::nullopt;
    QList<double> values;
    for (auto i = qsizetype(lower); i < qsizetype(upper); ++i) {
        if (!std::isfinite(levels[i]) || levels[i] < 0 || levels[i] > 60)
            return std::nullopt;
        values.append(levels[i]);
    }
    if (first)
        *first = qsizetype(lower);
    return values;
}

// Every interval is tried for every frame.
qsizetype intervalAt(const QList<TL::Interval>& intervals, double t)
{
    // Returns the first interval in list order whose half-open span holds t, so with nested
    // sections the earlier listed one wins; -1 when none does.
    for (qsizetype k = 0; k < intervals.size(); ++k) {
        if (intervals[k].start <= t && t < intervals[k].end)
            return k;
    }
    return -1;
}

Projection project(const QList<PhoneAutoEditWord>& usable, qsizetype index, const QList<TL::Interval>& intervals,
                   double fps, const std::optional<QList<float>>& levels)
{
    const PhoneAutoEditWord& w = usable[index];
    const double s = w.start;
    const double e = w.end;
    // A word no longer than its text plausibly lasts keeps its times; it is uncertain only when
    // its confidence is exactly zero.
    if (e - s <= KavroAutomaticSilence::plausibleLength(w.word))
        return {w, w.confidence && *w.confidence == 0, false};
    // Giving up keeps the original times but marks the word uncertain and places it by its tail.
    const Projection giveUp{w, true, true};
    if (e - s > 30 || !levels || levels->isEmpty() || !std::isfinite(fps) || fps <= 0 || fps > 240)
        return giveUp;
    qsizetype firstFrame = 0;
    const auto values = frames(*levels, s, e, fps, &firstFrame);
    if (!values)
        return giveUp;
    const double peak = *std::max_element(values->begin(), values->end());
    const double low = KavroAutomaticSilence::percentile(*values, 0.25);
    QList<double> references;
    // References come from up to eight following words that are confident (at least 0.5),
    // plausibly short and start within 2 s of this word's end, each contributing the 70th
    // percentile of its own frames.
    for (qsizetype j = index + 1; j < std::min(usable.size(), index + 9); ++j) {
        const PhoneAutoEditWord& next = usable[j];
        if (!next.confidence || !std::isfinite(*next.confidence) || *next.confidence < 0.5 || !(next.end > next.start)
            || next.end - next.start > KavroAutomaticSilence::plausibleLength(next.word) || next.start > e + 2)
            continue;
        if (const auto nextValues = frames(*levels, next.start, next.end, fps, nullptr))
            references.append(KavroAutomaticSilence::percentile(*nextValues, 0.7));
    }
    // Under 10 dB between the lower quartile and the peak leaves no loud part to isolate.
    if (peak - low < 10)
        return giveUp;
    // A peak more than 16 dB below the references' median is too quiet to tighten on.
    if (!references.isEmpty() && peak < KavroAutomaticSilence::percentile(references, 0.5) - 16)
        return giveUp;
    // Frames at or above the gate count as loud; with a quiet quartile of 0 dB and a 45 dB peak
    // the gate is max(8, 27) = 27 dB.
    const double gate = std::max(low + 8, peak - 18);
    const double floorPower = std::pow(10.0, (gate - 60) / 10);
    QList<double> energy(intervals.size(), 0.0);
    // Each loud frame adds its linear power above the gate's power to the interval holding the
    // frame's centre time; frames outside every interval add nothing.
    for (qsizetype i = 0; i < values->size(); ++i) {
        if ((*values)[i] < gate)
            continue;
        const qsizetype k = intervalAt(intervals, (double(firstFrame + i) + 0.5) / fps);
        if (k >= 0)
            energy[k] += std::max(std::pow(10.0, ((*values)[i] - 60) / 10) - floorPower, 0.0);
    }
    double sum = 0;
    for (const double value : energy)
        sum += value;
    if (intervals.isEmpty() || !(sum > 0))
        return giveUp;
    const qsizetype dominant = std::max_element(energy.begin(), energy.end()) - energy.begin();
    // The dominant interval must hold at least 65% of the loud energy, otherwise the word is not
    // tightened.
    if (energy[dominant] / sum < 0.65)
        return giveUp;
    qsizetype first = -1;
    qsizetype last = -1;
    for (qsizetype i = 0; i < values->size(); ++i) {
        const qsizetype frame = firstFrame + i;
        // Only loud frames inside the dominant interval set the tightened span, so a word
        // stretched over a pause shrinks to its speech in one section.
        if ((*values)[i] >= gate && intervalAt(intervals, (double(frame) + 0.5) / fps) == dominant) {
            if (first < 0)
                first = frame;
            last = frame;
        }
    }
    if (first < 0)
        return giveUp;
    // The margin is one frame or 0.04 s, whichever is larger; at 30 fps that is 0.04 s.
    const double margin = std::max(1 / fps, 0.04);
    // The new span stays inside the original word: loud frames 168 to 191 at 30 fps give 5.6 -
    // 0.04 = 5.56 to 192/30 + 0.04 = 6.44.
    const double tightStart = std::max(s, double(first) / fps - margin);
    const double tightEnd = std::min(e, double(last + 1) / fps + margin);
    if (!(tightStart < tightEnd))
        return giveUp;
    PhoneAutoEditWord tightened = w;
    tightened.start = tightStart;
    tightened.end = tightEnd;
    // A tightened word is not uncertain itself; its label is marked later because its times
    // changed.
    return {tightened, false, false};
}

// Every word against every interval.
QList<TL::Assignment> assign(const QList<PhoneAutoEditWord>& usable, const QList<TL::Interval>& intervals, double fps,
                             const std::optional<QList<float>>& levels)
{
    // One assignment per interval, in interval order, so index i always belongs to clip i.
    QList<TL::Assignment> assignments(intervals.size());
    for (qsizetype index = 0; index < usable.size(); ++index) {
        const PhoneAutoEditWord& w = usable[index];
        const Projection p = project(usable, index, intervals, fps, levels);
        const double ps = p.word.start;
        const double pe = p.word.end;
        auto overlap = [&](const TL::Interval& interval) {
            return std::max(0.0, std::min(interval.end, pe) - std::max(interval.start, ps));
        };
        QList<qsizetype> candidates;
        // Candidates are finite, non-empty intervals the projected span overlaps by more than a
        // point; a zero-length word can still be a candidate, but its zero overlap drops it below.
        for (qsizetype k = 0; k < intervals.size(); ++k) {
            const TL::Interval& interval = intervals[k];
            if (std::isfinite(interval.start) && std::isfinite(interval.end) && interval.start < interval.end
                && pe > interval.start && interval.end > ps)
                candidates.append(k);
        }
        if (candidates.isEmpty())
            continue;
        qsizetype chosen = candidates.first();
        if (p.tailAnchor) {
            // The anchor point sits 0.02 s before the end, or at the midpoint for words shorter
            // than 0.04 s; if no candidate holds it, the last candidate is taken.
            const double t = pe - std::min((pe - ps) / 2, 0.02);
            chosen = candidates.last();
            for (const qsizetype k : candidates) {
                if (intervals[k].start <= t && t < intervals[k].end) {
                    chosen = k;
                    break;
                }
            }
        } else {
            const double midpoint = (ps + pe) / 2;
            auto holdsMidpoint = [&](qsizetype k) {
                return intervals[k].start <= midpoint && midpoint < intervals[k].end;
            };
            // The largest overlap wins; on a tie within 1e-9 a later candidate wins only if it
            // holds the midpoint and the current choice does not.
            for (qsizetype c = 1; c < candidates.size(); ++c) {
                const qsizetype k = candidates[c];
                const double current = overlap(intervals[chosen]);
                const double other = overlap(intervals[k]);
                if (std::abs(other - current) > 1e-9) {
                    if (other > current)
                        chosen = k;
                } else if (holdsMidpoint(k) && !holdsMidpoint(chosen)) {
                    chosen = k;
                }
            }
        }
        const double t = overlap(intervals[chosen]);
        // A word is dropped unless its overlap reaches half its length or 0.04 s, whichever is
        // smaller: a 0.2 s word needs 0.04 s inside the section.
        if (!(t > 0) || t + 1e-9 < std::min((pe - ps) / 2, 0.04))
            continue;
        // Only a finite confidence in (0, 1] is trusted.
        const bool trusted = w.confidence && std::isfinite(*w.confidence) && *w.confidence > 0 && *w.confidence <= 1;
        TL::Assignment& assignment = assignments[chosen];
        // The label is uncertain when the projection is, the confidence is untrusted, or
        // tightening moved either end.
        assignment.labels.append({p.word, p.uncertain || !trusted || ps != w.start || pe != w.end});
        // The section itself is flagged only for an uncertain projection or when less than half
        // the word lies in it; an untrusted confidence alone marks just the label.
        if (p.uncertain || (pe - ps) / 2 > t)
            assignment.uncertain = true;
    }
    return assignments;
}

QList<ReviewClip> labelClips(QList<ReviewClip> clips, const std::optional<QList<PhoneAutoEditWord>>& sourceWords,
                             double fps, const std::optional<QList<float>>& levels)
{
    QList<PhoneAutoEditWord> source;
    // Given words take precedence; otherwise the sections' own lists are joined in section order,
    // and with no list at all the sections come back untouched.
    if (sourceWords) {
        source = *sourceWords;
    } else {
        bool anyList = false;
        for (const ReviewClip& clip : clips) {
            if (clip.words) {
                anyList = true;
                source.append(*clip.words);
            }
        }
        if (!anyList)
            return clips;
    }
    const QList<PhoneAutoEditWord> usable = TL::usableWords(source);
    QList<TL::Interval> intervals;
    for (const ReviewClip& clip : clips)
        intervals.append({clip.start, clip.end});
    const QList<TL::Assignment> assignments = assign(usable, intervals, fps, levels);
    for (qsizetype i = 0; i < clips.size(); ++i) {
        ReviewClip& clip = clips[i];
        QStringList texts;
        for (const TL::AssignedWord& label : assignments[i].labels)
            texts.append(label.word.word);
        // The transcript is built from assigned labels in word order; a section with none gets an
        // empty transcript.
        clip.transcript = texts.join(QLatin1Char(' '));
        QList<PhoneAutoEditWord> words;
        // A section's word list is every usable word overlapping from its original start, when
        // set, to its end, regardless of assignment and with untightened times.
        const double from = clip.originalStart.value_or(clip.start);
        for (const PhoneAutoEditWord& word : usable) {
            if (word.start < clip.end && word.end > from)
                words.append(word);
        }
        clip.words = words;
        // The notice is set on an empty flag, appended after a space otherwise, and never added
        // twice.
        if (assignments[i].uncertain) {
            if (!clip.flag || clip.flag->isEmpty())
                clip.flag = TL::uncertainTimingNotice;
            else if (!clip.flag->contains(TL::uncertainTimingNotice))
                clip.flag = *clip.flag + QLatin1Char(' ') + TL::uncertainTimingNotice;
        }
    }
    return clips;
}

} // namespace reference

// ---- inputs ----------------------------------------------------------------------

ReviewClip section(qint64 id, double start, double end, std::optional<double> originalStart = std::nullopt)
{
    ReviewClip clip;
    clip.id = id;
    clip.start = start;
    clip.end = end;
    // The placeholder transcript shows whether relabelling replaced it, and `keep` alternating by
    // id makes the passed-through fields differ between sections.
    clip.transcript = QStringLiteral("old");
    clip.keep = id % 2 == 1;
    clip.reason = QStringLiteral("r");
    clip.originalStart = originalStart;
    return clip;
}

PhoneAutoEditWord word(const char* text, double start, double end, std::optional<double> confidence = 0.9)
{
    return {QString::fromUtf8(text), start, end, confidence};
}

// Quiet at 0 dB with speech at 45 dB inside the given seconds, at 30 frames a second.
QList<float> levels(double duration, const QList<QPair<double, double>>& loud)
{
    // One level per frame at 30 fps, ceil(duration * 30) of them; loud spans are truncated to
    // frame indices and clipped to the list.
    QList<float> values(qsizetype(std::ceil(duration * 30)), 0.0f);
    for (const auto& [from, to] : loud) {
        for (auto i = qsizetype(from * 30); i < std::min(values.size(), qsizetype(to * 30)); ++i)
            values[i] = 45.0f;
    }
    return values;
}

// A deterministic stream of numbers in [0, 1).
struct Numbers {
    quint64 state;
    double next()
    {
        // A 64-bit linear congruential step; the top 53 bits over 2^53 give a double in [0, 1),
        // and the same seed always gives the same stream.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return double(state >> 11) / double(1ULL << 53);
    }
};

struct Case {
    const char* name;
    QList<ReviewClip> sections;
    std::optional<QList<PhoneAutoEditWord>> words;
    std::optional<QList<float>> levels;
};

void expectSameAsReference(const Case& c)
{
    SCOPED_TRACE(c.name);
    // Both searches get the same inputs at 30 fps, so any difference comes from the search itself.
    const QList<ReviewClip> expected = reference::labelClips(c.sections, c.words, 30, c.levels);
    const QList<ReviewClip> labelled = TL::labelClips(c.sections, c.words, 30, c.levels);
    ASSERT_EQ(labelled.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(labelled[i].transcript, expected[i].transcript);
        EXPECT_EQ(labelled[i].words, expected[i].words);
        EXPECT_EQ(labelled[i].flag, expected[i].flag);
        // The other fields pass through (a NaN never equals itself).
        EXPECT_TRUE(labelled[i] == expected[i] || std::isnan(expected[i].start));
    }
}

TEST(TranscriptLabelsReferenceTest, AwkwardInputsGetThePairwiseResults)
{
    // Among these: a zero-length word, an exact duplicate, a NaN start, a zero-confidence word,
    // one stretched across sections and one spanning almost everything.
    const QList<PhoneAutoEditWord> spoken{
        word("before", 0.1, 0.4),   word("straddles", 0.9, 1.1), word("half", 1.8, 2.2),
        word("inside", 2.3, 2.6),   word("zero", 3.0, 3.0),      word("late", 9.5, 9.8),
        word("stretched", 2.5, 6.9), word("so", 3.5, 5.02, 0.0), word("dup", 4.0, 4.2),
        word("dup", 4.0, 4.2),      word("tail", 7.9, 8.3),      word("nan", kNaN, 1),
        word("edge", 5.0, 5.3),     word("long", 0.2, 9.9),
    };
    const auto loud = levels(10, {{0.9, 1.1}, {2.3, 2.6}, {5.6, 6.4}, {7.9, 8.3}});
    const QList<ReviewClip> tiles{section(1, 0, 1), section(2, 1, 2), section(3, 2, 5), section(4, 5, 8),
                                  section(5, 8, 9)};
    QList<ReviewClip> reversed = tiles;
    // Reversed sections check that results follow the list order, not sorted time.
    std::reverse(reversed.begin(), reversed.end());
    const QList<ReviewClip> nested{section(1, 0, 9), section(2, 2, 3), section(3, 2.5, 7), section(4, 1, 2),
                                   section(5, 5, 6)};
    const QList<ReviewClip> odd{section(1, 0, 1),      section(2, 1, 1),          section(3, 2, 1.5),
                                section(4, kNaN, 3),   section(5, -kInf, kInf),   section(6, 3, kInf),
                                section(7, 1, 4, 0.5), section(8, 4, 4),          section(9, 4, 6)};
    QList<ReviewClip> ownLists = tiles;
    // Only the first and fourth sections carry lists, so without given words these two are joined
    // as the source.
    ownLists[0].words = QList{word("own", 0.2, 0.5)};
    ownLists[3].words = QList{word("stretched", 2.5, 6.9), word("tail", 7.9, 8.3)};

    const Case cases[] = {
        {"tiles without levels", tiles, spoken, std::nullopt},
        {"tiles with levels", tiles, spoken, loud},
        {"tiles in reverse order", reversed, spoken, loud},
        {"nested and overlapping sections", nested, spoken, loud},
        {"empty, inverted, NaN and infinite sections; an earlier original start", odd, spoken, loud},
        {"the sections' own word lists", ownLists, std::nullopt, loud},
        {"no words anywhere", tiles, std::nullopt, loud},
        {"no sections", {}, spoken, loud},
        {"no words", tiles, QList<PhoneAutoEditWord>{}, loud},
    };
    for (const Case& c : cases)
        expectSameAsReference(c);
}

// A review a hundred times the usual size: 5,000 sections (among them empty
// ones and some that overlap) and 20,000 words, some stretched over pauses.
TEST(TranscriptLabelsReferenceTest, AHundredTimesTheUsualReviewGetsThePairwiseResults)
{
    // A fixed seed keeps the large case the same on every run.
    Numbers numbers{116};
    constexpr qsizetype sectionCount = 5000;
    constexpr qsizetype wordCount = 20000;
    QList<ReviewClip> sections;
    double t = 0;
    for (qsizetype i = 0; i < sectionCount; ++i) {
        // Two in a hundred sections are empty; the rest last 0.2 to 2.2 s.
        const double length = numbers.next() < 0.02 ? 0 : 0.2 + 2 * numbers.next();
        // One in fifty starts a little inside the one before.
        const double start = numbers.next() < 0.02 ? std::max(0.0, t - 0.3) : t;
        sections.append(section(i + 1, start, start + length,
                                numbers.next() < 0.1 ? std::optional<double>(std::max(0.0, start - 0.2)) : std::nullopt));
        t = start + length;
    }
    const double duration = t;
    QList<PhoneAutoEditWord> words;
    QList<QPair<double, double>> loud;
    for (qsizetype i = 0; i < wordCount; ++i) {
        const double start = numbers.next() * duration;
        const double roll = numbers.next();
        // One word in a hundred has zero length, four in a hundred are stretched to 2 to 6 s, and
        // the rest last 0.05 to 0.45 s.
        const double length = roll < 0.01 ? 0 : roll < 0.05 ? 2 + 4 * numbers.next() : 0.05 + 0.4 * numbers.next();
        // The top three in a hundred rolls get zero confidence; these never overlap the
        // zero-length or stretched rolls.
        const double confidence = roll > 0.97 ? 0 : 0.5 + numbers.next() / 2;
        words.append(word("w", start, start + length, confidence));
        // Seven in ten words get a loud span from a third to half of their length, leaving many
        // stretched words without a dominant section.
        if (numbers.next() < 0.7)
            loud.append({start + length / 3, start + length / 2});
    }
    // The levels run one second past the last section, since stretched words can end beyond it.
    expectSameAsReference({"a hundred times the usual size", sections, words, levels(duration + 1, loud)});
}

} // namespace
} // namespace kavro
