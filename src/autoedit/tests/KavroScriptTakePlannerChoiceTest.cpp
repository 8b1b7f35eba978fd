#include "autoedit/tests/TakePlannerTestSupport.h"
#include "testing/BuildSlowdown.h"

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>

#include <cmath>
#include <limits>

namespace kavro::KavroScriptTakePlanner {

inline void PrintTo(const PhoneAutoEditWord& word, std::ostream* out)
{
    *out << '"' << word.word.toStdString() << "\" " << word.start << '-' << word.end;
    if (word.confidence)
        *out << " c" << *word.confidence;
}

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

using Kind = PlannerError::Kind;

// The error prepare throws, or nothing.
std::optional<Kind> failureOf(const QList<PhoneAutoEditWord>& words, const QString& script, double duration)
{
    try {
        prepare(words, script, {}, duration);
    } catch (const PlannerError& error) {
        return error.kind();
    }
    return std::nullopt;
}

QList<PhoneAutoEditWord> repeatedWords(qsizetype count, double length)
{
    QList<PhoneAutoEditWord> words;
    for (qsizetype i = 0; i < count; ++i)
        words.append(PhoneAutoEditWord { QStringLiteral("hello"), double(i), double(i) + length, std::nullopt });
    return words;
}

Prepared prepareSpoken(const char* script, const char* spoken, const QList<SecondsRange>& restarted = {})
{
    const QList<PhoneAutoEditWord> words = wordsOf(list(spoken));
    return prepare(words, QString::fromUtf8(script), restarted, words.size() + 1.0);
}

QList<qint64> firstWords(const QList<Candidate>& readings)
{
    QList<qint64> firsts;
    for (const Candidate& reading : readings)
        firsts.append(reading.wordRange.lowerBound);
    return firsts;
}

TEST(KavroScriptTakePlannerChoice, LimitsInTheirOrder)
{
    const QList<PhoneAutoEditWord> hello = wordsFrom({ { "hello", 0, 0.5 } });
    const QList<PhoneAutoEditWord> zeroLength = wordsFrom({ { "hello", 1, 1 }, { "there", 2, 2 } });
    struct Case {
        const char* name;
        QList<PhoneAutoEditWord> words;
        QString script;
        double duration;
        std::optional<Kind> failure;
    };
    const Case cases[] = {
        { "duration 0", hello, "Hello.", 0, Kind::invalidInput },
        { "duration 86,400.5 s", hello, "Hello.", 86400.5, Kind::invalidInput },
        { "duration NaN", hello, "Hello.", nan, Kind::invalidInput },
        { "duration infinite", hello, "Hello.", infinity, Kind::invalidInput },
        { "duration 86,400 s", hello, "Hello.", 86400, std::nullopt },
        { "40,001 UTF-16 units", hello, QString(40001, QLatin1Char('a')), 10, Kind::invalidInput },
        { "40,000 UTF-16 units", hello, QStringLiteral("a ").repeated(20000), 10, std::nullopt },
        { "only spaces and line breaks", hello, " \n\t\r\n ", 10, Kind::invalidInput },
        { "no token in the script", hello, "... !?", 10, Kind::invalidInput },
        { "20,001 words", repeatedWords(20001, 0.5), "Hello.", 30000, Kind::invalidInput },
        { "20,000 words", repeatedWords(20000, 0.5), "Hello.", 30000, std::nullopt },
        { "only zero-length words", zeroLength, "Hello there.", 10, Kind::noWords },
        // Words are cleaned before the script is tokenised...
        { "no usable word and no script token", zeroLength, "...", 10, Kind::noWords },
        // ... and every limit is checked before the words are cleaned.
        { "20,001 zero-length words", repeatedWords(20001, 0), "Hello.", 30000, Kind::invalidInput },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(c.words, c.script, c.duration), c.failure);
    }

    EXPECT_EQ(PlannerError(Kind::invalidInput).message(),
              "The transcript or script is outside the supported editing limits. Your existing review is retained.");
    EXPECT_EQ(PlannerError(Kind::noWords).message(),
              "No reliable source-time words were returned. Your existing review is retained.");
}

TEST(KavroScriptTakePlannerChoice, WordCleaningAndRestartedRanges)
{
    const QList<PhoneAutoEditWord> words = wordsFrom({
        { "b", 2, 3, 0.5 },
        { "a", 1, 1.5 },
        { "tie", 2, 3 }, // equal to "b": stays after it
        { "shorter", 2, 2.5 },
        { "zero", 4, 4 },
        { "backwards", 5, 4 },
        { "negative", -0.1, 1 },
        { "nan", nan, 1 },
        { "infinite", 1, infinity },
        { "\u2014", 1, 2 }, // no token
        { "after", 10, 11 }, // starts at the duration
        { "over", 9.5, 12 }, // ends past it: clamped
    });
    const Prepared prepared =
        prepare(words, QStringLiteral("A b."), { { 1, 2 }, { nan, 3 }, { 0, infinity }, { 5, 6 } }, 10);
    EXPECT_EQ(prepared.words, wordsFrom({
                                  { "a", 1, 1.5 },
                                  { "shorter", 2, 2.5 },
                                  { "b", 2, 3, 0.5 },
                                  { "tie", 2, 3 },
                                  { "over", 9.5, 10 },
                              }));
    EXPECT_EQ(prepared.restarted, (QList<SecondsRange> { { 1, 2 }, { 5, 6 } }));
    EXPECT_EQ(prepared.duration, 10);
    EXPECT_EQ(prepared.script, list("a b"));
    EXPECT_EQ(prepared.scriptTokenCount, 2);

    // Two takes, the first at 0...2.5 s, the second at 3...5.5 s. A restarted
    // range drops the readings it overlaps; touching is not overlapping.
    struct Case {
        const char* name;
        QList<SecondsRange> restarted;
        QList<qint64> firstWords;
    };
    const Case cases[] = {
        { "none", {}, { 0, 3 } },
        { "over the first take", { { 0.2, 1 } }, { 3 } },
        { "between the takes, touching both", { { 2.5, 3 } }, { 0, 3 } },
        { "over both", { { 2, 4 } }, {} },
        { "non-finite: ignored", { { nan, 10 } }, { 0, 3 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(firstWords(prepareSpoken("Red green blue.", "red green blue red green blue", c.restarted).candidates),
                  c.firstWords);
    }
}

// A script that is one word of `parts` distinct hyphenated parts, and a
// reading of its first `read` parts and its last two.
std::pair<QString, QString> longUnit(int parts, int read)
{
    QStringList written;
    for (int i = 0; i < parts; ++i)
        written.append(QStringLiteral("x") + QChar(u'a' + i / 26) + QChar(u'a' + i % 26));
    const QStringList said = written.mid(0, read) + written.mid(parts - 2);
    return { written.join(QLatin1Char('-')) + QLatin1Char('.'), said.join(QLatin1Char(' ')) };
}

TEST(KavroScriptTakePlannerChoice, ReadingsAreAcceptedAskedOrDropped)
{
    enum Outcome { accepted, asked, dropped };
    const auto [below, belowSaid] = longUnit(95, 40); // 42 of 95 tokens: 44 %
    const auto [above, aboveSaid] = longUnit(91, 40); // 42 of 91 tokens: 46 %
    struct Case {
        const char* name;
        QString script;
        QString spoken;
        Outcome outcome;
    };
    const Case cases[] = {
        { "read as written", "We sold fifty cars last year.", "we sold fifty cars last year", accepted },
        { "digits read as words", "We sold 50 cars last year.", "we sold fifty cars last year", accepted },
        { "never for ever", "I ever want to go there.", "I never want to go there", dropped },
        { "fifteen for fifty", "We sold fifty cars last year.", "we sold fifteen cars last year", dropped },
        { "a number said where the script has none", "We sold old cars last year.", "we sold two old cars last year",
          dropped },
        // As many negations, but the script's is not among the matches.
        { "a negation said elsewhere", "We will not sell old cars here.", "we will sell old not cars here", dropped },
        { "5 of 7 tokens", "Every morning we get a coffee downtown.", "every morning we grab a tea downtown", asked },
        { "4 of 6 tokens", "Every morning we get a coffee.", "every morning we grab the coffee", asked },
        { "a paraphrase with another number", "Every morning we get two coffees downtown.",
          "every morning we grab three coffees downtown", dropped },
        { "42 of 95 tokens", below, belowSaid, dropped },
        { "42 of 91 tokens", above, aboveSaid, asked },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<PhoneAutoEditWord> words = wordsOf(c.spoken.split(QLatin1Char(' ')));
        const Prepared prepared = prepare(words, c.script, {}, 1000);
        QList<Candidate> complete;
        for (const Candidate& reading : prepared.candidates) {
            if (reading.complete)
                complete.append(reading);
        }
        switch (c.outcome) {
        case accepted:
            ASSERT_EQ(complete.size(), 1) << ::testing::PrintToString(prepared.candidates);
            EXPECT_FALSE(complete.first().semanticID);
            EXPECT_TRUE(prepared.semanticQuestions.isEmpty());
            break;
        case asked:
            ASSERT_EQ(complete.size(), 1) << ::testing::PrintToString(prepared.candidates);
            ASSERT_EQ(prepared.semanticQuestions.size(), 1);
            EXPECT_EQ(complete.first().semanticID, prepared.semanticQuestions.first().id);
            break;
        case dropped:
            EXPECT_TRUE(complete.isEmpty()) << ::testing::PrintToString(prepared.candidates);
            EXPECT_TRUE(prepared.semanticQuestions.isEmpty());
            break;
        }
    }
    // Neither reading of "never" for "ever" is kept, nor its first four
    // tokens: every reading holding the changed word says something else.
    EXPECT_TRUE(prepareSpoken("I ever want to go there.", "I never want to go there").candidates.isEmpty());
}

TEST(KavroScriptTakePlannerChoice, PruningKeepsTheBestAndTheLatestReadings)
{
    // 45 equal takes of one unit; takes 40...44 were heard with more
    // confidence. The best 32 are those five and takes 0...26; the latest 8
    // add takes 39, 38 and 37.
    QList<PhoneAutoEditWord> words;
    for (int take = 0; take < 45; ++take) {
        for (const char* text : { "red", "green", "blue" }) {
            const double start = double(words.size());
            words.append(PhoneAutoEditWord { QString::fromUtf8(text), start, start + 0.5, take >= 40 ? 1.0 : 0.5 });
        }
    }
    const Prepared prepared = prepare(words, QStringLiteral("Red green blue."), {}, 200);
    QList<qint64> expected;
    for (const int take : { 40, 41, 42, 43, 44 })
        expected.append(3 * take);
    for (int take = 0; take <= 26; ++take)
        expected.append(3 * take);
    for (const int take : { 39, 38, 37 })
        expected.append(3 * take);
    EXPECT_EQ(firstWords(prepared.candidates), expected);

    // One take: found once, in both lists, kept once.
    EXPECT_EQ(prepareSpoken("Red green blue.", "red green blue").candidates.size(), 1);
}

TEST(KavroScriptTakePlannerChoice, Questions)
{
    // 9 words before the paraphrase, 3 after it.
    const Prepared prepared = prepareSpoken("Hello there. Every morning we get a coffee downtown. Goodbye now.",
                                            "hello there and so on lorem ipsum dolor sit every morning we grab a "
                                            "tea downtown goodbye now then");
    ASSERT_EQ(prepared.semanticQuestions.size(), 1);
    const SemanticQuestion& question = prepared.semanticQuestions.first();
    EXPECT_EQ(question.id, "u2-w9-16");
    EXPECT_EQ(question.reference, "Every morning we get a coffee downtown");
    EXPECT_EQ(question.candidate, "every morning we grab a tea downtown");
    EXPECT_EQ(question.preceding, "there and so on lorem ipsum dolor sit");
    EXPECT_EQ(question.following, "goodbye now then");
    qsizetype asked = 0;
    for (const Candidate& reading : prepared.candidates) {
        if (reading.semanticID) {
            ++asked;
            EXPECT_EQ(*reading.semanticID, question.id);
            EXPECT_EQ(reading.wordRange, (IndexRange { 9, 16 }));
        }
    }
    EXPECT_EQ(asked, 1);

    // Three paraphrases of one unit: the two of highest quality are asked.
    QList<PhoneAutoEditWord> words;
    for (const double confidence : { 0.2, 0.9, 0.5 }) {
        for (const QString& text : list("every morning we grab a tea downtown")) {
            const double start = double(words.size());
            words.append(PhoneAutoEditWord { text, start, start + 0.5, confidence });
        }
    }
    const Prepared three = prepare(words, QStringLiteral("Every morning we get a coffee downtown."), {}, 100);
    QStringList ids;
    for (const SemanticQuestion& each : three.semanticQuestions)
        ids.append(each.id);
    EXPECT_EQ(ids, list("u0-w7-14 u0-w14-21"));

    // 17 units of one sentence, each finding the two paraphrases: 32
    // questions, and the 33rd and 34th readings are not kept.
    const Prepared many = prepareSpoken(
        QStringLiteral("Every morning we get a coffee downtown. ").repeated(17).toUtf8().constData(),
        "every morning we grab a tea downtown every morning we grab a tea downtown");
    ASSERT_EQ(many.semanticQuestions.size(), 32);
    EXPECT_EQ(many.semanticQuestions.last().id, "u105-w7-14");
    EXPECT_EQ(std::count_if(many.candidates.begin(), many.candidates.end(),
                            [](const Candidate& reading) { return reading.semanticID.has_value(); }),
              32);
}

TEST(KavroScriptTakePlannerChoice, QuestionJson)
{
    const SemanticQuestion question { "u0-w1-4", "A/B \"quoted\"", "a b", "", "then" };
    const QByteArray json =
        R"({"id":"u0-w1-4","reference":"A\/B \"quoted\"","candidate":"a b","preceding":"","following":"then"})";
    EXPECT_EQ(JsonWriter::encode(question), json);
    EXPECT_EQ(JsonReader::decode<SemanticQuestion>(json), question);
    EXPECT_THROW(JsonReader::decode<SemanticQuestion>(R"({"id":"u0-w1-4","reference":"","candidate":"","preceding":""})"),
                 DecodingError);
    EXPECT_EQ(rawValue(WordingResolution::unavailable), "unavailable");
    EXPECT_EQ(fromRawValue<WordingResolution>(u"Mismatch"), std::nullopt);
}

TEST(KavroScriptTakePlannerChoice, OfTwoEqualTakesTheLaterWins)
{
    const Prepared prepared = prepareSpoken("Red green blue.", "red green blue red green blue");
    const QList<Candidate> chain = chooseCandidates(prepared, {});
    ASSERT_EQ(chain.size(), 1);
    EXPECT_EQ(chain.first().wordRange, (IndexRange { 3, 6 }));
}

TEST(KavroScriptTakePlannerChoice, ChainOrder)
{
    // Two readings of one passage: X on words 0...5, Y (later) on words 6...11.
    // Script tokens: we sold #50 cars last year.
    struct Case {
        const char* name;
        Candidate x;
        Candidate y;
        char winner;
    };
    const Case cases[] = {
        { "more negations and numbers first", reading({ 0, 4 }, { 0, 1, 2, 3 }, { 0, 6 }),
          reading({ 0, 6 }, { 0, 1, 3, 4, 5 }, { 6, 12 }, 1.5, true), 'x' },
        { "then more covered tokens", reading({ 0, 6 }, { 0, 1, 2, 3, 5 }, { 0, 6 }),
          reading({ 0, 6 }, { 0, 1, 2, 5 }, { 6, 12 }, 1.3, true), 'x' },
        { "then the higher quality", reading({ 0, 6 }, { 0, 1, 2, 3, 5 }, { 0, 6 }, 1.1, true),
          reading({ 0, 6 }, { 0, 1, 2, 3, 5 }, { 6, 12 }, 1.0, true), 'x' },
        { "equal: the later take", reading({ 0, 6 }, { 0, 1, 2, 3, 5 }, { 0, 6 }, 1.0, true),
          reading({ 0, 6 }, { 0, 1, 2, 3, 5 }, { 6, 12 }, 1.0, true), 'y' },
        { "a complete reading", reading({ 0, 6 }, { 0, 1, 2, 3, 5 }, { 0, 6 }, 1.0, true),
          reading({ 1, 6 }, { 1, 2, 3, 4, 5 }, { 6, 12 }, 1.0, false), 'x' },
        { "a foreign word", reading({ 0, 6 }, { 0, 1, 2, 3, 5 }, { 0, 6 }, 1.0, true),
          reading({ 0, 6 }, { 0, 1, 2, 3, 5 }, { 6, 12 }, 1.2, true, 1), 'x' },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Prepared prepared = preparedFrom("We sold 50 cars last year.", wordsOf(list("a b c d e f g h i j k l")), 20);
        prepared.candidates = { c.x, c.y };
        const QList<Candidate> chain = chooseCandidates(prepared, {});
        ASSERT_EQ(chain.size(), 1);
        EXPECT_EQ(chain.first(), c.winner == 'x' ? c.x : c.y);
        // The order the readings come in does not matter.
        prepared.candidates = { c.y, c.x };
        EXPECT_EQ(chooseCandidates(prepared, {}), chain);
    }
}

TEST(KavroScriptTakePlannerChoice, ExactTies)
{
    Prepared prepared = preparedFrom("Red green blue. Cyan magenta yellow.", wordsOf(list("a b c d e f")), 10);
    // Two equal chains into R2: the one through the earlier reading stays.
    const Candidate r1 = reading({ 0, 3 }, { 0, 1, 2 }, { 0, 3 }, 1, true);
    const Candidate r1Later = reading({ 0, 3 }, { 0, 1, 2 }, { 1, 3 }, 1, true);
    const Candidate r2 = reading({ 3, 6 }, { 3, 4, 5 }, { 3, 6 }, 1, true);
    prepared.candidates = { r1, r1Later, r2 };
    EXPECT_EQ(chooseCandidates(prepared, {}), (QList<Candidate> { r1, r2 }));
    // Two equal chains that cannot be joined: the one ending first in the
    // sorted order.
    const Candidate other = reading({ 3, 6 }, { 3, 4, 5 }, { 0, 3 }, 1, true);
    prepared.candidates = { other, r1 };
    EXPECT_EQ(chooseCandidates(prepared, {}), (QList<Candidate> { r1 }));
}

TEST(KavroScriptTakePlannerChoice, GapPenalty)
{
    // Two units; R2 reads the second on the last three words. R1b reads the
    // first right before R2, R1a `gap` words earlier with a better quality.
    // R1a's chain wins when its advantage (3 x the quality difference, less
    // the lateness term 0.015 x gap / words) beats the gap's penalty
    // 0.8 + min(0.025 x gap, 2).
    struct Case {
        qint64 gap;
        qint64 words;
        double qualityAdvantage;
        bool earlierWins;
    };
    const Case cases[] = {
        { 1, 8, 0.274, false }, // 0.820 against 0.825
        { 1, 8, 0.277, true }, // 0.829
        { 100, 106, 0.936, false }, // 2.794 against 2.8 (capped)
        { 100, 106, 0.940, true }, // 2.806
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "gap " << c.gap << ", advantage " << c.qualityAdvantage);
        QStringList texts;
        for (qint64 i = 0; i < c.words; ++i)
            texts.append(QStringLiteral("w%1").arg(i));
        Prepared prepared = preparedFrom("Red green blue. Cyan magenta yellow.", wordsOf(texts), 1000);
        const qint64 last = c.words;
        const Candidate r1a = reading({ 0, 3 }, { 0, 1, 2 }, { last - 6 - c.gap, last - 3 - c.gap },
                                      1 + c.qualityAdvantage, true);
        const Candidate r1b = reading({ 0, 3 }, { 0, 1, 2 }, { last - 6, last - 3 }, 1, true);
        const Candidate r2 = reading({ 3, 6 }, { 3, 4, 5 }, { last - 3, last }, 1, true);
        prepared.candidates = { r1a, r1b, r2 };
        EXPECT_EQ(chooseCandidates(prepared, {}), (QList<Candidate> { c.earlierWins ? r1a : r1b, r2 }));
    }
}

// A sentence broken off and read on from a word already said, after a few
// other words: the chain keeps the opening up to the fresh start's first
// script word, then the fresh start, and no word twice.
TEST(KavroScriptTakePlannerChoice, ARestartJoinsTheOpeningAndTheFreshStart)
{
    struct Case {
        const char* spoken;
        QList<std::pair<IndexRange, IndexRange>> chain; // script and word ranges
    };
    const Case cases[] = {
        // The opening covers more than the fresh start, and "one" is a
        // number as critical as "fifty".
        { "each one costs less than uh less than fifty dollars", { { { 0, 3 }, { 0, 3 } }, { { 3, 7 }, { 6, 10 } } } },
        { "each one costs less than uh i mean than fifty dollars",
          { { { 0, 4 }, { 0, 4 } }, { { 4, 7 }, { 8, 11 } } } },
        // One opening word is no reading of its own.
        { "each one uh one costs less than fifty dollars", { { { 0, 1 }, { 0, 1 } }, { { 1, 7 }, { 3, 9 } } } },
        { "each one one costs less than fifty dollars", { { { 0, 1 }, { 0, 1 } }, { { 1, 7 }, { 2, 8 } } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spoken);
        const QList<Candidate> chain = chooseCandidates(prepareSpoken("Each one costs less than fifty dollars.", c.spoken), {});
        QList<std::pair<IndexRange, IndexRange>> ranges;
        for (const Candidate& reading : chain)
            ranges.append({ reading.scriptRange, reading.wordRange });
        EXPECT_EQ(ranges, c.chain) << ::testing::PrintToString(chain);
    }
}

TEST(KavroScriptTakePlannerChoice, Paraphrases)
{
    // Script: every morning we get a coffee downtown | goodbye now friend.
    // Said:   every morning we grab a tea downtown goodbye now friend.
    // F is a fragment of the paraphrase S; F3 also claims "get", which S
    // did not match; O reads the second unit and O6 reaches into S's words.
    const Candidate f = reading({ 0, 3 }, { 0, 1, 2 }, { 0, 3 });
    const Candidate f3 = reading({ 0, 4 }, { 0, 1, 2, 3 }, { 0, 4 });
    const Candidate o = reading({ 7, 10 }, { 7, 8, 9 }, { 7, 10 }, 1, true);
    const Candidate o6 = reading({ 7, 10 }, { 7, 8, 9 }, { 6, 10 }, 1, true);
    Prepared prepared = preparedFrom("Every morning we get a coffee downtown. Goodbye now friend.",
                                     wordsOf(list("every morning we grab a tea downtown goodbye now friend")), 20);
    prepared.candidates = { f, o };
    const QString id = question(prepared, 0, reading({ 0, 7 }, { 0, 1, 2, 4, 6 }, { 0, 7 }, 0.834, true, 2));
    const Candidate s = prepared.candidates.last();

    const auto proofOf = [](std::optional<WordingResolution> resolution) {
        AlternateProofs proofs;
        if (resolution)
            proofs.insert(QStringLiteral("u0-w0-7"), AlternateProof { *resolution, {}, {} });
        return proofs;
    };
    struct Case {
        const char* name;
        QList<Candidate> chain;
        std::optional<double> score;
        std::optional<WordingResolution> proof;
        QList<Candidate> result;
    };
    using enum WordingResolution;
    const Case cases[] = {
        { "no score: the paraphrase holds its fragment's matches", { f, o }, std::nullopt, std::nullopt, { s, o } },
        { "low, proven a mismatch: its fragments go", { f, o }, 0.2, mismatch, { o } },
        { "low, unproven", { f, o }, 0.2, unavailable, { s, o } },
        { "low, proven equivalent", { f, o }, 0.39, equivalent, { s, o } },
        { "0.4 is not low", { f, o }, 0.4, mismatch, { s, o } },
        { "the fragment claims a match the paraphrase lacks", { f3, o }, 0.5, std::nullopt, { f3, o } },
        { "the paraphrase would overlap another reading", { f, o6 }, 0.5, std::nullopt, { f, o6 } },
        { "nothing inside it", { o }, 0.2, mismatch, { o } },
        // Removal looks at script ranges only: a reading of the same script
        // elsewhere in time goes too.
        { "a mismatch removes by script range", { f, reading({ 0, 3 }, { 0, 1, 2 }, { 7, 10 }) }, 0.1, mismatch, {} },
        { "accepted: left to the choice", { f, o }, 0.9, mismatch, { f, o } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scores scores;
        if (c.score)
            scores.insert(id, *c.score);
        EXPECT_EQ(applySemanticReadings(c.chain, prepared, scores, proofOf(c.proof)), c.result);
    }

    // Accepted (0.88 ... 1), the paraphrase takes part in the choice with all
    // of its tokens covered: 7, more than the 6 matches of F6.
    prepared.candidates.append(reading({ 0, 7 }, { 0, 1, 2, 3, 4, 5 }, { 0, 7 }));
    const Candidate f6 = prepared.candidates.last();
    const struct {
        std::optional<double> score;
        QList<Candidate> chain;
    } choices[] = {
        { 0.88, { s, o } }, { 1, { s, o } }, { 0.87, { f6, o } }, { 1.0000001, { f6, o } }, { nan, { f6, o } },
        { std::nullopt, { f6, o } },
    };
    for (const auto& choice : choices) {
        SCOPED_TRACE(choice.score ? *choice.score : -1);
        Scores scores;
        if (choice.score)
            scores.insert(id, *choice.score);
        EXPECT_EQ(chooseCandidates(prepared, scores), choice.chain);
    }

    // Paraphrases are tried best first: once S holds the passage, a weaker S2
    // (listed first) that lacks one of S's matches leaves it.
    question(prepared, 0, reading({ 0, 7 }, { 0, 1, 2, 5, 6 }, { 0, 8 }, 0.8, true, 2));
    prepared.candidates.move(prepared.candidates.size() - 1, 0);
    EXPECT_EQ(applySemanticReadings({ f }, prepared, {}, {}), (QList<Candidate> { s }));
}

TEST(KavroScriptTakePlannerChoice, BadInputStaysBounded)
{
    // A 40,000-unit script repeating one sentence against 20,000 words
    // repeating it: each unit keeps 40 readings, and the 201st unit takes the
    // list past 8,000. The sanitizer build, hundreds of times slower at this,
    // says it with 2,000 words: still far more than 40 readings a unit, so
    // every figure below is the same.
    const qsizetype saidWords = testing::kBuildSlowdown > 1 ? 2000 : 20000;
    QStringList said;
    while (said.size() < saidWords)
        said.append(list("red green blue"));
    said.resize(saidWords);
    const QList<PhoneAutoEditWord> words = wordsOf(said);
    const QString script = QStringLiteral("Red green blue. ").repeated(2500);
    ASSERT_EQ(script.size(), 40000);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(failureOf(words, script, 30000), Kind::invalidInput);

    // 200 such units: exactly 8,000 readings, all eligible. The longest chain
    // reads 40 units, one take each, in order.
    const Prepared prepared = prepare(words, QStringLiteral("Red green blue. ").repeated(200), {}, 30000);
    ASSERT_EQ(prepared.candidates.size(), 8000);
    const QList<Candidate> chain = chooseCandidates(prepared, {});
    ASSERT_EQ(chain.size(), 40);
    for (qsizetype i = 1; i < chain.size(); ++i) {
        EXPECT_GE(chain.at(i).scriptRange.lowerBound, chain.at(i - 1).scriptRange.upperBound);
        EXPECT_GE(chain.at(i).wordRange.lowerBound, chain.at(i - 1).wordRange.upperBound);
    }
    EXPECT_LT(timer.elapsed(), testing::kBuildSlowdown * 60000);
}

} // namespace
} // namespace kavro::KavroScriptTakePlanner
