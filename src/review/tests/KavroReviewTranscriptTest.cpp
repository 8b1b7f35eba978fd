/*
 * Tests the transcript side of the review panel. It covers which section a playhead time falls in,
 * which word is current, how words fill and fade, how word boxes wrap into rows, how a section's
 * timing quality becomes a label, and when the transcript cache is rebuilt. The token and word
 * helpers build single words. twoSections builds a 5 s source with a kept [0, 2) section and a cut
 * [2, 5) section, which most tests share. Non-finite times are sent through each path to show they
 * give no section, no current word and no progress.
 */
#include "review/KavroReviewTranscript.h"

#include "review/tests/ReviewTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

namespace kavro {
namespace {

using reviewtest::clip;
using Token = KavroTimedTranscript::Token;
using Timing = KavroTimedTranscript::Timing;
using Mode = KavroCutPlayback::Mode;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The id repeats the section, span and text, so each distinct test token has a distinct id to
// compare against currentTokenID.
Token token(qint64 section, const char* text, double start, double end, Timing timing = Timing::recognized)
{
    Token made;
    made.id = {section, start, end, QString::fromLatin1(text)};
    made.sectionID = section;
    made.text = QString::fromLatin1(text);
    made.sourceStart = start;
    made.sourceEnd = end;
    made.timing = timing;
    return made;
}

PhoneAutoEditWord word(const char* text, double start, double end)
{
    return {QString::fromLatin1(text), start, end, 0.9};
}

// Sections [0, 2) kept and [2, 5) cut in a 5 s source.
KavroTimelineDocument twoSections(std::optional<QList<PhoneAutoEditWord>> words = std::nullopt)
{
    return KavroTimelineDocument::build({clip(1, 0, 2, true), clip(2, 2, 5, false)}, QStringLiteral("source-1"),
                                        words, 5, 1.0 / 30);
}

TEST(ReviewTranscriptTest, SectionAtPlayheadGivesBoundariesToTheLaterSectionAndTheEndToTheLast)
{
    const KavroTimelineDocument document = twoSections();
    // A boundary time belongs to the later section (2 gives id 2), and the source end 5 belongs to
    // the last section. Anything past 5, below 0 or non-finite has no section.
    const std::pair<double, std::optional<qint64>> cases[] = {
        {0, 1}, {1.999, 1}, {2, 2}, {4.999, 2}, {5, 2}, {5.5, std::nullopt}, {-0.001, std::nullopt},
        {kNaN, std::nullopt}, {kInf, std::nullopt}, {-kInf, std::nullopt},
    };
    for (const auto& [time, id] : cases) {
        SCOPED_TRACE(time);
        const auto section = KavroReviewTranscript::sectionAtPlayhead(document, time);
        EXPECT_EQ(section ? std::optional(section->id) : std::nullopt, id);
        // Where no section is found, the live transcript reports none either.
        if (!id) {
            EXPECT_FALSE(KavroReviewTranscript::liveTranscript(document, std::nullopt, time, Mode::original).section);
        }
    }
}

TEST(ReviewTranscriptTest, CurrentWordIsScannedFromTheLastAndSkipsUnusableTiming)
{
    const Token early = token(1, "early", 1, 3);
    const Token late = token(1, "late", 2, 4);   // overlaps early: the later one wins
    const Token point = token(1, "point", 5, 5); // an empty span is never current
    const Token lost = token(1, "lost", 6, 8, Timing::unavailable);
    const Token guessed = token(1, "guessed", 8, 9, Timing::estimated);
    const QList<Token> tokens = {early, late, point, lost, guessed};
    struct Case {
        double time;
        bool canHighlight;
        std::optional<Token::ID> current;
    };
    // At 2.5 both early and late cover the time, and scanning from the last token picks late.
    // Times 4 and 9 are span ends and match nothing, so spans are half-open. The point token and
    // the unavailable one are never current, but the estimated one is at 8. With highlighting off,
    // or a non-finite time, nothing is current.
    const Case cases[] = {
        {1, true, early.id},      {2.5, true, late.id},       {3.5, true, late.id},   {4, true, std::nullopt},
        {5, true, std::nullopt},  {7, true, std::nullopt},    {8, true, guessed.id},  {9, true, std::nullopt},
        {2.5, false, std::nullopt}, {kNaN, true, std::nullopt}, {-kInf, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.time << (c.canHighlight ? " lit" : " excluded"));
        const KavroTranscriptPhrase phrase{tokens, c.time, c.canHighlight, {}, true};
        EXPECT_EQ(phrase.currentTokenID(), c.current);
    }
}

TEST(ReviewTranscriptTest, WordsFillWithProgressAndFadeOnceSpoken)
{
    struct Case {
        const char* name;
        Token word;
        double time;
        bool canHighlight;
        bool lit;
        double progress;
        double opacity;
    };
    // Progress is (time − start) / (end − start), so 3 in [2, 4] gives 0.5. A span of ±1e308
    // overflows to an infinite width, and an infinite end is infinite too, so both give progress
    // 0. Opacity is 0.34 whenever the time lies inside a span with usable timing, even when
    // progress can't be computed or the section is excluded, and 0.15 otherwise. isLit turns false
    // once the word is spoken or highlighting is off.
    const Case cases[] = {
        {"ahead", token(1, "w", 2, 4), 1, true, true, 0, 0.15},
        {"being spoken", token(1, "w", 2, 4), 3, true, true, 0.5, 0.34},
        {"spoken", token(1, "w", 2, 4), 4, true, false, 1, 0.15},
        {"excluded section", token(1, "w", 2, 4), 3, false, false, 0, 0.34},
        {"unavailable timing", token(1, "w", 2, 4, Timing::unavailable), 3, true, true, 0, 0.15},
        {"empty span", token(1, "w", 3, 3), 3, true, true, 0, 0.15},
        {"time not a number", token(1, "w", 2, 4), kNaN, true, true, 0, 0.15},
        {"span too wide for a double", token(1, "w", -1e308, 1e308), 0, true, true, 0, 0.34},
        {"infinite end", token(1, "w", 0, kInf), 1, true, true, 0, 0.34},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KavroTranscriptPhrase phrase{{c.word}, c.time, c.canHighlight, {}, false};
        EXPECT_EQ(phrase.isLit(c.word), c.lit);
        EXPECT_DOUBLE_EQ(phrase.progress(c.word), c.progress);
        EXPECT_DOUBLE_EQ(phrase.fillOpacity(c.word), c.opacity);
    }
}

TEST(ReviewTranscriptTest, WordFlowWrapsBeforeAWordThatDoesNotFitAndNeverMovesARowsFirstWord)
{
    const KavroTranscriptWordFlow flow;
    // The second word starts at x 63, that is 60 plus a 3 gap. 63 + 30 + 3 + 20 would pass 100, so
    // the third word wraps to y 15: the row's tallest word (12) plus 3. The total height is 15 + 8
    // = 23.
    const auto three = flow.arrange({{60, 10}, {30, 12}, {20, 8}}, 100);
    EXPECT_EQ(three.origins, (QList<QPointF>{{0, 0}, {63, 0}, {0, 15}}));
    EXPECT_EQ(three.proposedWidths, (QList<double>{60, 30, 20}));
    EXPECT_EQ(three.size, QSizeF(100, 23));

    // A word wider than the row stays where it is because it starts the row, and its proposed
    // width is clamped to 100. The next word goes to y 13, which is 10 + 3.
    const auto wide = flow.arrange({{150, 10}, {10, 10}}, 100);
    EXPECT_EQ(wide.origins, (QList<QPointF>{{0, 0}, {0, 13}}));
    EXPECT_EQ(wide.proposedWidths, (QList<double>{100, 10}));

    EXPECT_EQ(flow.arrange({}, 100).size, QSizeF(100, 0));
    // A zero or NaN available width is treated as width 1, and an empty flow is zero high at the
    // given width.
    EXPECT_EQ(flow.arrange({{5, 5}}, 0).size, QSizeF(1, 5));
    EXPECT_EQ(flow.arrange({{5, 5}}, kNaN).size, QSizeF(1, 5));
}

TEST(ReviewTranscriptTest, TimingLabelFollowsTheWeakestWordAndCarriesTheSectionsNotice)
{
    struct Case {
        const char* name;
        QList<Token> tokens;
        const char* text;
        bool warning;
    };
    // The label follows the weakest timing in the section. Any unavailable word outranks
    // estimated, any estimated word outranks recognized, and an empty section counts as
    // unavailable. Only an all-recognized section is not a warning.
    const Case cases[] = {
        {"recognized", {token(1, "a", 0, 1), token(1, "b", 1, 2)}, "Recognized word timing", false},
        {"one estimated", {token(1, "a", 0, 1), token(1, "b", 1, 2, Timing::estimated)}, "Estimated word timing",
         true},
        {"one unavailable", {token(1, "a", 0, 1, Timing::estimated), token(1, "b", 1, 2, Timing::unavailable)},
         "Word timing unavailable", true},
        {"no words", {}, "Word timing unavailable", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<KavroReviewTranscriptCache> cache = KavroReviewTranscriptCache::build(twoSections(), {});
        cache->tokensBySection = {{1, c.tokens}};
        const auto label = KavroReviewTranscript::wordTimingLabel(cache, 1);
        EXPECT_EQ(label.text, QLatin1String(c.text));
        EXPECT_EQ(label.warning, c.warning);
    }
    // With no cache there is no section notice to carry, so the hint stays empty.
    const auto noCache = KavroReviewTranscript::wordTimingLabel(std::nullopt, 1);
    EXPECT_EQ(noCache.text, QLatin1String("Word timing unavailable"));
    EXPECT_TRUE(noCache.hint.isEmpty());
}

TEST(ReviewTranscriptTest, CacheGroupsSortedTokensAndNotesTimingPerSection)
{
    // No source words: each section's transcript becomes one unavailable token.
    const auto unavailable = KavroReviewTranscriptCache::build(twoSections(), std::nullopt);
    EXPECT_EQ(unavailable.tokensBySection.value(1).size(), 1);
    EXPECT_EQ(unavailable.noticesBySection.value(1),
              QLatin1String("Word timing is unavailable. Check the original audio."));
    // The label's hint is the cache's notice for that section.
    EXPECT_EQ(KavroReviewTranscript::wordTimingLabel(unavailable, 2).hint, unavailable.noticesBySection.value(2));

    // The words are given out of order. The cache sorts them, puts the 0.2 and 0.6 words in
    // section 1 ([0, 2)) and the 2.5 word in section 2, and gives timed tokens a timing other than
    // unavailable.
    const auto timed = KavroReviewTranscriptCache::build(
        twoSections(QList<PhoneAutoEditWord>{word("three", 2.5, 3), word("one", 0.2, 0.6), word("two", 0.6, 1.5)}),
        std::nullopt);
    QStringList first;
    for (const Token& t : timed.tokensBySection.value(1))
        first.append(t.text);
    EXPECT_EQ(first, (QStringList{"one", "two"}));
    EXPECT_EQ(timed.tokensBySection.value(2).size(), 1);
    for (const auto& group : timed.tokensBySection) {
        for (const Token& t : group)
            EXPECT_NE(t.timing, Timing::unavailable);
    }
}

TEST(ReviewTranscriptTest, SortIsStableByStartThenEnd)
{
    QList<Token> tokens = {token(1, "b", 1, 3), token(1, "a", 1, 2), token(2, "c", 0, 5), token(1, "twin", 1, 2),
                           token(1, "nan", kNaN, 1)};
    // Tokens are sorted by start, then end, and ties keep their input order. c (start 0) comes
    // first, then a and twin (both [1, 2)) in input order, then b ([1, 3)); the NaN start goes
    // last.
    KavroTimedTranscript::sortTokens(tokens);
    QStringList texts;
    for (const Token& t : tokens)
        texts.append(t.text);
    EXPECT_EQ(texts, (QStringList{"c", "a", "twin", "b", "nan"}));
    // Grouping keeps the sorted order within each section, so section 1 begins with a.
    const auto groups = KavroTimedTranscript::groupedBySection(tokens);
    EXPECT_EQ(groups.size(), 2);
    EXPECT_EQ(groups.value(1).first().text, QLatin1String("a"));
}

TEST(ReviewTranscriptTest, CacheRebuildsForAnyChangedAnalysisBitAndKeepsAnEqualDocument)
{
    const KavroTimelineDocument document = twoSections();
    const PhoneSilenceAnalysis analysis{0.0, {0.1f, 0.2f}};
    std::optional<KavroReviewTranscriptCache> cache;
    // The first refresh of an empty cache builds it and reports true. An equal document with an
    // equal analysis reports false and keeps the cache.
    EXPECT_TRUE(KavroReviewTranscriptCache::refresh(cache, document, analysis));
    EXPECT_FALSE(KavroReviewTranscriptCache::refresh(cache, twoSections(), PhoneSilenceAnalysis{0.0, {0.1f, 0.2f}}));

    PhoneSilenceAnalysis negativeZero = analysis;
    // −0.0 equals 0.0 under ==, yet refresh reports a change, so its comparison tells the sign of
    // zero apart.
    negativeZero.fps = -0.0;
    EXPECT_TRUE(KavroReviewTranscriptCache::refresh(cache, document, negativeZero));
    PhoneSilenceAnalysis oneLevel = negativeZero;
    oneLevel.levels[1] = 0.3f;
    EXPECT_TRUE(KavroReviewTranscriptCache::refresh(cache, document, oneLevel));
    // Dropping the analysis counts as a change, while a second nullopt does not. Marking section 2
    // as kept changes the document and forces a rebuild.
    EXPECT_TRUE(KavroReviewTranscriptCache::refresh(cache, document, std::nullopt));
    EXPECT_FALSE(KavroReviewTranscriptCache::refresh(cache, document, std::nullopt));
    EXPECT_TRUE(KavroReviewTranscriptCache::refresh(cache, document.setKeep(2, true), std::nullopt));
}

TEST(ReviewTranscriptTest, ExcludedSectionLightsOnlyInTheOriginal)
{
    const KavroTimelineDocument document = twoSections();
    const auto cache = std::optional(KavroReviewTranscriptCache::build(document, std::nullopt));
    // At time 3 the playhead is in the cut section 2. In polished mode that section cannot light
    // and carries the exclusion hint; in original mode it lights with no hint.
    const auto polished = KavroReviewTranscript::liveTranscript(document, cache, 3, Mode::polished);
    ASSERT_TRUE(polished.section);
    EXPECT_EQ(polished.section->id, 2);
    EXPECT_FALSE(polished.phrase.canHighlight);
    EXPECT_TRUE(polished.phrase.followsSource);
    EXPECT_EQ(polished.phrase.fallback, QLatin1String("said"));
    EXPECT_EQ(polished.hint, QLatin1String("This section is excluded from the selected cut."));
    const auto original = KavroReviewTranscript::liveTranscript(document, cache, 3, Mode::original);
    EXPECT_TRUE(original.phrase.canHighlight);
    EXPECT_TRUE(original.hint.isEmpty());

    // sectionTranscript is given a section id directly, and its phrase does not follow the source.
    // An unknown id such as 99 gives an unlit phrase, the empty-text message and the unavailable
    // label.
    const auto details = KavroReviewTranscript::sectionTranscript(document, cache, 2, QStringLiteral("why"), 3,
                                                                  Mode::polished);
    EXPECT_FALSE(details.phrase.canHighlight);
    EXPECT_FALSE(details.phrase.followsSource);
    EXPECT_EQ(details.hint, QLatin1String("This section is excluded from the selected cut."));
    const auto missing = KavroReviewTranscript::sectionTranscript(document, cache, 99, {}, 3, Mode::polished);
    EXPECT_FALSE(missing.phrase.canHighlight);
    EXPECT_EQ(missing.phrase.emptyText(), QLatin1String("No transcript at this source time."));
    EXPECT_EQ(missing.label.text, QLatin1String("Word timing unavailable"));
}

} // namespace
} // namespace kavro
