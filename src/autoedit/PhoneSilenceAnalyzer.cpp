#include "autoedit/PhoneSilenceAnalyzer.h"

#include <algorithm>
#include <cmath>

namespace kavro {

namespace {

// A setting in frames: ceil(seconds × fps) less a hair, so that whole
// multiples of the frame length do not gain a frame from rounding error
// (0.28 s at 25 fps is 7.000000000000001 frames, and means 7), then limited
// to at most frames + 1 and at least 1.
qint64 framesAtLeast(double seconds, double fps, qint64 frames)
{
    const double count = std::ceil(seconds * fps - 1e-9);
    return std::max<qint64>(1, qint64(std::min(count, double(frames + 1))));
}

// Calls run(a, b) for every maximal run [a, b) of kept frames, in order.
template <typename Run>
void forEachKeptRun(const QList<bool>& keep, Run run)
{
    const qint64 n = keep.size();
    for (qint64 a = 0; a < n;) {
        if (!keep[a]) {
            ++a;
            continue;
        }
        qint64 b = a;
        while (b < n && keep[b])
            ++b;
        run(a, b);
        a = b;
    }
}

} // namespace

const PhoneSilenceAnalyzer::KeptRanges& PhoneSilenceAnalyzer::KeptRanges::empty()
{
    static const KeptRanges none;
    return none;
}

PhoneSilenceAnalyzer::KeptRanges PhoneSilenceAnalyzer::keptRanges(const QList<float>& levels, double fps,
                                                                   double threshold, double minimumSilence,
                                                                   double minimumClip, double padding)
{
    if (levels.isEmpty() || !std::isfinite(fps) || !(fps > 0)
        || !PhoneSilenceParams::isValid(threshold, minimumSilence, minimumClip, padding))
        return KeptRanges::empty();
    if (std::any_of(levels.cbegin(), levels.cend(), [](float level) { return !std::isfinite(level); }))
        return KeptRanges::empty();
    const qint64 n = levels.size();

    const float voicedFrom = float(threshold);
    QList<bool> keep(n, true);

    // Cut every silent run of at least m frames.
    const qint64 m = framesAtLeast(minimumSilence, fps, n);
    for (qint64 v = 0; v < n;) {
        if (levels[v] >= voicedFrom) {
            ++v;
            continue;
        }
        qint64 k = v;
        while (k < n && !(levels[k] >= voicedFrom))
            ++k;
        if (k - v >= m)
            std::fill(keep.begin() + v, keep.begin() + k, false);
        v = k;
    }

    // Widen every kept run by p frames on both sides.
    const qint64 p = qint64(std::min(std::round(padding * fps), double(n)));
    if (p > 0) {
        QList<bool> padded(n, false);
        forEachKeptRun(keep, [&](qint64 a, qint64 b) {
            std::fill(padded.begin() + std::max<qint64>(a - p, 0), padded.begin() + std::min(b + p, n), true);
        });
        keep = std::move(padded);
    }

    // Keep the runs of at least c frames.
    const qint64 c = framesAtLeast(minimumClip, fps, n);
    QList<FrameRange> runs;
    forEachKeptRun(keep, [&](qint64 a, qint64 b) {
        if (b - a >= c)
            runs.append({a, b});
    });
    return mergeRanges(std::move(runs), n, fps);
}

PhoneSilenceAnalyzer::KeptRanges PhoneSilenceAnalyzer::mergeRanges(QList<FrameRange> ranges, qint64 frameCount,
                                                                   double fps)
{
    QList<FrameRange> clamped;
    for (const FrameRange& range : std::as_const(ranges)) {
        const FrameRange inside{std::max<qint64>(range.lower, 0), std::min(range.upper, frameCount)};
        if (inside.lower < inside.upper)
            clamped.append(inside);
    }
    std::stable_sort(clamped.begin(), clamped.end(),
                     [](const FrameRange& a, const FrameRange& b) { return a.lower < b.lower; });

    KeptRanges result;
    for (const FrameRange& range : std::as_const(clamped)) {
        if (!result.ranges.isEmpty() && range.lower <= result.ranges.constLast().upper)
            result.ranges.last().upper = std::max(result.ranges.constLast().upper, range.upper);
        else
            result.ranges.append(range);
    }
    result.keep = QList<bool>(std::max<qint64>(frameCount, 0), false);
    qint64 kept = 0;
    for (const FrameRange& range : std::as_const(result.ranges)) {
        std::fill(result.keep.begin() + range.lower, result.keep.begin() + range.upper, true);
        kept += range.length();
    }
    result.keptSeconds = fps > 0 ? double(kept) / fps : 0;
    return result;
}

} // namespace kavro
