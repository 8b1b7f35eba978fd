/*
 * Tests candidateReadings, which aligns a script unit's tokens against transcript tokens and turns
 * alignment rows into Candidate readings. Each expected reading is a plain Reading with no
 * quality, built by withoutQuality, so the tables state only ranges, hits, foreign words and
 * completeness. Quality is checked apart, as coverage plus a confidence term. uniqueCandidates is
 * checked for deduplication, and two large inputs check that scores and traceback stay bounded.
 * readingsOf runs the script and spoken strings through the support helpers so each case is one
 * line of text.
 */
#include "autoedit/tests/TakePlannerTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavro::KavroScriptTakePlanner {
namespace {

// What a reading must be, quality aside.
struct Reading {
    // Mirrors Candidate's scriptRange, hits, wordRange, foreignWords and complete, in the order
    // withoutQuality fills them with brace initialisation.
    IndexRange script;
    QList<qint64> hits;
    IndexRange words;
    qint64 foreign = 0;
    bool complete = false;
};

QList<Reading> withoutQuality(const QList<Candidate>& readings)
{
    QList<Reading> result;
    for (const Candidate& reading : readings) {
        // Readings straight from candidateReadings carry no semanticID. A set one fails here but
        // the reading is still compared.
        EXPECT_FALSE(reading.semanticID.has_value());
        result.append({ reading.scriptRange, reading.hits, reading.wordRange, reading.foreignWords, reading.complete });
    }
    return result;
}

// EXPECT_EQ on QList<Reading> needs this, and argument-dependent lookup finds it in this anonymous
// namespace.
bool operator==(const Reading& a, const Reading& b)
{
    return a.script == b.script && a.hits == b.hits && a.words == b.words && a.foreign == b.foreign
        && a.complete == b.complete;
}

// gtest calls this to print a failing Reading. Copying into a default Candidate reuses the
// planner's printer, so quality and semanticID print at their defaults.
void PrintTo(const Reading& reading, std::ostream* out)
{
    Candidate candidate;
    candidate.scriptRange = reading.script;
    candidate.hits = reading.hits;
    candidate.wordRange = reading.words;
    candidate.foreignWords = reading.foreign;
    candidate.complete = reading.complete;
    kavro::KavroScriptTakePlanner::PrintTo(candidate, out);
}

// firstIndex offsets every script index: with firstIndex 10 a five-token unit reads as script
// range {10, 15} and hits 10 to 14.
QList<Candidate> readingsOf(const char* unit, qint64 firstIndex, const char* spoken)
{
    const QList<PhoneAutoEditWord> words = wordsOf(list(spoken));
    return candidateReadings(normalizedTokens(QString::fromUtf8(unit)), firstIndex, transcriptTokens(words), words);
}

TEST(KavroScriptTakePlannerAlignment, ReadingsOfAUnit)
{
    struct Case {
        const char* name;
        const char* unit;
        qint64 firstIndex;
        const char* spoken;
        QList<Reading> readings;
    };
    // In the first case "um" is word 0, so both readings start at word 1. The four-token prefix
    // found at row 4 is listed before the whole reading, which is the only complete one.
    const Case cases[] = {
        { "a whole reading, and its first four tokens at row 4", "the quick brown fox jumps", 10,
          "um the quick brown fox jumps ok",
          { { { 10, 14 }, { 10, 11, 12, 13 }, { 1, 5 }, 0, false },
            { { 10, 15 }, { 10, 11, 12, 13, 14 }, { 1, 6 }, 0, true } } },
        { "a spoken number covers all of its words", "I have twenty five apples", 0, "so I have twenty five apples",
          { { { 0, 4 }, { 0, 1, 2, 3 }, { 1, 6 }, 0, true } } },
        { "a one-token unit: every occurrence", "hello", 3, "hello there hello hello",
          { { { 3, 4 }, { 3 }, { 0, 1 }, 0, true },
            { { 3, 4 }, { 3 }, { 2, 3 }, 0, true },
            { { 3, 4 }, { 3 }, { 3, 4 }, 0, true } } },
        { "a two-token unit needs both", "good morning", 0, "morning good", {} },
        { "a two-token unit read", "good morning", 0, "good morning", { { { 0, 2 }, { 0, 1 }, { 0, 2 }, 0, true } } },
        { "three hits are needed", "alpha bravo charlie delta", 0, "alpha bravo", {} },
        // Readings are looked for at rows 4, 8, ... and the last row only: three
        // hits ending at row 5 have faded below 8 by row 8.
        { "a short stretch between extraction rows is not seen", "alpha bravo charlie delta echo foxtrot golf hotel", 0,
          "xray charlie delta echo yankee", {} },
        { "the same stretch seen at the last row", "alpha bravo charlie delta echo", 0, "xray charlie delta echo yankee",
          { { { 2, 5 }, { 2, 3, 4 }, { 1, 4 }, 0, false } } },
        // Equal scores trace back through a match before skipping a script
        // token, and through a skipped script token before a skipped word.
        { "ties prefer the diagonal", "alpha alpha bravo bravo", 0, "alpha alpha bravo",
          { { { 0, 4 }, { 0, 1, 3 }, { 0, 3 }, 0, true } } },
        { "ties prefer up over left", "alpha bravo alpha bravo alpha", 0, "alpha bravo bravo alpha alpha",
          { { { 0, 4 }, { 0, 1, 3 }, { 0, 3 }, 0, false },
            { { 0, 5 }, { 0, 1, 3, 4 }, { 0, 4 }, 0, true },
            { { 1, 5 }, { 1, 2, 4 }, { 2, 5 }, 0, false } } },
        { "empty unit", "", 0, "alpha bravo", {} },
        { "empty transcript", "alpha bravo", 0, "", {} },
    };
    // Each case compares the whole ordered list, so the count of readings, their order and every
    // field must match.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(withoutQuality(readingsOf(c.unit, c.firstIndex, c.spoken)), c.readings);
    }
}

TEST(KavroScriptTakePlannerAlignment, ForeignWordAndLengthLimits)
{
    // "—" is a word that gives no token: it adds no score, but counts as a
    // word of the reading that no matched token came from.
    struct Case {
        const char* name;
        const char* unit;
        const char* spoken;
        qint64 foreign; // -1: no reading
    };
    // From this table, the foreign words allowed grow with hits: two pass at 4 and 6 hits and
    // three at 9, while one more than that gives no complete reading.
    const Case cases[] = {
        { "4 hits, 2 foreign", "alpha bravo charlie delta", "alpha \u2014 bravo \u2014 charlie delta", 2 },
        { "4 hits, 3 foreign", "alpha bravo charlie delta", "alpha \u2014 bravo \u2014 charlie \u2014 delta", -1 },
        { "6 hits, 2 foreign", "a1 a2 a3 a4 a5 a6", "a1 \u2014 a2 a3 \u2014 a4 a5 a6", 2 },
        { "6 hits, 3 foreign", "a1 a2 a3 a4 a5 a6", "a1 \u2014 a2 a3 \u2014 a4 \u2014 a5 a6", -1 },
        { "9 hits, 3 foreign", "a1 a2 a3 a4 a5 a6 a7 a8 a9", "a1 a2 \u2014 a3 a4 a5 \u2014 a6 a7 a8 \u2014 a9", 3 },
        { "9 hits, 4 foreign", "a1 a2 a3 a4 a5 a6 a7 a8 a9",
          "a1 a2 \u2014 a3 a4 \u2014 a5 a6 \u2014 a7 a8 \u2014 a9", -1 },
        // Words of a spoken number are covered, but count against the length:
        // at most max(5, 2 x span) words.
        { "7 words for a span of 4", "I have one million two thousand apples", "I have one million two thousand apples",
          0 },
        { "10 words for a span of 3", "have nine hundred ninety nine thousand nine hundred ninety apples",
          "have nine hundred ninety nine thousand nine hundred ninety apples", -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shorter readings found at row 4 or 8 have fewer foreign words.
        QList<Candidate> complete;
        for (const Candidate& reading : readingsOf(c.unit, 0, c.spoken)) {
            // Only complete readings are kept, because prefixes found at rows 4 or 8 contain fewer
            // of the interleaved words and would hide the limit.
            if (reading.complete)
                complete.append(reading);
        }
        if (c.foreign < 0) {
            EXPECT_TRUE(complete.isEmpty()) << ::testing::PrintToString(complete);
        } else {
            // ASSERT_EQ leaves the whole test body on failure, so later cases are skipped. It
            // guards the first() call below.
            ASSERT_EQ(complete.size(), 1) << ::testing::PrintToString(complete);
            EXPECT_EQ(complete.first().foreignWords, c.foreign);
        }
    }
}

TEST(KavroScriptTakePlannerAlignment, QualityIsCoverageWithAConfidenceTerm)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QList<PhoneAutoEditWord> words = wordsOf(list("alpha bravo charlie echo"));
    // The NaN and 1.5 values are out of range and unusable. "delta" has no spoken word, so the
    // complete reading has hits 0, 1, 2 and 4 and covers four of five tokens, 0.8.
    const std::optional<double> confidences[] = { 0.4, nan, 0.6, 1.5 };
    for (int i = 0; i < 4; ++i)
        words[i].confidence = confidences[i];
    const QStringList unit = list("alpha bravo charlie delta echo");
    QList<Candidate> readings = candidateReadings(unit, 0, transcriptTokens(words), words);
    ASSERT_EQ(withoutQuality(readings), (QList<Reading> { { { 0, 3 }, { 0, 1, 2 }, { 0, 3 }, 0, false },
                                                           { { 0, 5 }, { 0, 1, 2, 4 }, { 0, 4 }, 0, true } }));
    // Only 0.4 and 0.6 are usable confidences: 0.15 x 0.5.
    EXPECT_DOUBLE_EQ(readings[0].quality, 1.0 + 0.075);
    // The first reading covers its three tokens fully, so its coverage part is 1.0, while the
    // complete one covers 4 of 5.
    EXPECT_DOUBLE_EQ(readings[1].quality, 0.8 + 0.075);

    for (PhoneAutoEditWord& word : words)
        word.confidence = -0.1;
    readings = candidateReadings(unit, 0, transcriptTokens(words), words);
    ASSERT_EQ(readings.size(), 2);
    // With every confidence set to -0.1, the coverage part stays 0.8 and only the confidence term
    // changes, to 0.12.
    EXPECT_DOUBLE_EQ(readings[1].quality, 0.8 + 0.12);
}

TEST(KavroScriptTakePlannerAlignment, UniqueCandidatesKeepTheFirstOfEachKey)
{
    // Builds a Candidate with only the key fields and a quality. Quality serves as a tag showing
    // which duplicate survived.
    const auto reading = [](qint64 scriptLow, qint64 scriptHigh, qint64 wordLow, qint64 wordHigh,
                            std::optional<QString> id, double quality) {
        Candidate candidate;
        candidate.scriptRange = { scriptLow, scriptHigh };
        candidate.wordRange = { wordLow, wordHigh };
        candidate.semanticID = std::move(id);
        candidate.quality = quality;
        return candidate;
    };
    const QList<Candidate> input = {
        reading(0, 3, 5, 9, std::nullopt, 1), reading(0, 3, 5, 9, std::nullopt, 2), // same key
        reading(0, 3, 5, 9, QString("u0-w5-9"), 3), reading(0, 3, 5, 9, QString("u0-w5-9"), 4),
        reading(0, 3, 5, 10, std::nullopt, 5), reading(1, 3, 5, 9, std::nullopt, 6),
        // "1:23:" and "12:3:" must not meet.
        reading(1, 23, 4, 5, std::nullopt, 7), reading(12, 3, 4, 5, std::nullopt, 8),
    };
    QList<double> kept;
    for (const Candidate& candidate : uniqueCandidates(input))
        kept.append(candidate.quality);
    // Order is kept and the first of each key wins: 2 and 4 repeat keys of 1 and 3, while a
    // different semanticID, word end or script start makes 3, 5 and 6 distinct.
    EXPECT_EQ(kept, (QList<double> { 1, 3, 5, 6, 7, 8 }));
}

TEST(KavroScriptTakePlannerAlignment, OneWordOfTenThousandPartsAgainstTwentyThousandWords)
{
    // Ten thousand matches in a row score 40,000, beyond a 16-bit score.
    QStringList parts;
    for (int i = 0; i < 10000; ++i)
        parts.append(QStringLiteral("p%1").arg(i));
    // Hyphen-joined parts form one word and the final period ends the unit, so the unit spans
    // script indices 0 to 10000.
    const QList<Unit> units = scriptUnits(parts.join(QLatin1Char('-')) + QLatin1Char('.'));
    ASSERT_EQ(units.size(), 1);
    ASSERT_EQ(units.first().range, (IndexRange { 0, 10000 }));
    const QStringList unitTokens = scriptTokens(units);

    // Ten thousand filler words come first, so the matching stretch must be found at words 10000
    // to 20000 with no foreign words.
    QStringList spoken(10000, QStringLiteral("filler"));
    spoken.append(parts);
    const QList<PhoneAutoEditWord> words = wordsOf(spoken);
    const QList<Candidate> readings = candidateReadings(unitTokens, 0, transcriptTokens(words), words);

    ASSERT_FALSE(readings.isEmpty());
    const Candidate& whole = readings.last();
    EXPECT_TRUE(whole.complete);
    EXPECT_EQ(whole.scriptRange, (IndexRange { 0, 10000 }));
    EXPECT_EQ(whole.hits.size(), 10000);
    EXPECT_EQ(whole.wordRange, (IndexRange { 10000, 20000 }));
    EXPECT_EQ(whole.foreignWords, 0);
    // One reading per extraction row (4, 8, ..., 10000), each a prefix.
    EXPECT_EQ(readings.size(), 2500);
}

TEST(KavroScriptTakePlannerAlignment, RepeatedPartsAgainstRepeatedWordsStayBounded)
{
    // Every cell right of the diagonal starts a distinct reading: billions of
    // traceback steps and hit indices (tens of gigabytes) if nothing bounds
    // them. Bounded, the call returns what it found within its budget.
    const QString word = QStringList(3000, QStringLiteral("ha")).join(QLatin1Char('-'));
    // Hyphens split the single word into 3000 identical tokens against 6000 identical words, so
    // matches occur in every cell.
    const QStringList unitTokens = normalizedTokens(word);
    ASSERT_EQ(unitTokens.size(), 3000);
    const QList<PhoneAutoEditWord> words = wordsOf(QStringList(6000, QStringLiteral("ha")));

    const QList<Candidate> readings = candidateReadings(unitTokens, 0, transcriptTokens(words), words);

    qint64 hits = 0;
    for (const Candidate& reading : readings)
        hits += reading.hits.size();
    EXPECT_FALSE(readings.isEmpty());
    // The total across all readings stays at or below 2^24, 16,777,216 hit indices, however many
    // readings the budget let through.
    EXPECT_LE(hits, qint64(1) << 24);
}

} // namespace
} // namespace kavro::KavroScriptTakePlanner
