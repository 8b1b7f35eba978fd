/*
 * Tests how recognized words are assigned to review clips and planned sections, and how unusable
 * or repeated words are dropped. It also checks that a word stretched over quiet audio is
 * tightened from per-frame levels, or else left at its end with the uncertain-timing notice, and
 * that timed transcript tokens carry their timing quality. Each labelClips call takes clips,
 * optional source words, a frame rate and optional levels. It returns the clips with transcript,
 * word list and flag filled in, and other fields are expected to pass through unchanged.
 */
#include "autoedit/KavroTranscriptLabels.h"

#include <QtCore/QSet>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavro {
namespace {

namespace TL = KavroTranscriptLabels;
using Timing = KavroTimedTranscript::Timing;
using Placement = KavroTimedTranscript::Token::Placement;

// NaN and infinity build words with broken times, which labelling is expected to skip rather than
// place.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The default confidence of 0.9 keeps a word's timing certain unless the word is stretched.
PhoneAutoEditWord word(const char* text, double start, double end, std::optional<double> confidence = 0.9)
{
    return {QString::fromUtf8(text), start, end, confidence};
}

// Two clips meeting at 5 s: A covers 0–5 and is kept, B covers 5–10 and is not. Only A can start
// with a flag. Both start with the transcript "old", which labelling replaces, with an empty
// string when no word lands in the clip.
QList<ReviewClip> twoClips(std::optional<QString> flagA = std::nullopt)
{
    ReviewClip a{1, 0, 5, QStringLiteral("old"), true, QStringLiteral("r"), std::nullopt, flagA, std::nullopt};
    ReviewClip b{2, 5, 10, QStringLiteral("old"), false, QStringLiteral("r"), std::nullopt, std::nullopt, std::nullopt};
    return {a, b};
}

TEST(TranscriptLabelsTest, WordsGoToOneSectionByOverlapThenMidpoint)
{
    const struct {
        PhoneAutoEditWord word;
        QString transcriptA;
        QString transcriptB;
        bool flaggedA;
        bool flaggedB;
    } cases[] = {
        // equal overlaps: B holds the midpoint 5.0; 0.1 is not more than half of 0.2
        {word("x", 4.9, 5.1), "", "x", false, false},
        {word("x", 4.8, 5.1), "x", "", false, false},
        // 0.02 inside B is at least half of the word
        {word("x", 4.99, 5.02), "", "x", false, false},
        // a stretched "so" without levels sits at its end: 5.01 - 0.02 = 4.99 is in A
        {word("so", 3.0, 5.01), "so", "", true, false},
        // a confidence of 0 makes the section's timing uncertain
        {word("x", 1, 1.2, 0.0), "x", "", true, false},
        {word("x", 11, 12), "", "", false, false},
    };
    for (const auto& c : cases) {
        // start * 1000 + end gives each case a distinct trace value, since every case has a
        // different word.
        SCOPED_TRACE(c.word.start * 1000 + c.word.end);
        // No levels are passed, so a stretched word cannot be tightened here.
        const QList<ReviewClip> out = TL::labelClips(twoClips(), QList{c.word}, 30, std::nullopt);
        EXPECT_EQ(out[0].transcript, c.transcriptA);
        EXPECT_EQ(out[1].transcript, c.transcriptB);
        EXPECT_EQ(out[0].flag.has_value(), c.flaggedA);
        EXPECT_EQ(out[1].flag.has_value(), c.flaggedB);
        // keep and reason are set in twoClips and must come back untouched.
        EXPECT_EQ(out[0].keep, true);
        EXPECT_EQ(out[1].reason, QStringLiteral("r"));
    }
}

TEST(TranscriptLabelsTest, UnusableAndDuplicateWordsAreSkippedAndFlagsAppendedOnce)
{
    // Out of order and with "a" twice, yet A reads "a b": words are ordered by start and the
    // repeat is dropped. The blank, negative-start, zero-length, NaN and infinite words all
    // vanish. "edge" has 0.3 s in B against 0.1 s in A, so only B's transcript gets it.
    const QList<PhoneAutoEditWord> words{word("b", 2, 2.3), word("a", 1, 1.2), word("a", 1, 1.2), word("  \n", 1.5, 1.6),
                                         word("neg", -0.5, 0.2), word("flat", 3, 3), word("nan", kNaN, 3),
                                         word("inf", 3, kInf), word("edge", 4.9, 5.3)};
    const QString checkFlag =
        QStringLiteral("Check this complete reading. Unmatched wording was not claimed as script coverage.");
    QList<ReviewClip> out = TL::labelClips(twoClips(checkFlag), words, 30, std::nullopt);
    EXPECT_EQ(out[0].transcript, QStringLiteral("a b"));
    EXPECT_EQ(out[1].transcript, QStringLiteral("edge"));
    // a boundary word is listed in both sections' word lists
    EXPECT_EQ(out[0].words, (QList{word("a", 1, 1.2), word("b", 2, 2.3), word("edge", 4.9, 5.3)}));
    EXPECT_EQ(out[1].words, QList{word("edge", 4.9, 5.3)});

    // an uncertain section's flag gets the notice after one space, once
    QList<PhoneAutoEditWord> stretched = words;
    // Confidence 0 and lying wholly inside A, this word makes A uncertain without touching B.
    stretched.append(word("so", 2.5, 4.9, 0.0));
    out = TL::labelClips(twoClips(checkFlag), stretched, 30, std::nullopt);
    EXPECT_EQ(out[0].flag, checkFlag + QLatin1Char(' ') + TL::uncertainTimingNotice);
    // Labelling the labelled output again must not add the notice a second time.
    out = TL::labelClips(out, stretched, 30, std::nullopt);
    EXPECT_EQ(out[0].flag, checkFlag + QLatin1Char(' ') + TL::uncertainTimingNotice);
    EXPECT_EQ(out[1].flag, std::nullopt);

    // without source words: the clips' own lists, or nothing to do at all
    EXPECT_EQ(TL::labelClips(twoClips(checkFlag), std::nullopt, 30, std::nullopt), twoClips(checkFlag));
    QList<ReviewClip> emptyLists = twoClips(checkFlag);
    // An empty list on B alone is enough for labelling to run. A then ends with an empty
    // transcript and word list, and its flag is kept.
    emptyLists[1].words = QList<PhoneAutoEditWord>{};
    out = TL::labelClips(emptyLists, std::nullopt, 30, std::nullopt);
    EXPECT_EQ(out[0].transcript, QString());
    EXPECT_EQ(out[0].words, QList<PhoneAutoEditWord>{});
    EXPECT_EQ(out[0].flag, checkFlag);
}

TEST(TranscriptLabelsTest, AStretchedWordIsTightenedToTheLoudFramesOfOneSection)
{
    // "so" recognized over 3.0–5.5 s, but only 3.0–3.3 s is loud (30 fps)
    QList<float> levels(300, 5.0f);
    // Frames 90 to 98 are loud. At 30 fps frame 90 starts at 3.0 s and frame 99 at 3.3 s, so the
    // loud span is 3.0–3.3 s, wholly inside A.
    for (int i = 90; i < 99; ++i)
        levels[i] = 40;
    const QList<PhoneAutoEditWord> words{word("so", 3.0, 5.5)};
    // Tightened to 3.0–3.3 s, the word falls in A with certain timing, so A gets no flag and B no
    // words.
    const QList<ReviewClip> measured = TL::labelClips(twoClips(), words, 30, levels);
    EXPECT_EQ(measured[0].transcript, QStringLiteral("so"));
    EXPECT_EQ(measured[0].flag, std::nullopt);
    EXPECT_EQ(measured[1].transcript, QString());

    // unmeasured, out-of-range levels or fps: left at its end and flagged
    QList<float> broken = levels;
    // A single level of 61, like 241 fps, counts as unusable. In both cases and with no levels at
    // all, the word stays at its end near 5.5 s, inside B. B's only flag is then the notice.
    broken[100] = 61;
    for (const auto& [lv, fps] : {std::pair{std::optional<QList<float>>{}, 30.0}, {broken, 30.0}, {levels, 241.0}}) {
        const QList<ReviewClip> out = TL::labelClips(twoClips(), words, fps, lv);
        EXPECT_EQ(out[1].transcript, QStringLiteral("so"));
        EXPECT_EQ(out[1].flag, TL::uncertainTimingNotice);
    }

    // Called directly with the same words, the two sections and the levels, to check the tightened
    // times.
    const QList<KavroTimedTranscript::Token> tokens =
        KavroTimedTranscript::tokens(words, 10, 1.0 / 30, {{1, 0, 5, std::nullopt}, {2, 5, 10, std::nullopt}}, 30, levels);
    ASSERT_EQ(tokens.size(), 1);
    EXPECT_EQ(tokens[0].sectionID, 1);
    EXPECT_EQ(tokens[0].sourceStart, 3.0);
    // The end moves to the end of frame 98 (99 / 30 = 3.3 s) plus 0.04 s. Moved times count as
    // estimated.
    EXPECT_NEAR(tokens[0].sourceEnd, 99.0 / 30 + 0.04, 1e-9);
    EXPECT_EQ(tokens[0].timing, Timing::estimated);
}

TEST(TranscriptLabelsTest, PlannedSectionsUseTheirTrimmedStart)
{
    // A's last field, 4.0, is its trimmed start. B is deleted and has none.
    PhoneAutoEditClip a{1, 0, 5, {}, {}, QStringLiteral("keep"), 1, {}, std::nullopt, 4.0};
    PhoneAutoEditClip b{2, 5, 10, {}, {}, QStringLiteral("delete"), 0, {}, std::nullopt, std::nullopt};
    const QList<PhoneAutoEditClip> out =
        TL::labelPlan({a, b}, {word("early", 1, 1.3), word("late", 4.2, 4.5)}, 30, std::nullopt);
    // "early" at 1 s lies before A's trimmed start, so it is left out of the transcript but stays
    // in A's word list.
    EXPECT_EQ(out[0].transcript, QStringLiteral("late"));
    EXPECT_EQ(out[0].words.size(), 2);
    EXPECT_EQ(out[0].verdict, QStringLiteral("keep"));
}

TEST(TimedTranscriptTest, TokensCarryTheirTimingQuality)
{
    const QList<KavroTimedTranscript::Section> sections{{1, 0, 5, std::nullopt}, {2, 5, 10, QStringLiteral("b text")}};
    // "two words" holds a space and gets estimated timing. "late" at 11 s lies past the duration
    // of 10 s and is dropped.
    const QList<KavroTimedTranscript::Token> tokens = KavroTimedTranscript::tokens(
        QList{word("one", 1, 1.3), word("two words", 2, 2.3), word("cross", 4.9, 5.3), word("late", 11, 11.2)}, 10,
        1.0 / 30, sections, 30, std::nullopt);
    ASSERT_EQ(tokens.size(), 3);
    EXPECT_EQ(tokens[0], (KavroTimedTranscript::Token{{1, 1, 1.3, "one"}, 1, "one", 1, 1.3, Timing::recognized}));
    EXPECT_EQ(tokens[1].timing, Timing::estimated);
    // The identity keeps the recognized 4.9–5.3 while the source start is clipped to section 2's
    // start of 5.
    EXPECT_EQ(tokens[2], (KavroTimedTranscript::Token{{2, 4.9, 5.3, "cross"}, 2, "cross", 5, 5.3, Timing::estimated}));

    // without words: one unavailable token per section with a non-blank annotation
    const QList<KavroTimedTranscript::Section> annotated{
        {1, 0, 5, QStringLiteral(" \n")}, {2, 5, 10, QStringLiteral(" b text")}, {3, 10, 12, std::nullopt}};
    // Section 1's annotation is blank and section 3 has none. Only section 2 yields a token,
    // covering the whole section with its annotation unchanged, leading space included.
    const auto unavailable = KavroTimedTranscript::tokens(std::nullopt, 12, 1.0 / 30, annotated, 30, std::nullopt);
    EXPECT_EQ(unavailable, (QList<KavroTimedTranscript::Token>{
                               {{2, 5, 10, " b text"}, 2, " b text", 5, 10, Timing::unavailable}}));
    // An unavailable token has no placement, even for a time inside its span.
    EXPECT_EQ(unavailable[0].placement(7), std::nullopt);

    const KavroTimedTranscript::Token token{{1, 1, 1.5, "x"}, 1, "x", 1, 1.5, Timing::recognized};
    // Placement is half-open: the start counts as inside, the end as after.
    EXPECT_EQ(token.placement(0.99), Placement::before);
    EXPECT_EQ(token.placement(1.0), Placement::inside);
    EXPECT_EQ(token.placement(1.5), Placement::after);
    EXPECT_EQ(token.placement(kNaN), std::nullopt);

    // identities work as hash keys; -0 and 0 are one identity
    const QSet<KavroTimedTranscript::Token::ID> ids{{1, 0.0, 1, "x"}, {1, -0.0, 1, "x"}, {2, 0.0, 1, "x"}};
    EXPECT_EQ(ids.size(), 2);
}

TEST(TranscriptLabelsTest, ManyWordsAndBrokenTimesNeverLeaveTheLevels)
{
    QList<PhoneAutoEditWord> words;
    for (int i = 0; i < 400000; ++i)
        words.append(word(i % 7 == 0 ? "stretchedwordtoolong" : "w", i * 0.001, i * 0.001 + (i % 7 == 0 ? 3 : 0.05)));
    words.append({word("nan", kNaN, kNaN), word("inf", -kInf, kInf), word("neg", -1, -0.5)});
    const QList<float> levels(30, 70.0f);
    const QList<ReviewClip> out = TL::labelClips(twoClips(), words, 30, levels);
    EXPECT_EQ(out.size(), 2);
    EXPECT_FALSE(out[0].transcript.isEmpty());
}

} // namespace
} // namespace kavro
