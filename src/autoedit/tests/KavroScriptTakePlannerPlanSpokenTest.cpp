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

// Real speech with a false start: the presenter breaks off and reads on. The
// plan keeps the sentence once, every kept word whole, and cuts the false
// start and the long pauses around the takes.
TEST(KavroScriptTakePlannerPlanSpoken, KeepsTheSentenceOnceAndCutsTheFalseStart)
{
    struct Case {
        const char* name;
        QList<testing::SpokenLine> lines;
        QString script;
        QList<qsizetype> cut; // the words of the false start
        QString kept;
    };
    const QList<Case> cases = {
        { "broken off, then read again from the start",
          { { "Today we measure the", 1.5 }, { "Today we measure the light in our quiet studio", 1.2 } },
          "Today we measure the light in our quiet studio.", { 0, 1, 2, 3 },
          "Today we measure the light in our quiet studio" },
        { "broken off and read on from inside the sentence",
          { { "Each one costs", 0.3 }, { "uh", 0.3 }, { "costs less than fifty dollars", 1.2 } },
          "Each one costs less than fifty dollars.", { 2, 3 }, "Each one costs less than fifty dollars" },
        { "one word said twice", { { "Each one costs costs less than fifty dollars", 1.2 } },
          "Each one costs less than fifty dollars.", { 2 }, "Each one costs less than fifty dollars" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const testing::SpokenScriptMovie spoken =
            testing::writeSpokenScriptMovie(dir.filePath(QStringLiteral("take.mp4")), c.lines);
        const PhoneSilenceAnalysis analysis =
            testing::runTask(PhoneSilenceAnalyzer::measure(spoken.path), std::chrono::seconds(60));

        QList<PhoneAutoEditWord> words = spoken.words;
        for (PhoneAutoEditWord& word : words)
            word.confidence = 0.9;
        const Prepared prepared = prepare(words, c.script, {}, spoken.duration);
        const PhoneAutoEditResult result =
            plan(prepared, analysis.levels, double(analysis.fps), { 26, 0.4, 0.2, 0.06 }, {}, {}, false);

        EXPECT_EQ(result.flags, QStringList {});
        ASSERT_FALSE(result.clips.isEmpty());
        EXPECT_EQ(result.clips.front().start, 0);
        for (qsizetype i = 1; i < result.clips.size(); ++i)
            EXPECT_EQ(result.clips.at(i).start, result.clips.at(i - 1).end);
        EXPECT_NEAR(result.clips.back().end, spoken.duration, 1.0 / analysis.fps);

        // The false start is deleted; every other word lies whole inside one
        // kept section.
        for (qsizetype w = 0; w < words.size(); ++w) {
            const PhoneAutoEditWord& word = words.at(w);
            SCOPED_TRACE(word.word.toStdString() + " " + std::to_string(w));
            if (c.cut.contains(w)) {
                const PhoneAutoEditClip* section = sectionAt(result, (word.start + word.end) / 2);
                ASSERT_NE(section, nullptr);
                EXPECT_EQ(section->verdict, QStringLiteral("delete"));
                continue;
            }
            const PhoneAutoEditClip* section = sectionAt(result, word.start);
            ASSERT_NE(section, nullptr);
            EXPECT_EQ(section->verdict, QStringLiteral("keep"));
            EXPECT_LE(word.end, section->end + 1e-9);
        }
        QStringList keptWords;
        for (const PhoneAutoEditClip& clip : result.clips) {
            if (clip.verdict == QLatin1String("keep"))
                keptWords.append(clip.transcript);
        }
        EXPECT_EQ(keptWords.join(QLatin1Char(' ')), c.kept);
        // The long pauses around the takes are cut.
        QList<double> pauses { words.front().start / 2, (words.back().end + spoken.duration) / 2 };
        for (qsizetype w = 0; w + 1 < words.size(); ++w) {
            if (words.at(w + 1).start - words.at(w).end >= 1)
                pauses.append((words.at(w).end + words.at(w + 1).start) / 2);
        }
        for (const double pause : pauses) {
            const PhoneAutoEditClip* section = sectionAt(result, pause);
            ASSERT_NE(section, nullptr);
            EXPECT_EQ(section->verdict, QStringLiteral("delete")) << pause;
        }
    }
}

} // namespace
} // namespace kavro::KavroScriptTakePlanner
