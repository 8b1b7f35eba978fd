/*
 * Derives silence-detection settings from one recording's per-frame levels and its recognised
 * words. `calibrate` takes each reliable word's 0.7 percentile level as speech evidence, keeps
 * frames well away from every word as pause evidence, and sets the threshold between the pause
 * percentiles and the median word level. `localSettings` applies the same idea to one stretched
 * word: the words after it are its speech reference and its assumed leading gap is the pause.
 * `frameSpan` and `percentile` serve both, and no state is kept between calls.
 */
#include "autoedit/KavroAutomaticSilence.h"

#include <QtCore/QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

namespace kavro::KavroAutomaticSilence {

namespace {

const QString kUnmeasured = QStringLiteral("Automatic pause levels could not be measured; conservative defaults were used.");
const QString kTooLittle = QStringLiteral(
    "Too little separate speech and pause evidence was available; conservative defaults were used.");
const QString kClose = QStringLiteral(
    "Speech and background noise are close in level; uncertain boundaries remain flagged for review.");
const QString kAdapted = QStringLiteral("Pause levels were adapted to the recording\u2019s speech and background noise.");

constexpr double kConservativeThreshold = 26; // -34 dBFS

bool usableFps(double fps)
{
    // Rejecting 0 and non-finite rates keeps every later `count / fps` and `seconds * fps` finite.
    return std::isfinite(fps) && fps > 0 && fps <= 240;
}

// The span must lie within `levels`; `frameSpan` bounds upper by the count, so its results always
// qualify.
QList<double> spanLevels(const QList<float>& levels, FrameRange span)
{
    QList<double> values;
    values.reserve(span.upper - span.lower);
    for (qsizetype i = span.lower; i < span.upper; ++i)
        values.append(levels[i]);
    return values;
}

} // namespace

// Takes the list by value so sorting leaves the caller's list untouched; q is expected in 0…1.
// Example: {10, 20, 30, 40} at q 0.25 gives b 0.75, lo 0, hi 1, so 10 + 0.75·10 = 17.5.
double percentile(QList<double> values, double q)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const double b = q * double(values.size() - 1);
    const auto lo = qsizetype(std::floor(b));
    const auto hi = qsizetype(std::ceil(b));
    return values[lo] + (b - double(lo)) * (values[hi] - values[lo]);
}

// Example: 100 levels at 50 fps last 2 s; a 0.51, b 0.8 give floor(25.5) = 25 and ceil(40) = 40,
// so frames 25..<40. An end past 2 s is cut to frame 100.
FrameRange frameSpan(qsizetype count, double a, double b, double fps)
{
    if (!usableFps(fps) || count <= 0)
        return {};
    const double duration = double(count) / fps;
    if (!std::isfinite(a) || a < 0 || !std::isfinite(b) || a >= b || a >= duration)
        return {};
    const double lower = std::max(0.0, std::floor(a * fps));
    const double upper = std::min(double(count), std::ceil(std::min(duration, b) * fps));
    if (upper <= lower)
        return {};
    return {qsizetype(lower), qsizetype(upper)};
}

double plausibleLength(const QString& text)
{
    qsizetype characters = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    // Each boundary after the start closes one grapheme, so a base letter with combining marks
    // counts once. Example: 12 graphemes give 0.9 s; 5 give 0.375, raised to 0.75.
    while (finder.toNextBoundary() != -1)
        ++characters;
    return std::clamp(0.075 * double(characters), 0.75, 1.4);
}

bool isReliable(const PhoneAutoEditWord& word)
{
    if (!word.confidence || !std::isfinite(*word.confidence) || *word.confidence < 0.5 || *word.confidence > 1)
        return false;
    if (!std::isfinite(word.start) || !std::isfinite(word.end) || word.start < 0)
        return false;
    const double length = word.end - word.start;
    // A word timed longer than its text could plausibly take may hide a pause, so its levels are
    // not trusted as speech.
    return length >= 0.04 && length <= plausibleLength(word.word);
}

Calibration calibrate(const QList<float>& levels, const QList<PhoneAutoEditWord>& words,
                      KavroPausePacing pacing, double fps)
{
    const bool natural = pacing == KavroPausePacing::natural;
    Calibration result;
    // Defaults go in first so every early return carries them; later steps change only the
    // threshold, confidence and explanation.
    result.params = {kConservativeThreshold, natural ? 0.6 : 0.4, 0.2, natural ? 0.12 : 0.06};

    // A single level outside 0…60 or non-finite rejects the whole recording, and confidence stays
    // 0.
    const bool levelsUsable = !levels.isEmpty() && std::all_of(levels.begin(), levels.end(), [](float level) {
        return std::isfinite(level) && level >= 0 && level <= 60;
    });
    if (!usableFps(fps) || !levelsUsable) {
        result.explanation = kUnmeasured;
        return result;
    }

    const qsizetype n = levels.size();
    const double duration = double(n) / fps;
    // Frames within 0.15 s of a word (at least one frame) are kept out of the pause evidence so
    // onsets and tails do not raise it; at 30 fps that is 5 frames on each side.
    const auto guard = qsizetype(std::max(1.0, std::ceil(0.15 * fps)));
    QList<bool> nearWord(n, false);
    QList<double> wordLevels;
    for (const PhoneAutoEditWord& word : words) {
        if (!isReliable(word) || word.start >= duration)
            continue;
        const FrameRange span = frameSpan(n, word.start, word.end, fps);
        if (span.isEmpty())
            continue;
        wordLevels.append(percentile(spanLevels(levels, span), 0.7));
        std::fill(nearWord.begin() + std::max<qsizetype>(0, span.lower - guard),
                  nearWord.begin() + std::min(n, span.upper + guard), true);
    }
    QList<double> pauseLevels;
    for (qsizetype i = 0; i < n; ++i) {
        if (!nearWord[i])
            pauseLevels.append(levels[i]);
    }
    // At 30 fps this needs 3 reliable words and at least 6 pause frames.
    if (wordLevels.size() < 3 || double(pauseLevels.size()) < std::max(3.0, std::ceil(0.2 * fps))) {
        result.confidence = 0.2;
        result.explanation = kTooLittle;
        return result;
    }

    const double speech = percentile(wordLevels, 0.5);
    const double p25 = percentile(pauseLevels, 0.25);
    const double p90 = percentile(pauseLevels, 0.9);
    // Example: speech 30, p25 10, p90 16 gives max(22, 22, 20) = 22, below the cap of 25;
    // confidence is (min(22, 20) − 3) / 24 ≈ 0.71, and the gaps 20 and 14 choose kAdapted.
    double threshold = std::max({p25 + 12, p90 + 6, speech - 10});
    // The cap keeps the threshold under the word level when the background is loud: p90 28 would
    // ask for 34, capped to 25 for speech 30.
    threshold = std::min(threshold, speech - 5);
    result.params.threshold = std::clamp(threshold, 4.0, 48.0);
    result.confidence = std::clamp((std::min(speech - p90 + 8, speech - p25) - 3) / 24, 0.2, 0.95);
    result.explanation = speech - p25 >= 8 && speech - p90 >= 6 ? kAdapted : kClose;
    return result;
}

std::optional<std::pair<double, double>> localSettings(const QList<float>& levels, const QString& text,
                                                       const QList<PhoneAutoEditWord>& following, double fps,
                                                       double start, double end, const PhoneSilenceParams& params)
{
    if (!usableFps(fps) || levels.isEmpty() || !params.isValid())
        return std::nullopt;
    QList<double> references;
    // Only the first 8 following words serve as reference, and at least 2 must be reliable.
    for (qsizetype i = 0; i < std::min<qsizetype>(8, following.size()); ++i) {
        const PhoneAutoEditWord& word = following[i];
        if (!isReliable(word))
            continue;
        const FrameRange span = frameSpan(levels.size(), word.start, word.end, fps);
        if (!span.isEmpty())
            references.append(percentile(spanLevels(levels, span), 0.7));
    }
    if (references.size() < 2)
        return std::nullopt;

    // The word is taken to sit at the end of its recognized span; what comes
    // before it is the candidate pause.
    const double pauseEnd = end - plausibleLength(text);
    // The negated test also rejects a NaN difference.
    if (!(pauseEnd - start >= 0.3))
        return std::nullopt;
    const FrameRange pause = frameSpan(levels.size(), start, pauseEnd, fps);
    if (pause.isEmpty())
        return std::nullopt;
    const double floor = percentile(spanLevels(levels, pause), 0.75);
    const double speech = percentile(references, 0.5);
    if (speech - floor < 8)
        return std::nullopt;
    // Example: floor 10, global threshold 20, speech 30 give max(16, 20, 18) = 20, within the cap
    // of 24.
    double local = std::max({floor + 6, params.threshold, speech - 12});
    local = std::min(local, speech - 6);
    // When the cap speech − 6 falls below the global threshold the result is dropped, so local
    // settings only ever raise the threshold.
    if (!std::isfinite(local) || local < params.threshold)
        return std::nullopt;
    return std::pair{std::clamp(local, 0.0, 60.0), std::min(params.minimumSilence, 0.12)};
}

} // namespace kavro::KavroAutomaticSilence
