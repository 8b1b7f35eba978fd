#include "autoedit/KavroTranscriptLabels.h"
#include "autoedit/PhoneSilenceAnalyzer.h"
#include "testing/SpokenScript.h"

#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>

namespace kavro {
namespace {

// Real speech: the first word of the second line is recognized as starting
// right after the first line, stretched back over the pause. The measured
// levels tighten it to its own loud frames in the second section.
TEST(TranscriptLabelsSpokenTest, AWordStretchedOverAPauseIsTightenedOnMeasuredLevels)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const testing::SpokenScriptMovie spoken = testing::writeSpokenScriptMovie(
        dir.filePath(QStringLiteral("spoken.mp4")),
        {{QStringLiteral("Welcome back to the workshop"), 1.6}, {QStringLiteral("Today we measure"), 0.5}});
    const PhoneSilenceAnalysis analysis = PhoneSilenceAnalyzer::analyze(spoken.path, 30, spoken.duration, {});

    QList<PhoneAutoEditWord> words = spoken.words;
    for (PhoneAutoEditWord& word : words)
        word.confidence = 0.9;
    const qsizetype today = 5;
    ASSERT_EQ(words[today].word, QStringLiteral("Today"));
    const double spokenStart = words[today].start;
    const double pauseStart = words[today - 1].end;
    words[today].start = pauseStart + 0.05;
    // sections split in the middle of the pause
    const double split = (pauseStart + spokenStart) / 2;
    const QList<KavroTimedTranscript::Section> sections{{1, 0, split, std::nullopt},
                                                        {2, split, spoken.duration, std::nullopt}};

    const auto tokens = KavroTimedTranscript::tokens(words, spoken.duration, 1.0 / 30, sections, 30, analysis.levels);
    const auto found = std::find_if(tokens.begin(), tokens.end(), [](const auto& t) { return t.text == "Today"; });
    ASSERT_NE(found, tokens.end());
    EXPECT_EQ(found->sectionID, 2);
    EXPECT_GT(found->sourceStart, split);
    EXPECT_NEAR(found->sourceStart, spokenStart, 0.15);
    EXPECT_EQ(found->timing, KavroTimedTranscript::Timing::estimated);

    ReviewClip a{1, 0, split, {}, true, {}, std::nullopt, std::nullopt, std::nullopt};
    ReviewClip b{2, split, spoken.duration, {}, true, {}, std::nullopt, std::nullopt, std::nullopt};
    const QList<ReviewClip> measured = KavroTranscriptLabels::labelClips({a, b}, words, 30, analysis.levels);
    EXPECT_EQ(measured[0].transcript, QStringLiteral("Welcome back to the workshop"));
    EXPECT_EQ(measured[1].transcript, QStringLiteral("Today we measure"));
    EXPECT_EQ(measured[1].flag, std::nullopt);
    // without levels the same word cannot be placed with confidence
    const QList<ReviewClip> unmeasured = KavroTranscriptLabels::labelClips({a, b}, words, 30, std::nullopt);
    EXPECT_EQ(unmeasured[1].flag, KavroTranscriptLabels::uncertainTimingNotice);
}

} // namespace
} // namespace kavro
