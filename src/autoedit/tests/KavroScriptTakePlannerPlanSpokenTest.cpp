#include "autoedit/KavroScriptTakePlanner.h"
#include "autoedit/PhoneSilenceAnalyzer.h"
#include "testing/AsyncTest.h"
#include "testing/SpokenScript.h"

#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>

namespace kavro::KavroScriptTakePlanner {
namespace {

const PhoneAutoEditClip* sectionAt(const PhoneAutoEditResult& result, double time)
{
    for (const PhoneAutoEditClip& clip : result.clips) {
        if (clip.start <= time && time < clip.end)
            return &clip;
    }
    return nullptr;
}

// Real speech: the presenter breaks off the sentence halfway, pauses, reads it
// again in full and pauses again. The plan keeps the complete second reading,
// every word of it whole, and drops the fragment and the long pauses.
TEST(KavroScriptTakePlannerPlanSpoken, KeepsTheCompleteRetakeAndCutsTheFragmentAndPauses)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const testing::SpokenScriptMovie spoken = testing::writeSpokenScriptMovie(
        dir.filePath(QStringLiteral("retake.mp4")),
        { { QStringLiteral("Today we measure the"), 1.5 },
          { QStringLiteral("Today we measure the light in our quiet studio"), 1.2 } });
    const PhoneSilenceAnalysis analysis =
        testing::runTask(PhoneSilenceAnalyzer::measure(spoken.path), std::chrono::seconds(60));

    QList<PhoneAutoEditWord> words = spoken.words;
    for (PhoneAutoEditWord& word : words)
        word.confidence = 0.9;
    ASSERT_EQ(words.size(), 13);
    const Prepared prepared =
        prepare(words, QStringLiteral("Today we measure the light in our quiet studio."), {}, spoken.duration);
    const PhoneAutoEditResult result =
        plan(prepared, analysis.levels, double(analysis.fps), { 26, 0.4, 0.2, 0.06 }, {}, {}, false);

    EXPECT_EQ(result.flags, QStringList {});
    ASSERT_FALSE(result.clips.isEmpty());
    EXPECT_EQ(result.clips.front().start, 0);
    for (qsizetype i = 1; i < result.clips.size(); ++i)
        EXPECT_EQ(result.clips.at(i).start, result.clips.at(i - 1).end);
    EXPECT_NEAR(result.clips.back().end, spoken.duration, 1.0 / analysis.fps);

    // The fragment is deleted.
    for (qsizetype w = 0; w < 4; ++w) {
        const PhoneAutoEditWord& word = words.at(w);
        const PhoneAutoEditClip* section = sectionAt(result, (word.start + word.end) / 2);
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(section->verdict, QStringLiteral("delete")) << word.word.toStdString();
    }
    // Every word of the retake lies whole inside one kept section.
    QStringList keptWords;
    for (qsizetype w = 4; w < words.size(); ++w) {
        const PhoneAutoEditWord& word = words.at(w);
        const PhoneAutoEditClip* section = sectionAt(result, word.start);
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(section->verdict, QStringLiteral("keep")) << word.word.toStdString();
        EXPECT_LE(word.end, section->end + 1e-9) << word.word.toStdString();
    }
    for (const PhoneAutoEditClip& clip : result.clips) {
        if (clip.verdict == QLatin1String("keep"))
            keptWords.append(clip.transcript);
    }
    EXPECT_EQ(keptWords.join(QLatin1Char(' ')), QStringLiteral("Today we measure the light in our quiet studio"));
    // The pauses around the takes are cut.
    const double pauses[] = { words.front().start / 2, (words.at(3).end + words.at(4).start) / 2,
                              (words.back().end + spoken.duration) / 2 };
    for (const double pause : pauses) {
        const PhoneAutoEditClip* section = sectionAt(result, pause);
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(section->verdict, QStringLiteral("delete")) << pause;
    }
}

} // namespace
} // namespace kavro::KavroScriptTakePlanner
