#include "autoedit/KavroTranscriptLabels.h"

#include "autoedit/KavroAutomaticSilence.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>

namespace kavro {

namespace KavroTranscriptLabels {

namespace {

struct Projection {
    PhoneAutoEditWord word;
    bool uncertain = false;
    bool tailAnchor = false;   // the word is taken to sit at the end of its recognized span
};

// Items with a start and an end, ordered by start, with the largest end of
// every run of them: finds the items a span overlaps or a time lies in without
// visiting the others (both lists are long: the sections and the words).
class SpanIndex {
public:
    // `spans` in any order; only those with start < end are indexed (which
    // leaves out empty and NaN spans).
    explicit SpanIndex(const QList<Interval>& spans)
        : m_spans(spans)
    {
        for (qsizetype k = 0; k < spans.size(); ++k) {
            if (spans[k].start < spans[k].end)
                m_order.append(k);
        }
        std::stable_sort(m_order.begin(), m_order.end(),
                         [&](qsizetype a, qsizetype b) { return spans[a].start < spans[b].start; });
        m_size = 1;
        while (m_size < m_order.size())
            m_size *= 2;
        m_maxEnd = QList<double>(2 * m_size, -std::numeric_limits<double>::infinity());
        for (qsizetype i = 0; i < m_order.size(); ++i)
            m_maxEnd[m_size + i] = spans[m_order[i]].end;
        for (qsizetype node = m_size - 1; node >= 1; --node)
            m_maxEnd[node] = std::max(m_maxEnd[2 * node], m_maxEnd[2 * node + 1]);
    }

    // The indexes of the spans with start < b (start <= b when `closedStart`)
    // and end > a, ascending.
    QList<qsizetype> matching(double a, double b, bool closedStart = false) const
    {
        const auto cut = std::partition_point(m_order.cbegin(), m_order.cend(), [&](qsizetype k) {
            return closedStart ? m_spans[k].start <= b : m_spans[k].start < b;
        });
        QList<qsizetype> found;
        collect(1, 0, m_size, cut - m_order.cbegin(), a, found);
        std::sort(found.begin(), found.end());
        return found;
    }

private:
    // The spans among the first `count` in start order, below `node` (which
    // covers [from, to)), whose end is above `a`.
    void collect(qsizetype node, qsizetype from, qsizetype to, qsizetype count, double a,
                 QList<qsizetype>& found) const
    {
        if (from >= count || !(m_maxEnd[node] > a))
            return;
        if (to - from == 1) {
            found.append(m_order[from]);
            return;
        }
        const qsizetype middle = (from + to) / 2;
        collect(2 * node, from, middle, count, a, found);
        collect(2 * node + 1, middle, to, count, a, found);
    }

    const QList<Interval>& m_spans;
    QList<qsizetype> m_order;
    qsizetype m_size = 1;
    QList<double> m_maxEnd;
};

bool levelInRange(float level)
{
    return std::isfinite(level) && level >= 0 && level <= 60;
}

// The levels of [s, e), or nothing when the frames are empty or hold a level outside 0…60.
std::optional<QList<double>> wordFrames(const QList<float>& levels, double s, double e, double fps,
                                        qsizetype* first = nullptr)
{
    const qsizetype n = levels.size();
    const double lowerD = std::max(0.0, std::floor(s * fps));
    const double upperD = std::min(double(n), std::ceil(e * fps));
    if (!(upperD > lowerD))
        return std::nullopt;
    const auto lower = qsizetype(lowerD);
    const auto upper = qsizetype(upperD);
    QList<double> values;
    values.reserve(upper - lower);
    for (qsizetype i = lower; i < upper; ++i) {
        if (!levelInRange(levels[i]))
            return std::nullopt;
        values.append(levels[i]);
    }
    if (first)
        *first = lower;
    return values;
}

Projection project(const QList<PhoneAutoEditWord>& usable, qsizetype index, const QList<Interval>& intervals,
                   const SpanIndex& byStart, double fps, const std::optional<QList<float>>& levels)
{
    const PhoneAutoEditWord& w = usable[index];
    const double s = w.start;
    const double e = w.end;
    if (e - s <= KavroAutomaticSilence::plausibleLength(w.word))
        return {w, w.confidence && *w.confidence == 0, false};

    const Projection giveUp{w, true, true};
    if (e - s > 30 || !levels || levels->isEmpty() || !std::isfinite(fps) || fps <= 0 || fps > 240)
        return giveUp;
    qsizetype firstFrame = 0;
    const std::optional<QList<double>> frames = wordFrames(*levels, s, e, fps, &firstFrame);
    if (!frames)
        return giveUp;
    const double peak = *std::max_element(frames->begin(), frames->end());
    const double low = KavroAutomaticSilence::percentile(*frames, 0.25);

    QList<double> references;
    for (qsizetype j = index + 1; j < std::min(usable.size(), index + 9); ++j) {
        const PhoneAutoEditWord& next = usable[j];
        if (!next.confidence || !std::isfinite(*next.confidence) || *next.confidence < 0.5 || !(next.end > next.start)
            || next.end - next.start > KavroAutomaticSilence::plausibleLength(next.word) || next.start > e + 2)
            continue;
        if (const auto nextFrames = wordFrames(*levels, next.start, next.end, fps))
            references.append(KavroAutomaticSilence::percentile(*nextFrames, 0.7));
    }
    if (peak - low < 10)
        return giveUp;
    if (!references.isEmpty() && peak < KavroAutomaticSilence::percentile(references, 0.5) - 16)
        return giveUp;

    const double gate = std::max(low + 8, peak - 18);
    const double floorPower = std::pow(10.0, (gate - 60) / 10);
    // The first interval (in the list's order) that holds `t`.
    auto intervalAt = [&](double t) -> qsizetype {
        const QList<qsizetype> holding = byStart.matching(t, t, true);
        return holding.isEmpty() ? -1 : holding.first();
    };
    // Energy per interval, only for the intervals the loud frames fall in,
    // summed in the intervals' order.
    std::map<qsizetype, double> energy;
    QList<qsizetype> frameInterval(frames->size(), -1);
    for (qsizetype i = 0; i < frames->size(); ++i) {
        const double level = (*frames)[i];
        if (level < gate)
            continue;
        const qsizetype k = intervalAt((double(firstFrame + i) + 0.5) / fps);
        frameInterval[i] = k;
        if (k >= 0)
            energy[k] += std::max(std::pow(10.0, (level - 60) / 10) - floorPower, 0.0);
    }
    double sum = 0;
    for (const auto& [k, value] : energy)
        sum += value;
    if (intervals.isEmpty() || !(sum > 0))
        return giveUp;
    qsizetype dominant = -1;
    double dominantEnergy = 0;
    for (const auto& [k, value] : energy) {
        if (dominant < 0 || value > dominantEnergy) {
            dominant = k;
            dominantEnergy = value;
        }
    }
    if (dominantEnergy / sum < 0.65)
        return giveUp;

    qsizetype first = -1;
    qsizetype last = -1;
    for (qsizetype i = 0; i < frames->size(); ++i) {
        const qsizetype frame = firstFrame + i;
        if ((*frames)[i] >= gate && frameInterval[i] == dominant) {
            if (first < 0)
                first = frame;
            last = frame;
        }
    }
    if (first < 0)
        return giveUp;
    const double margin = std::max(1 / fps, 0.04);
    const double tightStart = std::max(s, double(first) / fps - margin);
    const double tightEnd = std::min(e, double(last + 1) / fps + margin);
    if (!(tightStart < tightEnd))
        return giveUp;
    PhoneAutoEditWord tightened = w;
    tightened.start = tightStart;
    tightened.end = tightEnd;
    return {tightened, false, false};
}

// The usable words (their order) that overlap [a, b).
class WordIndex {
public:
    explicit WordIndex(const QList<PhoneAutoEditWord>& usable)
        : m_usable(usable)
        , m_spans(spans(usable))
        , m_index(m_spans)
    {
    }

    QList<PhoneAutoEditWord> overlapping(double a, double b) const
    {
        QList<PhoneAutoEditWord> result;
        for (const qsizetype k : m_index.matching(a, b))
            result.append(m_usable[k]);
        return result;
    }

private:
    static QList<Interval> spans(const QList<PhoneAutoEditWord>& words)
    {
        QList<Interval> result;
        result.reserve(words.size());
        for (const PhoneAutoEditWord& word : words)
            result.append({word.start, word.end});
        return result;
    }

    const QList<PhoneAutoEditWord>& m_usable;
    QList<Interval> m_spans;
    SpanIndex m_index;
};

QString joinedText(const Assignment& assignment)
{
    QStringList texts;
    for (const AssignedWord& label : assignment.labels)
        texts.append(label.word.word);
    return texts.join(QLatin1Char(' '));
}

std::optional<QString> flagged(const std::optional<QString>& flag, bool uncertain)
{
    if (!uncertain)
        return flag;
    if (!flag || flag->isEmpty())
        return uncertainTimingNotice;
    if (flag->contains(uncertainTimingNotice))
        return flag;
    return *flag + QLatin1Char(' ') + uncertainTimingNotice;
}

} // namespace

QList<PhoneAutoEditWord> usableWords(const QList<PhoneAutoEditWord>& words)
{
    QList<PhoneAutoEditWord> kept;
    std::set<std::tuple<QString, double, double>> seen;
    for (const PhoneAutoEditWord& word : words) {
        if (!std::isfinite(word.start) || !std::isfinite(word.end) || word.start < 0 || !(word.end > word.start)
            || word.word.trimmed().isEmpty())
            continue;
        // +0.0 folds a negative zero into the same key
        if (seen.insert({word.word, word.start + 0.0, word.end + 0.0}).second)
            kept.append(word);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const PhoneAutoEditWord& a, const PhoneAutoEditWord& b) {
        return std::pair(a.start, a.end) < std::pair(b.start, b.end);
    });
    return kept;
}

QList<Assignment> assign(const QList<PhoneAutoEditWord>& usable, const QList<Interval>& intervals, double fps,
                         const std::optional<QList<float>>& levels, bool anyOverlap)
{
    QList<Assignment> assignments(intervals.size());
    const SpanIndex byStart(intervals);
    for (qsizetype index = 0; index < usable.size(); ++index) {
        const PhoneAutoEditWord& w = usable[index];
        const Projection p = project(usable, index, intervals, byStart, fps, levels);
        const double ps = p.word.start;
        const double pe = p.word.end;
        auto overlap = [&](const Interval& interval) {
            return std::max(0.0, std::min(interval.end, pe) - std::max(interval.start, ps));
        };
        QList<qsizetype> candidates = byStart.matching(ps, pe);
        candidates.removeIf([&](qsizetype k) {
            return !std::isfinite(intervals[k].start) || !std::isfinite(intervals[k].end);
        });
        if (candidates.isEmpty())
            continue;

        qsizetype chosen = candidates.first();
        if (p.tailAnchor) {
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
            auto containsMidpoint = [&](qsizetype k) {
                return intervals[k].start <= midpoint && midpoint < intervals[k].end;
            };
            for (qsizetype c = 1; c < candidates.size(); ++c) {
                const qsizetype k = candidates[c];
                const double current = overlap(intervals[chosen]);
                const double other = overlap(intervals[k]);
                if (std::abs(other - current) > 1e-9) {
                    if (other > current)
                        chosen = k;
                } else if (containsMidpoint(k) && !containsMidpoint(chosen)) {
                    chosen = k;
                }
            }
        }

        const double t = overlap(intervals[chosen]);
        if (!(t > 0) || (!anyOverlap && t + 1e-9 < std::min((pe - ps) / 2, 0.04)))
            continue;
        const bool trustedConfidence = w.confidence && std::isfinite(*w.confidence) && *w.confidence > 0
                                       && *w.confidence <= 1;
        const bool estimated = p.uncertain || !trustedConfidence || ps != w.start || pe != w.end;
        Assignment& assignment = assignments[chosen];
        assignment.labels.append({p.word, estimated});
        if (p.uncertain || (pe - ps) / 2 > t)
            assignment.uncertain = true;
    }
    return assignments;
}

QList<ReviewClip> labelClips(QList<ReviewClip> clips, const std::optional<QList<PhoneAutoEditWord>>& sourceWords,
                             double fps, const std::optional<QList<float>>& levels)
{
    QList<PhoneAutoEditWord> source;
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
    const QList<PhoneAutoEditWord> usable = usableWords(source);
    QList<Interval> intervals;
    for (const ReviewClip& clip : clips)
        intervals.append({clip.start, clip.end});
    const QList<Assignment> assignments = assign(usable, intervals, fps, levels, false);
    const WordIndex words(usable);
    for (qsizetype i = 0; i < clips.size(); ++i) {
        ReviewClip& clip = clips[i];
        clip.transcript = joinedText(assignments[i]);
        clip.words = words.overlapping(clip.originalStart.value_or(clip.start), clip.end);
        clip.flag = flagged(clip.flag, assignments[i].uncertain);
    }
    return clips;
}

QList<PhoneAutoEditClip> labelPlan(QList<PhoneAutoEditClip> clips, const QList<PhoneAutoEditWord>& sourceWords,
                                   double fps, const std::optional<QList<float>>& levels)
{
    const QList<PhoneAutoEditWord> usable = usableWords(sourceWords);
    QList<Interval> intervals;
    for (const PhoneAutoEditClip& clip : clips)
        intervals.append({clip.trimmedStart.value_or(clip.start), clip.end});
    const QList<Assignment> assignments = assign(usable, intervals, fps, levels, false);
    const WordIndex words(usable);
    for (qsizetype i = 0; i < clips.size(); ++i) {
        PhoneAutoEditClip& clip = clips[i];
        clip.transcript = joinedText(assignments[i]);
        clip.words = words.overlapping(clip.start, clip.end);
        clip.flag = flagged(clip.flag, assignments[i].uncertain);
    }
    return clips;
}

} // namespace KavroTranscriptLabels

std::optional<KavroTimedTranscript::Token::Placement> KavroTimedTranscript::Token::placement(double time) const
{
    if (!std::isfinite(time) || timing == Timing::unavailable || !(sourceEnd > sourceStart))
        return std::nullopt;
    if (time < sourceStart)
        return Placement::before;
    if (time < sourceEnd)
        return Placement::inside;
    return Placement::after;
}

QList<KavroTimedTranscript::Token> KavroTimedTranscript::tokens(
    const std::optional<QList<PhoneAutoEditWord>>& sourceWords, double sourceDuration, double frameDuration,
    const QList<Section>& sections, double fps, const std::optional<QList<float>>& levels)
{
    using namespace KavroTranscriptLabels;
    QList<PhoneAutoEditWord> words;
    if (sourceWords) {
        for (const PhoneAutoEditWord& word : usableWords(*sourceWords)) {
            if (word.start < sourceDuration && word.end <= sourceDuration + frameDuration + 1e-6)
                words.append(word);
        }
    }
    QList<Token> result;
    if (!words.isEmpty()) {
        QList<Interval> intervals;
        for (const Section& section : sections)
            intervals.append({section.start, section.end});
        const QList<Assignment> assignments = assign(words, intervals, fps, levels, true);
        for (qsizetype i = 0; i < sections.size(); ++i) {
            const Section& section = sections[i];
            for (const AssignedWord& label : assignments[i].labels) {
                const double ps = label.word.start;
                const double pe = label.word.end;
                const double start = std::max(ps, section.start);
                const double end = std::min(pe, section.end);
                if (!(end > start))
                    continue;
                const bool clipped = ps < section.start || pe > section.end;
                const bool pieces = label.word.word.split(QRegularExpression(QStringLiteral("\\s+")),
                                                          Qt::SkipEmptyParts).size() >= 2;
                result.append({{section.id, ps, pe, label.word.word}, section.id, label.word.word, start, end,
                               label.estimated || clipped || pieces ? Timing::estimated : Timing::recognized});
            }
        }
        return result;
    }
    for (const Section& section : sections) {
        if (!section.annotationTranscript || section.annotationTranscript->trimmed().isEmpty())
            continue;
        result.append({{section.id, section.start, section.end, *section.annotationTranscript}, section.id,
                       *section.annotationTranscript, section.start, section.end, Timing::unavailable});
    }
    return result;
}

} // namespace kavro
