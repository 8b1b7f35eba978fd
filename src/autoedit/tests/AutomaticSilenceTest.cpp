#include "autoedit/KavroAutomaticSilence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavro {
namespace {

namespace AS = KavroAutomaticSilence;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const QString kAdapted = QStringLiteral("Pause levels were adapted to the recording\u2019s speech and background noise.");
const QString kClose = QStringLiteral(
    "Speech and background noise are close in level; uncertain boundaries remain flagged for review.");
const QString kTooLittle = QStringLiteral(
    "Too little separate speech and pause evidence was available; conservative defaults were used.");
const QString kUnmeasured = QStringLiteral("Automatic pause levels could not be measured; conservative defaults were used.");

// A recording of `pause` frames followed by `wordCount` reliable three-frame
// words at level `speech`; each word is framed by `guard` frames at `guardLevel`.
struct Recording {
    QList<float> levels;
    QList<PhoneAutoEditWord> words;
};

Recording recording(double fps, const QList<float>& pause, float speech, int wordCount, int guard, float guardLevel)
{
    Recording r{pause, {}};
    for (int w = 0; w < wordCount; ++w) {
        r.levels.append(QList<float>(guard, guardLevel));
        const qsizetype first = r.levels.size();
        r.levels.append(QList<float>(3, speech));
        // nudge the times inside the frames so rounding cannot widen the span
        r.words.append({QStringLiteral("word"), (double(first) + 0.01) / fps, (double(first) + 2.99) / fps, 0.9});
        r.levels.append(QList<float>(guard, guardLevel));
    }
    return r;
}

TEST(AutomaticSilenceTest, PercentileInterpolatesBetweenRanks)
{
    EXPECT_EQ(AS::percentile({}, 0.5), 0);
    EXPECT_EQ(AS::percentile({7}, 0.9), 7);
    EXPECT_DOUBLE_EQ(AS::percentile({4, 1, 3, 2}, 0.5), 2.5);
    EXPECT_DOUBLE_EQ(AS::percentile({10, 0}, 0.25), 2.5);
    EXPECT_DOUBLE_EQ(AS::percentile({5, 1, 3}, 1), 5);
    EXPECT_DOUBLE_EQ(AS::percentile({5, 1, 3}, 0), 1);
}

TEST(AutomaticSilenceTest, FrameSpanKeepsInsideTheLevels)
{
    EXPECT_EQ(AS::frameSpan(10, 0.15, 0.25, 10), (AS::FrameRange{1, 3}));
    EXPECT_EQ(AS::frameSpan(10, 0.5, 99, 10), (AS::FrameRange{5, 10}));
    for (const auto& [a, b] : {std::pair{-0.1, 0.5}, {kNaN, 0.5}, {0.5, kNaN}, {0.5, 0.5}, {1.0, 2.0}}) {
        EXPECT_TRUE(AS::frameSpan(10, a, b, 10).isEmpty()) << a << " " << b;
    }
}

TEST(AutomaticSilenceTest, CalibrationPlacesTheThresholdBetweenSpeechAndPauses)
{
    const struct {
        QList<float> pause;
        float speech;
        double threshold;
        double confidence;
        QString explanation;
    } cases[] = {
        // P25 10, P90 20, S 40: max(22, 26, 30) = 30; confidence (28 - 3) / 24 limited to 0.95
        {{10, 10, 10, 20, 20}, 40, 30, 0.95, kAdapted},
        // P25 25, P90 28, S 30: max(37, 34, 20) = 37, at most S - 5 = 25; confidence 2 / 24 -> 0.2
        {{25, 25, 25, 28, 28}, 30, 25, 0.2, kClose},
        // very loud speech: limited to 48
        {{10, 10, 10, 10, 10}, 60, 48, 0.95, kAdapted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speech);
        const Recording r = recording(10, c.pause, c.speech, 3, 2, c.speech);
        const AS::Calibration result = AS::calibrate(r.levels, r.words, KavroPausePacing::tight, 10);
        EXPECT_EQ(result.params, (PhoneSilenceParams{c.threshold, 0.4, 0.2, 0.06}));
        EXPECT_DOUBLE_EQ(result.confidence, c.confidence);
        EXPECT_EQ(result.explanation, c.explanation);
    }
    const Recording r = recording(10, {10, 10, 10, 20, 20}, 40, 3, 2, 40);
    EXPECT_EQ(AS::calibrate(r.levels, r.words, KavroPausePacing::natural, 10).params,
              (PhoneSilenceParams{30, 0.6, 0.2, 0.12}));
}

TEST(AutomaticSilenceTest, UnmeasurableOrThinEvidenceGivesTheConservativeThreshold)
{
    const Recording good = recording(10, {10, 10, 10, 20, 20}, 40, 3, 2, 40);
    QList<float> tooLoud = good.levels;
    tooLoud[0] = 60.5f;
    QList<float> notFinite = good.levels;
    notFinite[0] = std::numeric_limits<float>::infinity();
    const Recording twoWords = recording(10, {10, 10, 10, 20, 20}, 40, 2, 2, 40);
    const struct {
        QList<float> levels;
        QList<PhoneAutoEditWord> words;
        double fps;
        double confidence;
        QString explanation;
    } cases[] = {
        {good.levels, good.words, 0, 0, kUnmeasured},
        {good.levels, good.words, 241, 0, kUnmeasured},
        {good.levels, good.words, kNaN, 0, kUnmeasured},
        {tooLoud, good.words, 10, 0, kUnmeasured},
        {notFinite, good.words, 10, 0, kUnmeasured},
        {{}, good.words, 10, 0, kUnmeasured},
        {twoWords.levels, twoWords.words, 10, 0.2, kTooLittle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.explanation.left(20) + QString::number(c.fps)).toStdString());
        const AS::Calibration result = AS::calibrate(c.levels, c.words, KavroPausePacing::tight, c.fps);
        EXPECT_EQ(result.params, (PhoneSilenceParams{26, 0.4, 0.2, 0.06}));
        EXPECT_EQ(result.confidence, c.confidence);
        EXPECT_EQ(result.explanation, c.explanation);
    }
}

// Only reliable words are speech evidence: two reliable words and a third
// that just fails the rule are too little; a third that just passes is
// enough to calibrate.
TEST(AutomaticSilenceTest, OnlyReliableWordsCount)
{
    const Recording r = recording(10, {10, 10, 10, 20, 20}, 40, 3, 2, 40);
    const double start = r.words[2].start;
    const struct {
        const char* name;
        PhoneAutoEditWord third;
        bool counted;
    } cases[] = {
        {"confidence 0.5", {QStringLiteral("word"), start, start + 0.25, 0.5}, true},
        {"confidence 0.49", {QStringLiteral("word"), start, start + 0.25, 0.49}, false},
        {"no confidence", {QStringLiteral("word"), start, start + 0.25, std::nullopt}, false},
        {"confidence 1", {QStringLiteral("word"), start, start + 0.25, 1.0}, true},
        {"confidence 1.01", {QStringLiteral("word"), start, start + 0.25, 1.01}, false},
        {"0.05 s long", {QStringLiteral("word"), start, start + 0.05, 0.9}, true},
        {"0.03 s long", {QStringLiteral("word"), start, start + 0.03, 0.9}, false},
        // A two-letter word is plausible for 0.75 s at most.
        {"two letters for 0.74 s", {QStringLiteral("so"), start, start + 0.74, 0.9}, true},
        {"two letters for 0.8 s", {QStringLiteral("so"), start, start + 0.8, 0.9}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AS::isReliable(c.third), c.counted);
        QList<PhoneAutoEditWord> words = r.words;
        words[2] = c.third;
        EXPECT_EQ(AS::calibrate(r.levels, words, KavroPausePacing::tight, 10).explanation == kTooLittle,
                  !c.counted);
    }
}

TEST(AutomaticSilenceTest, GuardFramesAndPauseCountsFollowTheFrameRate)
{
    // At 30 fps the guard is ceil(4.5) = 5 frames: loud frames five away from a
    // word are not pause evidence, so they leave the threshold alone.
    {
        const Recording quiet = recording(30, QList<float>(20, 10), 40, 3, 5, 10);
        const Recording loudGuards = recording(30, QList<float>(20, 10), 40, 3, 5, 55);
        const double expected = AS::calibrate(quiet.levels, quiet.words, KavroPausePacing::tight, 30).params.threshold;
        EXPECT_EQ(expected, 30);
        EXPECT_EQ(AS::calibrate(loudGuards.levels, loudGuards.words, KavroPausePacing::tight, 30).params.threshold,
                  expected);
    }
    // Pause frames needed: max(3, ceil(0.2 × fps)): 12 at 60 fps, 3 at 10 fps.
    const struct {
        double fps;
        int guard;
        int pauseFrames;
        bool calibrated;
    } cases[] = {{60, 9, 11, false}, {60, 9, 12, true}, {10, 2, 2, false}, {10, 2, 3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps * 100 + c.pauseFrames);
        const Recording r = recording(c.fps, QList<float>(c.pauseFrames, 10), 40, 3, c.guard, 40);
        EXPECT_EQ(AS::calibrate(r.levels, r.words, KavroPausePacing::tight, c.fps).explanation,
                  c.calibrated ? kAdapted : kTooLittle);
    }
}

TEST(AutomaticSilenceTest, LocalSettingsFindAPauseInsideAStretchedWord)
{
    const PhoneSilenceParams params{20, 0.4, 0.2, 0.06};
    // 10 fps: a quiet stretch 0…1 s, then the word and two following words at 40
    QList<float> levels(10, 10.0f);
    levels.append(QList<float>(20, 40.0f));
    const QList<PhoneAutoEditWord> following{{QStringLiteral("one"), 2.01, 2.29, 0.9},
                                             {QStringLiteral("two"), 2.51, 2.79, 0.9}};
    // candidate pause 0…(1.75 - 0.75) = 1 s: F 10, G 40 -> max(16, 20, 28) = 28, at most 34
    EXPECT_EQ(AS::localSettings(levels, QStringLiteral("so"), following, 10, 0, 1.75, params),
              (std::pair{28.0, 0.12}));
    // The minimum silence is the settings' own when it is shorter than 0.12 s.
    EXPECT_EQ(AS::localSettings(levels, QStringLiteral("so"), following, 10, 0, 1.75, {20, 0.05, 0.2, 0.06}),
              (std::pair{28.0, 0.05}));
    // a candidate pause of 0.29 s is too short
    EXPECT_FALSE(AS::localSettings(levels, QStringLiteral("so"), following, 10, 0, 1.04, params));
    // one reference word is not enough; fps out of range; invalid params
    EXPECT_FALSE(AS::localSettings(levels, QStringLiteral("so"), following.mid(0, 1), 10, 0, 1.75, params));
    EXPECT_FALSE(AS::localSettings(levels, QStringLiteral("so"), following, 241, 0, 1.75, params));
    EXPECT_FALSE(AS::localSettings(levels, QStringLiteral("so"), following, 10, 0, 1.75, {70, 0.4, 0.2, 0.06}));
    // levels above 60 (not checked here) give a threshold limited to 60
    QList<float> loud = levels;
    for (qsizetype i = 10; i < loud.size(); ++i)
        loud[i] = 80;
    EXPECT_EQ(AS::localSettings(loud, QStringLiteral("so"), following, 10, 0, 1.75, params), (std::pair{60.0, 0.12}));
}

} // namespace
} // namespace kavro
