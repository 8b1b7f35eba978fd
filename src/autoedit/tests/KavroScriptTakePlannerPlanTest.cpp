/*
 * Tests plan() on hand-built inputs and checks what it reports. Each test builds a Prepared from
 * preparedFrom or prepare and adds readings with reading() or question(). Loudness levels come
 * from levelsOf at 30 frames a second, often with a scores map, an alternates map and the
 * automatic-silence switch. Results are checked through keptOf, which rounds kept spans to
 * microseconds, and expectTiling, which checks that sections cover the movie and alternate between
 * kept and deleted. Notices and reasons are compared with QStringList or QString equality, so plan
 * must match their exact wording and their order.
 */
#include "autoedit/KavroTranscriptLabels.h"
#include "autoedit/tests/TakePlannerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavro::KavroScriptTakePlanner {
namespace {

// Used to make levels, thresholds and frame rates invalid. Any NaN in PhoneSilenceParams also
// makes EXPECT_EQ on params fail, because NaN never equals itself.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Frame f of every level list covers [f / 30, (f + 1) / 30) seconds, so frame 15 starts at 0.5 s
// and frame 90 at 3.0 s.
constexpr double fps = 30;

// Expected notice texts, compared verbatim and in order with result.flags; any change in plan's
// wording or notice order must be made here too.
const QString invalidNotice = QStringLiteral("The audio analysis or silence settings are invalid; no edit was produced.");
const QString noReadingNotice = QStringLiteral(
    "No reliable reading matched the script. All source sections remain available for review; no take was silently "
    "selected.");
const QString foreignNotice = QStringLiteral(
    "Some selected passages contain extra or differently recognized words. Check those readings; transcript matching "
    "cannot verify every audible word.");
const QString estimatedNotice = QStringLiteral(
    "Some selected words have estimated timing because speech recognition did not return a reliable word boundary. "
    "Check those cuts before exporting.");
const QString removedNotice = QStringLiteral(
    "A complete passage was removed after local recognition confirmed wording that differed from the script. "
    "Matching fragments were not spliced into a broken sentence.");
const QString paraphraseNotice = QStringLiteral(
    "A possible paraphrase was kept as a complete passage for review because its semantic meaning could not be "
    "confirmed. Unmatched words are not counted as script coverage.");
const QString unscoredNotice = QStringLiteral(
    "Some possible paraphrases could not be checked semantically. The edit uses verified word matches; review the "
    "coverage notices.");
const QString movedProofNotice = QStringLiteral(
    "A local wording check placed a boundary outside its original passage. The correction was confined to that "
    "passage; check the adjoining word before exporting.");
const QString gapsNotice = QStringLiteral(
    "Some speech timestamps include long gaps. Silence settings trimmed those gaps; check the adjoining word "
    "boundaries before export.");

// Expected `why` texts of sections, one for each way a section is kept or deleted.
const QString keptWhy = QStringLiteral("Selected ordered reading of the script; known spoken words are protected.");
const QString provenWhy =
    QStringLiteral("Selected complete reading after a local second recognition clarified the wording.");
const QString paraphraseWhy =
    QStringLiteral("Possible paraphrase kept as a complete passage for review; semantic meaning is unconfirmed.");
const QString deletedWhy = QStringLiteral("Outside the selected reading, or removed by your silence settings.");
const QString removedWhy =
    QStringLiteral("Removed as a complete passage after a local wording check; script meaning did not match.");
// Expected per-section `flag` texts; a section's flag joins several of these with single spaces.
const QString estimatedFlag =
    QStringLiteral("Some word boundaries in this section are estimated. Check the cut before exporting.");
const QString paraphraseFlag =
    QStringLiteral("Check this complete reading. Unmatched wording was not claimed as script coverage.");

// Builds the coverage notice for one script passage. For example, uncovered("Red green blue", 1,
// 3) reads "… 1 of 3 words were not confidently covered …", with the passage in curly quotes.
QString uncovered(const char* text, int missing, int total)
{
    return QStringLiteral("Check script passage: \u201C%1\u201D. %2 of %3 words were not confidently covered; wording "
                          "or speech recognition may differ.")
        .arg(QString::fromUtf8(text))
        .arg(missing)
        .arg(total);
}

// Frames [from, to) at a level.
struct Loud {
    // Inclusive first frame of the span.
    int from;
    // Exclusive end frame, clipped by levelsOf to the list length.
    int to;
    // Default loudness for speech; the tests use 30 for room noise kept above the threshold and 10
    // for whispering.
    float level = 50;
};

// `frames` levels at 30 fps, silent (0) but for the loud spans.
QList<float> levelsOf(int frames, std::initializer_list<Loud> spans)
{
    // Every frame starts silent; only the listed spans are raised.
    QList<float> levels(frames, 0.0f);
    for (const Loud& span : spans) {
        // std::min keeps a span that runs past the end from writing out of range. For example,
        // levelsOf(60, { { 6, 15 } }) makes frames 6 to 14 loud, which is 0.2 to 0.5 s.
        for (int f = span.from; f < std::min(span.to, frames); ++f)
            levels[f] = span.level;
    }
    return levels;
}

// Default settings: threshold 26, padding 0 (the fourth value). The tests expect this threshold to
// be reported as -34 dBFS.
const PhoneSilenceParams defaults { 26, 0.4, 0.2, 0 };

// Time span that tests compare whole lists of; defaulted equality lets EXPECT_EQ compare
// QList<Span>.
struct Span {
    double start;
    double end;
    friend bool operator==(const Span&, const Span&) = default;
    // Lets gtest print failing spans as [start, end) instead of raw bytes.
    friend void PrintTo(const Span& span, std::ostream* out) { *out << '[' << span.start << ", " << span.end << ')'; }
};

// The kept sections, to a microsecond.
QList<Span> keptOf(const PhoneAutoEditResult& result)
{
    QList<Span> kept;
    for (const PhoneAutoEditClip& clip : result.clips) {
        // Only kept sections count; deleted ones are checked separately through expectTiling.
        if (clip.verdict == QLatin1String("keep"))
            kept.append({ std::round(clip.start * 1e6) / 1e6, std::round(clip.end * 1e6) / 1e6 });
    }
    return kept;
}

double frames(int count)
{
    // Converts a frame count to seconds with the same rounding as keptOf, e.g. frames(40) is
    // 1.333333.
    return std::round(count / fps * 1e6) / 1e6;
}

// Sections numbered from 1 that tile [0, end) and alternate between kept and
// deleted.
void expectTiling(const PhoneAutoEditResult& result, double end)
{
    // The rest of the checks index into the sections, so an empty plan stops the test here.
    ASSERT_FALSE(result.clips.isEmpty());
    double at = 0;
    for (qsizetype i = 0; i < result.clips.size(); ++i) {
        const PhoneAutoEditClip& clip = result.clips.at(i);
        // Section ids are consecutive from 1.
        EXPECT_EQ(clip.id, i + 1);
        // Exact equality: each section must start at the previous end, so there are no gaps or
        // overlaps, and the first starts at 0.
        EXPECT_EQ(clip.start, at);
        // Rejects empty sections.
        EXPECT_GT(clip.end, clip.start);
        if (i > 0) {
            // Two neighbours with the same verdict fail, so plan must merge adjacent kept or
            // deleted spans.
            EXPECT_NE(clip.verdict, result.clips.at(i - 1).verdict);
        }
        at = clip.end;
    }
    // The last end must match the expected movie length up to rounding.
    EXPECT_NEAR(at, end, 1e-12);
}

// Each bad input must give exactly one notice, no sections, no source words and threshold
// confidence 1.
TEST(KavroScriptTakePlannerPlan, InvalidInputGivesOneNoticeAndNoSections)
{
    // One confident word in a 2-second movie; the prepared data stays the same while the levels
    // and settings vary.
    const Prepared prepared = preparedFrom("Red green blue.", wordsFrom({ { "red", 0.2, 0.5, 0.9 } }), 2);
    // Valid levels except one NaN at frame 30, so a single bad frame must spoil the whole plan.
    QList<float> oneNaN = levelsOf(60, { { 6, 15 } });
    oneNaN[30] = float(nan);
    struct Case {
        const char* name;
        QList<float> levels;
        double fps;
        PhoneSilenceParams params;
        qint64 thresholdDBFS;
    };
    // The expected dBFS values follow threshold - 60, rounded half away from zero and held within
    // [-60, 0]: 25.5 gives -35, -3 gives -60, 75 gives 0 and 40 gives -20. A NaN threshold and the
    // other cases report -34.
    const Case cases[] = {
        { "a NaN level", oneNaN, fps, defaults, -34 },
        { "half away from zero", oneNaN, fps, { 25.5, 0.4, 0.2, 0 }, -35 },
        { "a NaN threshold", levelsOf(60, {}), fps, { nan, 0.4, 0.2, 0 }, -34 },
        { "a negative threshold", levelsOf(60, {}), fps, { -3, 0.4, 0.2, 0 }, -60 },
        { "a threshold above 60", levelsOf(60, {}), fps, { 75, 0.4, 0.2, 0 }, 0 },
        { "padding too long", levelsOf(60, {}), fps, { 40, 0.4, 0.2, 0.6 }, -20 },
        { "no levels", {}, fps, defaults, -34 },
        { "fps 0", levelsOf(60, {}), 0, defaults, -34 },
        { "fps NaN", levelsOf(60, {}), nan, defaults, -34 },
        { "fps infinite", levelsOf(60, {}), std::numeric_limits<double>::infinity(), defaults, -34 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PhoneAutoEditResult result = plan(prepared, c.levels, c.fps, c.params, {}, {}, false);
        EXPECT_EQ(result.thresholdDBFS, c.thresholdDBFS);
        EXPECT_EQ(result.thresholdConfidence, 1);
        EXPECT_TRUE(result.clips.isEmpty());
        EXPECT_EQ(result.flags, QStringList { invalidNotice });
        EXPECT_EQ(result.sourceWords, std::nullopt);
        // With a NaN threshold the params can't compare equal, so they are checked only when the
        // threshold is finite.
        if (std::isfinite(c.params.threshold)) {
            EXPECT_EQ(result.params, c.params);
        }
    }
}

TEST(KavroScriptTakePlannerPlan, CoverageAndChoiceNotices)
{
    // "one ... ten" read as ten words 0.3 s apart; "Red green blue." is never said.
    QList<PhoneAutoEditWord> words;
    // Ten words 0.3 s apart, each 0.2 s long: "alpha" at 0.5 to 0.7 s and "juliet" at 3.2 to 3.4
    // s.
    const QStringList ten = list("alpha bravo charlie delta echo foxtrot golf hotel india juliet");
    for (qsizetype i = 0; i < ten.size(); ++i)
        words.append({ ten.at(i), 0.5 + 0.3 * double(i), 0.7 + 0.3 * double(i), 0.9 });
    // Frames 15 to 101 are loud, 0.5 to 3.4 s, spanning all ten words.
    const QList<float> levels = levelsOf(150, { { 15, 102 } });
    const char* script = "Alpha bravo charlie delta echo foxtrot golf hotel india juliet. Red green blue.";

    {
        SCOPED_TRACE("7 of 10 tokens covered, with a foreign word and an estimated word");
        // The movie is 5 s long, so the tiling must end at 5.
        Prepared prepared = preparedFrom(script, words, 5);
        // Confidence 0 on "echo" makes its timing count as estimated, which gives estimatedNotice
        // and estimatedFlag.
        prepared.words[4].confidence = 0.0;
        // A chosen reading whose second list names seven of the ten script positions; the notice
        // reports the other 3 as uncovered.
        prepared.candidates.append(reading({ 0, 10 }, { 0, 1, 2, 3, 4, 5, 6 }, { 0, 10 }, 1, true, 1));
        const PhoneAutoEditResult result = plan(prepared, levels, fps, defaults, {}, {}, false);
        EXPECT_EQ(result.flags,
                  (QStringList { uncovered("Alpha bravo charlie delta echo foxtrot golf hotel india juliet", 3, 10),
                                 uncovered("Red green blue", 3, 3), foreignNotice, estimatedNotice }));
        // The kept span runs from the first word to the last, 0.5 to 3.4 s, even though some words
        // are unmatched.
        EXPECT_EQ(keptOf(result), (QList<Span> { { 0.5, 3.4 } }));
        expectTiling(result, 5);
        EXPECT_EQ(result.clips.at(1).why, keptWhy);
        // Labelling adds its own doubt about the estimated word.
        EXPECT_EQ(result.clips.at(1).flag,
                  estimatedFlag + QLatin1Char(' ') + KavroTranscriptLabels::uncertainTimingNotice);
        // 0.7 is the 7 of 10 covered words.
        EXPECT_EQ(result.clips.at(1).score, 0.7);
        // The section before the speech is deleted and has no flag.
        EXPECT_EQ(result.clips.at(0).why, deletedWhy);
        EXPECT_EQ(result.clips.at(0).flag, std::nullopt);
        EXPECT_EQ(result.thresholdDBFS, -34);
        EXPECT_EQ(result.params, (PhoneSilenceParams { 26, 0.4, 0.2, 0 }));
    }
    {
        SCOPED_TRACE("nothing chosen, a question without a score");
        Prepared prepared = preparedFrom(script, words, 5);
        // The only reading is a question with no score, so nothing is chosen. The flags then carry
        // noReadingNotice and unscoredNotice.
        question(prepared, 0, reading({ 0, 10 }, { 0, 1, 2, 3, 4 }, { 0, 10 }, 1, true));
        const PhoneAutoEditResult result = plan(prepared, levels, fps, { 26, 0.4, 0.5, 0.1 }, {}, {}, false);
        EXPECT_EQ(result.flags,
                  (QStringList { uncovered("Alpha bravo charlie delta echo foxtrot golf hotel india juliet", 10, 10),
                                 uncovered("Red green blue", 3, 3), noReadingNotice, unscoredNotice }));
        // With nothing chosen, the whole movie is one deleted section whose transcript holds all
        // the recognized words.
        ASSERT_EQ(result.clips.size(), 1);
        EXPECT_EQ(result.clips.at(0).verdict, QStringLiteral("delete"));
        EXPECT_EQ(result.clips.at(0).transcript, ten.join(QLatin1Char(' ')));
        // The third setting is passed as 0.5 but reported as 0.2, so the result holds the values
        // plan used, not those it was given.
        EXPECT_EQ(result.params, (PhoneSilenceParams { 26, 0.4, 0.2, 0.1 }));
        expectTiling(result, 5);
    }
    {
        SCOPED_TRACE("a scored question is not unscored");
        Prepared prepared = preparedFrom(script, words, 5);
        const QString id = question(prepared, 0, reading({ 0, 10 }, { 0, 1, 2, 3, 4 }, { 0, 10 }, 1, true));
        // Scoring the question (0.5) removes unscoredNotice, yet the reading is still not chosen.
        const PhoneAutoEditResult result = plan(prepared, levels, fps, defaults, { { id, 0.5 } }, {}, false);
        EXPECT_FALSE(result.flags.contains(unscoredNotice));
        EXPECT_TRUE(result.flags.contains(noReadingNotice));
    }
}

// "Red green blue." read once at 1.0 ... 2.1 s, recognized as "red grin blue":
// a fragment reading "red" in the chain and a question over the whole reading.
struct Proofed {
    // Input with a fragment reading of "red" and a question over the whole passage.
    Prepared prepared;
    // The question's id, the key for Scores and Alternates.
    QString id;
};

// Passing 0.0 for grinConfidence makes "grin" an estimated word; the default keeps it confident.
Proofed redGrinBlue(std::optional<double> grinConfidence = 0.9)
{
    Proofed made { preparedFrom("Red green blue.",
                                wordsFrom({ { "red", 1.0, 1.3, 0.9 }, { "grin", 1.4, 1.7, grinConfidence },
                                            { "blue", 1.8, 2.1, 0.9 } }),
                                3),
                   {} };
    // A reading that covers only script word 0 ("red").
    made.prepared.candidates.append(reading({ 0, 1 }, { 0 }, { 0, 1 }));
    // A question over all three script words that matches two of them, 0 and 2; "grin" stays
    // unmatched.
    made.id = question(made.prepared, 0, reading({ 0, 3 }, { 0, 2 }, { 0, 3 }, 0.8, true));
    return made;
}

TEST(KavroScriptTakePlannerPlan, ProofsParaphrasesAndRemovedPassages)
{
    // Frames 30 to 62 are loud, 1.0 to 2.1 s, exactly the spoken passage.
    const QList<float> levels = levelsOf(90, { { 30, 63 } });
    // The second recognition heard the script, its first word a little early.
    const QList<PhoneAutoEditWord> heardScript =
        wordsFrom({ { "red", 0.9, 1.3, 0.9 }, { "green", 1.4, 1.7, 0.9 }, { "blue", 1.8, 2.1, 0.9 } });
    // The second recognition repeats "grin", which confirms the wording differs from the script
    // and gets the passage removed.
    const QList<PhoneAutoEditWord> heardAgain =
        wordsFrom({ { "red", 1.0, 1.3, 0.9 }, { "grin", 1.4, 1.7, 0.9 }, { "blue", 1.8, 2.1, 0.9 } });
    struct Case {
        const char* name;
        std::optional<double> score;
        QList<PhoneAutoEditWord> heard;
        std::optional<double> grinConfidence;
        QStringList flags;
        QString why;
        std::optional<QString> flag;
        double score1;
        QString transcript;
    };
    // Scores 1, 2/3, 0.5 and 0 are expected for the proven passage, the unscored paraphrase (two
    // of three words), the paraphrase given score 0.5 and the removed passage.
    const Case cases[] = {
        { "proven equivalent", std::nullopt, heardScript, 0.9, { unscoredNotice, movedProofNotice }, provenWhy,
          std::nullopt, 1, "red green blue" },
        { "unconfirmed paraphrase", std::nullopt, {}, 0.9,
          { uncovered("Red green blue", 1, 3), paraphraseNotice, unscoredNotice }, paraphraseWhy, paraphraseFlag,
          2.0 / 3, "red grin blue" },
        { "unconfirmed paraphrase with an estimated word", 0.5, {}, 0.0,
          { uncovered("Red green blue", 1, 3), estimatedNotice, paraphraseNotice }, paraphraseWhy,
          estimatedFlag + QLatin1Char(' ') + paraphraseFlag + QLatin1Char(' ')
              + KavroTranscriptLabels::uncertainTimingNotice,
          0.5, "red grin blue" },
        { "removed passage", 0.1, heardAgain, 0.9, { uncovered("Red green blue", 3, 3), noReadingNotice, removedNotice },
          removedWhy, std::nullopt, 0, "red grin blue" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Proofed made = redGrinBlue(c.grinConfidence);
        Scores scores;
        if (c.score)
            scores.insert(made.id, *c.score);
        Alternates alternates;
        if (!c.heard.isEmpty())
            alternates.insert(made.id, c.heard);
        const PhoneAutoEditResult result = plan(made.prepared, levels, fps, defaults, scores, alternates, false);
        EXPECT_EQ(result.flags, c.flags);
        expectTiling(result, 3);
        // A removed passage leaves a single deleted section over the whole movie; the other cases
        // give deleted, kept, deleted, with the passage in the middle.
        ASSERT_EQ(result.clips.size(), c.why == removedWhy ? 1 : 3);
        const PhoneAutoEditClip& passage = result.clips.at(c.why == removedWhy ? 0 : 1);
        EXPECT_EQ(passage.why, c.why);
        EXPECT_EQ(passage.flag, c.flag);
        EXPECT_DOUBLE_EQ(passage.score, c.score1);
        EXPECT_EQ(passage.transcript, c.transcript);
        if (c.why != removedWhy) {
            EXPECT_EQ(keptOf(result), (QList<Span> { { 1, 2.1 } }));
            EXPECT_EQ(result.clips.at(0).why, deletedWhy);
        }
    }

    // The proven passage's words are the second recognition's, confined to
    // the first reading's span.
    const Proofed made = redGrinBlue();
    // Alternates alone, with no score, are enough to prove the passage.
    const PhoneAutoEditResult proven = plan(made.prepared, levels, fps, defaults, {}, { { made.id, heardScript } }, false);
    // Source words are the second recognition's words, except that "red" is moved from 0.9 s to
    // the passage start at 1.0 s.
    EXPECT_EQ(proven.sourceWords,
              wordsFrom({ { "red", 1.0, 1.3, 0.9 }, { "green", 1.4, 1.7, 0.9 }, { "blue", 1.8, 2.1, 0.9 } }));
}

// "We see it." with three words; `see` may be stretched over a pause.
TEST(KavroScriptTakePlannerPlan, KeepMaskFromWordsAndVoicedFrames)
{
    // Each case gives the words, levels, settings, expected kept spans and whether gapsNotice
    // appears.
    struct Case {
        const char* name;
        QList<PhoneAutoEditWord> words;
        QList<float> levels;
        PhoneSilenceParams params;
        QList<Span> kept;
        bool gapsNotice;
    };
    // Case 1: "see" is silent at 0.9 to 1.5 s yet kept whole. Case 2: "see" runs 0.9 to 2.9 s but
    // sound exists only at 0.5 to 1.0 and 2.6 to 3.3 s, so only those parts are kept, with
    // gapsNotice. Case 3: frames 40 to 44 (1.333 to 1.5 s) hold no word and are cut. Case 4:
    // padding 0.1 widens the spans as the expected values show.
    const Case cases[] = {
        { "plain words are kept whole, quiet or not",
          wordsFrom({ { "we", 0.5, 0.8, 0.9 }, { "see", 0.9, 1.5, 0.9 }, { "it", 3.0, 3.3, 0.9 } }),
          levelsOf(120, { { 15, 24 }, { 90, 99 } }), defaults, { { 0.5, 0.8 }, { 0.9, 1.5 }, { 3.0, 3.3 } }, false },
        { "a stretched middle word keeps only its voiced frames",
          wordsFrom({ { "we", 0.5, 0.8, 0.9 }, { "see", 0.9, 2.9, 0.9 }, { "it", 3.0, 3.3, 0.9 } }),
          levelsOf(120, { { 15, 30 }, { 78, 99 } }), defaults, { { 0.5, 1.0 }, { 2.6, 3.3 } }, true },
        { "a 5-frame blip between words is cut",
          wordsFrom({ { "we", 0.5, 0.8, 0.9 }, { "see", 2.5, 2.8, 0.9 }, { "it", 3.0, 3.3, 0.9 } }),
          levelsOf(120, { { 15, 24 }, { 40, 45 }, { 75, 99 } }), defaults, { { 0.5, 0.8 }, { 2.5, 3.3 } }, false },
        // The voiced frames are padded, and the kept runs again.
        { "padding widens every kept run",
          wordsFrom({ { "we", 0.5, 0.8, 0.9 }, { "see", 2.5, 2.8, 0.9 }, { "it", 3.0, 3.3, 0.9 } }),
          levelsOf(120, { { 15, 24 }, { 75, 99 } }), { 26, 0.4, 0.2, 0.1 }, { { 0.4, 1.0 }, { 2.3, 3.4 } }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The movie lasts 4 s, matching the 120 frames.
        Prepared prepared = preparedFrom("We see it.", c.words, 4);
        prepared.candidates.append(reading({ 0, 3 }, { 0, 1, 2 }, { 0, 3 }, 1, true));
        const PhoneAutoEditResult result = plan(prepared, c.levels, fps, c.params, {}, {}, false);
        EXPECT_EQ(keptOf(result), c.kept);
        EXPECT_EQ(result.flags.contains(gapsNotice), c.gapsNotice);
        expectTiling(result, 4);
    }

    // A blip over an owned word stays, however short.
    Prepared owned = preparedFrom("We see it.",
                                  wordsFrom({ { "we", 0.5, 0.8, 0.9 }, { "uh", 1.35, 1.45, 0.9 },
                                              { "see", 2.5, 2.8, 0.9 }, { "it", 3.0, 3.3, 0.9 } }),
                                  4);
    // The third range {0, 4} takes in "uh" as the reading's own word, so its five-frame blip,
    // frames 40 to 44, is kept as 1.333 to 1.5 s.
    owned.candidates.append(reading({ 0, 3 }, { 0, 1, 2 }, { 0, 4 }, 1, true, 1));
    EXPECT_EQ(keptOf(plan(owned, levelsOf(120, { { 15, 24 }, { 40, 45 }, { 75, 99 } }), fps, defaults, {}, {}, false)),
              (QList<Span> { { 0.5, 0.8 }, { frames(40), frames(45) }, { 2.5, 3.3 } }));
}

// Room noise above the threshold between two words of a reading is kept, and
// its section says that it holds no words rather than that words are protected.
TEST(KavroScriptTakePlannerPlan, AKeptSectionWithoutWordsSaysSo)
{
    Prepared prepared = preparedFrom(
        "We see it.", wordsFrom({ { "we", 0.5, 0.8, 0.9 }, { "see", 2.5, 2.8, 0.9 }, { "it", 3.0, 3.3, 0.9 } }), 4);
    // The reading's words leave 0.8 to 2.5 s free of speech.
    prepared.candidates.append(reading({ 0, 3 }, { 0, 1, 2 }, { 0, 3 }, 1, true));
    // Frames 40 to 59 at level 30 (1.333 to 2.0 s) are room noise, loud enough to be kept.
    const PhoneAutoEditResult result =
        plan(prepared, levelsOf(120, { { 15, 24 }, { 40, 60, 30 }, { 75, 99 } }), fps, defaults, {}, {}, false);
    EXPECT_EQ(keptOf(result), (QList<Span> { { 0.5, 0.8 }, { frames(40), 2.0 }, { 2.5, 3.3 } }));
    QStringList whys;
    for (const PhoneAutoEditClip& clip : result.clips) {
        if (clip.verdict == QLatin1String("keep"))
            whys.append(clip.why);
    }
    // Only the noise section gets the no-words reason; the spans with words keep keptWhy.
    EXPECT_EQ(whys, (QStringList { keptWhy,
                                   "Kept for sound above the silence threshold inside the selected reading; no "
                                   "recognized words are in it.",
                                   keptWhy }));
}

TEST(KavroScriptTakePlannerPlan, UnownedWordsAndRestartsAreCutThroughPadding)
{
    // "extra" follows "see" at 1.25 s and belongs to no reading.
    const QList<PhoneAutoEditWord> words =
        wordsFrom({ { "we", 0.5, 0.8, 0.9 }, { "see", 0.9, 1.2, 0.9 }, { "extra", 1.25, 1.8, 0.9 } });
    Prepared prepared = preparedFrom("We see.", words, 3);
    prepared.candidates.append(reading({ 0, 2 }, { 0, 1 }, { 0, 2 }, 1, true));
    // Frames 15 to 53 are loud, 0.5 to 1.8 s, covering all three words.
    const QList<float> levels = levelsOf(90, { { 15, 54 } });
    // The 0.2 s of padding starts the kept span at frames(9), 0.3 s. Without "extra" it would end
    // at 1.4 s, but the span ends at frames(38), about 1.267 s.
    const PhoneSilenceParams padded { 26, 0.4, 0.2, 0.2 };
    // The padding reaches 1.4 s; "extra" keeps none of its inner frames.
    EXPECT_EQ(keptOf(plan(prepared, levels, fps, padded, {}, {}, false)),
              (QList<Span> { { frames(9), frames(38) } }));

    // The restart at 0.55 to 0.75 s lies in frames 16 to 22. Those whole frames are cut even
    // though padding covers them, leaving frames(16) and frames(23) as the cut's edges.
    prepared.restarted = { { 0.55, 0.75 } };
    EXPECT_EQ(keptOf(plan(prepared, levels, fps, padded, {}, {}, false)),
              (QList<Span> { { frames(9), frames(16) }, { frames(23), frames(38) } }));
}

// A sentence broken off, the next one said, and the first read on from a word
// it had said: joining the opening with that fresh start would reach across
// the other sentence and say it inside the first, every script word covered
// and no notice. The chain stays in the script's order; the end of the first
// sentence is lost and says so.
TEST(KavroScriptTakePlannerPlan, ARestartNeverJoinsAcrossAnotherSentence)
{
    // Three parts, 0.3 s a word, a second apart.
    const QList<QStringList> parts = { list("each one costs"), list("thank you all"),
                                       list("costs less than fifty dollars") };
    // Each part starts 1 s after the last one ends, and each word is 0.25 s long at a 0.3 s step.
    // The parts start at 0.5, 2.4 and 4.3 s, and the movie ends at 6.8 s.
    QList<PhoneAutoEditWord> words;
    QList<Loud> loud;
    double at = 0.5;
    for (const QStringList& part : parts) {
        // Each part is loud from its first word to its last word plus 0.05 s, rounded to whole
        // frames.
        loud.append({ int(std::lround(at * fps)), int(std::lround((at + 0.3 * double(part.size())) * fps)) });
        for (const QString& word : part) {
            words.append({ word, at, at + 0.25, 0.9 });
            at += 0.3;
        }
        at += 1;
    }
    // Level count is ceil(6.8 × 30), so every loud span fits and std::fill needs no clipping.
    QList<float> levels(int(std::ceil(at * fps)), 0.0f);
    for (const Loud& span : std::as_const(loud))
        std::fill(levels.begin() + span.from, levels.begin() + span.to, span.level);
    const Prepared prepared = prepare(words, QStringLiteral("Each one costs less than fifty dollars. Thank you all."),
                                      {}, at);

    // The chain must rise in both script order and word order, so no link can reach back over the
    // "thank you all" words.
    const QList<Candidate> chain = chooseCandidates(prepared, {});
    ASSERT_FALSE(chain.isEmpty());
    for (qsizetype i = 1; i < chain.size(); ++i) {
        SCOPED_TRACE(::testing::PrintToString(chain));
        EXPECT_LE(chain.at(i - 1).scriptRange.upperBound, chain.at(i).scriptRange.lowerBound);
        EXPECT_LE(chain.at(i - 1).wordRange.upperBound, chain.at(i).wordRange.lowerBound);
    }

    const PhoneAutoEditResult result = plan(prepared, levels, fps, defaults, {}, {}, false);
    expectTiling(result, at);
    QStringList kept;
    for (const PhoneAutoEditClip& clip : result.clips) {
        if (clip.verdict == QLatin1String("keep"))
            kept.append(clip.transcript);
    }
    // The first part and "thank you all" are kept in order, and "less than fifty dollars" is lost.
    EXPECT_EQ(kept.join(QStringLiteral(" · ")).toStdString(), "each one costs · thank you all");
    // The four words said only after "thank you all" are reported as uncovered, 4 of 7.
    EXPECT_TRUE(result.flags.contains(uncovered("Each one costs less than fifty dollars", 4, 7)))
        << result.flags.join(QLatin1Char('\n')).toStdString();
}

// "So we go." where "so" was recognized from 1.0 s; the room sits at level
// `pause` until 2.5 s, "so" itself is said at 2.5 ... 3.0 s at level `said`.
TEST(KavroScriptTakePlannerPlan, StretchedFirstWords)
{
    // Two frames before 2.5 s, where "so" is actually said.
    const double refinedStart = 2.5 - 2 / fps;
    // The start of the frame that holds refinedStart, where the kept span is expected to begin.
    const double refinedKept = frames(int(std::floor(fps * refinedStart)));
    struct Case {
        const char* name;
        bool automatic;
        float pause;
        float said;
        double soConfidence;
        double weConfidence;
        double weStart;
        double soStart;      // after the refinement
        QList<Span> kept;
    };
    // Levels: frames 30 to 74 at `pause` (1.0 to 2.5 s), 75 to 89 at `said`, silence until
    // weStart, then 50 until frame 113.
    const Case cases[] = {
        // Local settings find the pause the global threshold does not.
        { "refined by local settings", true, 30, 50, 0.9, 0.7, 3.1, refinedStart, { { refinedKept, 3.8 } } },
        { "global settings keep the whole span", false, 30, 50, 0.9, 0.7, 3.1, 1.0, { { 1.0, 3.8 } } },
        { "a clear pause refines without local settings", false, 10, 50, 0.9, 0.7, 3.1, refinedStart,
          { { refinedKept, 3.8 } } },
        // Too quiet to find where "so" starts: its last 0.12 s are kept.
        { "whispered: the last 0.12 s", true, 10, 10, 0.9, 0.7, 3.1, 1.0, { { frames(86), 3.0 }, { 3.1, 3.8 } } },
        { "whispered, without automatic silence", false, 10, 10, 0.9, 0.7, 3.1, 1.0, { { 3.1, 3.8 } } },
        { "whispered, unsure first word", true, 10, 10, 0.7, 0.7, 3.1, 1.0, { { 3.1, 3.8 } } },
        { "whispered, unsure next word", true, 10, 10, 0.9, 0.4, 3.1, 1.0, { { 3.1, 3.8 } } },
        { "whispered, next word 0.2 s later", true, 10, 10, 0.9, 0.7, 3.2, 1.0, { { 3.2, 3.8 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, since the case's `we` start changes which frames are loud.
        QList<float> levels = levelsOf(120, { { 30, 75, c.pause }, { 75, 90, c.said } });
        for (int f = int(std::lround(c.weStart * fps)); f < 114; ++f)
            levels[f] = 50;
        Prepared prepared = preparedFrom("So we go.",
                                         wordsFrom({ { "so", 1.0, 3.0, c.soConfidence },
                                                     { "we", c.weStart, c.weStart + 0.3, c.weConfidence },
                                                     { "go", 3.5, 3.8, 0.9 } }),
                                         4);
        prepared.candidates.append(reading({ 0, 3 }, { 0, 1, 2 }, { 0, 3 }, 1, true));
        const PhoneAutoEditResult result = plan(prepared, levels, fps, defaults, {}, {}, c.automatic);
        EXPECT_EQ(keptOf(result), c.kept);
        ASSERT_TRUE(result.sourceWords);
        EXPECT_NEAR(result.sourceWords->at(0).start, c.soStart, 1e-9);
        // "so" spans 2 s, so every case reports long gaps.
        EXPECT_TRUE(result.flags.contains(gapsNotice));
        expectTiling(result, 4);
    }

    // Whispered at 10 fps: three frames would be 0.3 s, but the tail is never
    // longer than 0.18 s (from 2.82 s, in frame 28).
    QList<float> levels(40, 10.0f);
    for (int f = 31; f < 38; ++f)
        levels[f] = 50;
    Prepared prepared = preparedFrom(
        "So we go.", wordsFrom({ { "so", 1.0, 3.0, 0.9 }, { "we", 3.1, 3.4, 0.7 }, { "go", 3.5, 3.8, 0.9 } }), 4);
    prepared.candidates.append(reading({ 0, 3 }, { 0, 1, 2 }, { 0, 3 }, 1, true));
    EXPECT_EQ(keptOf(plan(prepared, levels, 10, defaults, {}, {}, true)),
              (QList<Span> { { 2.8, 3.0 }, { 3.1, 3.8 } }));
}

TEST(KavroScriptTakePlannerPlan, ScoresOfKeptSections)
{
    // Two passages said back to back, one kept section over both.
    const QList<PhoneAutoEditWord> words =
        wordsFrom({ { "red", 0.5, 0.8, 0.9 }, { "green", 0.8, 1.1, 0.9 }, { "blue", 1.1, 1.4, 0.9 },
                    { "sun", 1.4, 1.7, 0.9 }, { "moon", 1.7, 2.0, 0.9 }, { "star", 2.0, 2.3, 0.9 },
                    { "sky", 2.3, 2.6, 0.9 } });
    Prepared prepared = preparedFrom("Red green blue gold. Sun moon star sky.", words, 3);
    // Covers three of the four words of "Red green blue gold", leaving "gold" uncovered.
    prepared.candidates.append(reading({ 0, 4 }, { 0, 1, 2 }, { 0, 3 }));
    // Scored 0.9 through the scores map passed to plan.
    const QString id = question(prepared, 1, reading({ 4, 8 }, { 4, 5, 6 }, { 3, 7 }, 1, true));
    const PhoneAutoEditResult result =
        plan(prepared, levelsOf(90, { { 15, 78 } }), fps, defaults, { { id, 0.9 } }, {}, false);
    EXPECT_EQ(result.flags, QStringList { uncovered("Red green blue gold", 1, 4) });
    // The words run with no pause, and frames 15 to 77 (0.5 to 2.6 s) are loud, so one section
    // holds both passages.
    ASSERT_EQ(keptOf(result), (QList<Span> { { 0.5, 2.6 } }));
    // 0.75 equals the 3 of 4 words of the first passage, not the second passage's 0.9.
    EXPECT_EQ(result.clips.at(1).score, 0.75);
    EXPECT_EQ(result.clips.at(1).why, keptWhy);
}

TEST(KavroScriptTakePlannerPlan, SectionsStayInsideTheFramesAndTheDuration)
{
    const QList<PhoneAutoEditWord> words =
        wordsFrom({ { "we", 0.5, 0.8, 0.9 }, { "see", 0.9, 1.2, 0.9 }, { "it", 3.0, 3.8, 0.9 } });
    struct Case {
        const char* name;
        double duration;
        QList<float> levels;
        double fps;
        double end;
    };
    // The expected end is the smaller of the duration and levels.size() / fps: 3.99 s below 4 s,
    // 60 frames making 2 s, one frame making 1/30 s, and 120 frames at 1e12 fps. At 1e-6 fps the
    // frames would far pass the 4 s duration.
    const Case cases[] = {
        { "the frame grid past the duration", 3.99, levelsOf(120, { { 15, 36 } }), fps, 3.99 },
        { "levels shorter than the words", 10, levelsOf(60, { { 15, 36 } }), fps, 2 },
        { "one level", 10, levelsOf(1, { { 0, 1 } }), fps, 1 / fps },
        { "a huge frame rate", 4, levelsOf(120, {}), 1e12, 120 / 1e12 },
        { "a tiny frame rate", 4, levelsOf(120, {}), 1e-6, 4 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Prepared prepared = preparedFrom("We see it.", words, c.duration);
        prepared.candidates.append(reading({ 0, 3 }, { 0, 1, 2 }, { 0, 3 }, 1, true));
        // Automatic silence is on, so refinement must stay inside these bounds too.
        expectTiling(plan(prepared, c.levels, c.fps, defaults, {}, {}, true), c.end);
    }
}

} // namespace
} // namespace kavro::KavroScriptTakePlanner
