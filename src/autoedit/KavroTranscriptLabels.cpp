#include "autoedit/KavroTranscriptLabels.h"

#include "autoedit/KavroAutomaticSilence.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <algorithm>
#include <cmath>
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
                   double fps, const std::optional<QList<float>>& levels)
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
    auto intervalAt = [&](double t) -> qsizetype {
        for (qsizetype k = 0; k < intervals.size(); ++k) {
            if (intervals[k].start <= t && t < intervals[k].end)
                return k;
        }
        return -1;
    };
    QList<double> energy(intervals.size(), 0.0);
    for (qsizetype i = 0; i < frames->size(); ++i) {
        const double level = (*frames)[i];
        if (level < gate)
            continue;
        const qsizetype k = intervalAt((double(firstFrame + i) + 0.5) / fps);
        if (k >= 0)
            energy[k] += std::max(std::pow(10.0, (level - 60) / 10) - floorPower, 0.0);
    }
    double sum = 0;
    for (const double value : energy)
        sum += value;
    if (intervals.isEmpty() || !(sum > 0))
        return giveUp;
    const qsizetype dominant = std::max_element(energy.begin(), energy.end()) - energy.begin();
    if (energy[dominant] / sum < 0.65)
        return giveUp;

    qsizetype first = -1;
    qsizetype last = -1;
    for (qsizetype i = 0; i < frames->size(); ++i) {
        const qsizetype frame = firstFrame + i;
        if ((*frames)[i] >= gate && intervalAt((double(frame) + 0.5) / fps) == dominant) {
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

QList<PhoneAutoEditWord> overlapping(const QList<PhoneAutoEditWord>& usable, double a, double b)
{
    QList<PhoneAutoEditWord> result;
    for (const PhoneAutoEditWord& word : usable) {
        if (word.start < b && word.end > a)
            result.append(word);
    }
    return result;
}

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
    for (qsizetype index = 0; index < usable.size(); ++index) {
        const PhoneAutoEditWord& w = usable[index];
        const Projection p = project(usable, index, intervals, fps, levels);
        const double ps = p.word.start;
        const double pe = p.word.end;
        auto overlap = [&](const Interval& interval) {
            return std::max(0.0, std::min(interval.end, pe) - std::max(interval.start, ps));
        };
        QList<qsizetype> candidates;
        for (qsizetype k = 0; k < intervals.size(); ++k) {
            const Interval& interval = intervals[k];
            if (std::isfinite(interval.start) && std::isfinite(interval.end) && interval.start < interval.end
                && pe > interval.start && interval.end > ps)
                candidates.append(k);
        }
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
    for (qsizetype i = 0; i < clips.size(); ++i) {
        ReviewClip& clip = clips[i];
        clip.transcript = joinedText(assignments[i]);
        clip.words = overlapping(usable, clip.originalStart.value_or(clip.start), clip.end);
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
    for (qsizetype i = 0; i < clips.size(); ++i) {
        PhoneAutoEditClip& clip = clips[i];
        clip.transcript = joinedText(assignments[i]);
        clip.words = overlapping(usable, clip.start, clip.end);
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
