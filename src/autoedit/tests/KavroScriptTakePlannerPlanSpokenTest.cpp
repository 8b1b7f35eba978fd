#include "autoedit/KavroScriptTakePlanner.h"
#include "autoedit/PhoneSilenceAnalyzer.h"
#include "autoedit/tests/TakePlannerTestSupport.h"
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

// Speaks `lines` into a movie, plans it against `script` as the editor's
// auto edit does (confident words, automatic pauses off) and checks the
// result: no notice, sections tiling the movie, the words `cut` (the false
// start and its filler) deleted, every other word whole inside one kept
// section, the kept transcript reading `kept`, and the long pauses cut.
void expectKeptOnce(const QList<testing::SpokenLine>& lines, const QString& script, const QList<qsizetype>& cut,
                    const QString& kept)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const testing::SpokenScriptMovie spoken =
        testing::writeSpokenScriptMovie(dir.filePath(QStringLiteral("take.mp4")), lines);
    const PhoneSilenceAnalysis analysis =
        testing::runTask(PhoneSilenceAnalyzer::measure(spoken.path), std::chrono::seconds(60));

    QList<PhoneAutoEditWord> words = spoken.words;
    for (PhoneAutoEditWord& word : words)
        word.confidence = 0.9;
    const Prepared prepared = prepare(words, script, {}, spoken.duration);
    const PhoneAutoEditResult result =
        plan(prepared, analysis.levels, double(analysis.fps), { 26, 0.4, 0.2, 0.06 }, {}, {}, false);

    EXPECT_TRUE(result.flags.isEmpty()) << result.flags.join(QLatin1Char('\n')).toStdString();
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
        if (cut.contains(w)) {
            const PhoneAutoEditClip* section = sectionAt(result, (word.start + word.end) / 2);
            ASSERT_NE(section, nullptr);
            EXPECT_EQ(section->verdict.toStdString(), "delete");
            continue;
        }
        const PhoneAutoEditClip* section = sectionAt(result, word.start);
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(section->verdict.toStdString(), "keep");
        EXPECT_LE(word.end, section->end + 1e-9);
    }
    QStringList keptWords;
    for (const PhoneAutoEditClip& clip : result.clips) {
        if (clip.verdict == QLatin1String("keep"))
            keptWords.append(clip.transcript);
    }
    EXPECT_EQ(keptWords.join(QLatin1Char(' ')).toStdString(), kept.toStdString());
    // The long pauses around the takes are cut.
    QList<double> pauses { words.front().start / 2, (words.back().end + spoken.duration) / 2 };
    for (qsizetype w = 0; w + 1 < words.size(); ++w) {
        if (words.at(w + 1).start - words.at(w).end >= 1)
            pauses.append((words.at(w).end + words.at(w + 1).start) / 2);
    }
    for (const double pause : pauses) {
        const PhoneAutoEditClip* section = sectionAt(result, pause);
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(section->verdict.toStdString(), "delete") << pause;
    }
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
        expectKeptOnce(c.lines, c.script, c.cut, c.kept);
    }
}

// A three-sentence script read with one restart: in the first, middle or
// last sentence, going back one word (early or late in the sentence), two or
// three words or to the sentence's second word, after "uh" or straight on.
// Each time the script is kept once, whole and in order; the words said
// before the restart point and the filler are cut. (Late in the sentence the
// false start reads more of it than the fresh start, and with a number or a
// negation in it as many critical tokens; from the second word, the one
// opening word is no reading of its own.)
TEST(KavroScriptTakePlannerPlanSpoken, ARestartAnywhereKeepsTheScriptOnceAndWhole)
{
    const QList<QStringList> sentences = {
        list("Each one costs less than fifty dollars"),
        list("Then we write the figures into a notebook"),
        list("Nobody leaves the studio without saying goodbye"),
    };
    QStringList script;
    QStringList whole;
    for (const QStringList& sentence : sentences) {
        script.append(sentence.join(QLatin1Char(' ')) + QLatin1Char('.'));
        whole.append(sentence);
    }
    struct Restart {
        const char* name;
        qsizetype stop;  // the false start says the sentence's words before this
        qsizetype again; // and the fresh start reads on from this word
    };
    const Restart restarts[] = {
        { "from the second word", 2, 1 },
        { "one word back", 4, 3 },
        { "one word back, late in the sentence", 5, 4 },
        { "two words back", 5, 3 },
        { "three words back", 6, 3 },
    };
    for (const Restart& restart : restarts) {
        for (const bool filler : { true, false }) {
            for (qsizetype at = 0; at < sentences.size(); ++at) {
                SCOPED_TRACE(std::string(restart.name) + (filler ? ", after uh" : ", straight on") + ", sentence "
                             + std::to_string(at + 1));
                QList<testing::SpokenLine> lines;
                QList<qsizetype> cut;
                qsizetype spoken = 0;
                for (qsizetype s = 0; s < sentences.size(); ++s) {
                    const QStringList& sentence = sentences.at(s);
                    if (s != at) {
                        lines.append({ sentence.join(QLatin1Char(' ')), 0.8 });
                        spoken += sentence.size();
                        continue;
                    }
                    lines.append({ sentence.mid(0, restart.stop).join(QLatin1Char(' ')), 0.3 });
                    for (qsizetype w = restart.again; w < restart.stop; ++w)
                        cut.append(spoken + w);
                    spoken += restart.stop;
                    if (filler) {
                        lines.append({ QStringLiteral("uh"), 0.3 });
                        cut.append(spoken++);
                    }
                    lines.append({ sentence.mid(restart.again).join(QLatin1Char(' ')), 0.8 });
                    spoken += sentence.size() - restart.again;
                }
                expectKeptOnce(lines, script.join(QLatin1Char(' ')), cut, whole.join(QLatin1Char(' ')));
            }
        }
    }
}

} // namespace
} // namespace kavro::KavroScriptTakePlanner
