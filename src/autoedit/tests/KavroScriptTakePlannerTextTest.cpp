/*
 * Checks text normalization. normalizedTokens lowercases, splits contractions and hyphens, drops
 * punctuation and symbols, and turns digit numbers and spoken number phrases into "#" tokens.
 * scriptUnits cuts a script into units whose token ranges index scriptTokens, and transcriptTokens
 * maps transcript words to tokens with the span of words each came from. A last test pushes
 * digit-and-comma scripts to 40,000 UTF-16 units.
 */
#include "autoedit/tests/TakePlannerTestSupport.h"

#include <gtest/gtest.h>

namespace kavro::KavroScriptTakePlanner {
namespace {

TEST(KavroScriptTakePlannerText, NormalizedTokens)
{
    struct Case {
        const char* text;
        const char* tokens;
    };
    // Leading zeros go ("007" becomes #7). Commas join digits only with no space after them.
    // 9223372036854775807, the largest signed 64-bit value, is still a number, while one more
    // stays a word. Digits outside ASCII lose their commas but stay words. An emoji splits a word,
    // while superscripts and fractions stay. "a" or "an" counts as one only before hundred,
    // thousand or million. A tens word after a finished number starts a new one, as in "nineteen
    // ninety nine".
    const Case cases[] = {
        // Contractions, apostrophes and separators.
        { "I can't wait", "i can not wait" },
        { "Isn\u2019t it?", "is not it" },
        { "We\u2019ll see, they\u2019re sure; WON'T stop", "we will see they are sure will not stop" },
        { "'tis rock'n'roll", "'tis rock'n'roll" },
        { "cannot", "can not" },
        { "\u00C9COLE caf\u0065\u0301s", "\u00E9cole caf\u0065\u0301s" },
        { "hi\U0001F600there mp3 x\u00B2 \u00BD", "hi there mp3 x\u00B2 \u00BD" },
        // Numbers in digits.
        { "21", "#21" },
        { "007", "#7" },
        { "It\u2019s 1,000 dollars", "it is #1000 dollars" },
        { "1,000,000", "#1000000" },
        { "1, 000", "#1 #0" },
        { "9223372036854775807", "#9223372036854775807" },
        { "9223372036854775808", "9223372036854775808" },
        { "\u0661\u0662\u0663 \u0661,\u0662\u0663\u0664", "\u0661\u0662\u0663 \u0661\u0662\u0663\u0664" },
        // Spoken numbers.
        { "Twenty one", "#21" },
        { "twenty-one", "#21" },
        { "twenty-five people", "#25 people" },
        { "one hundred and five", "#105" },
        { "one hundred twenty five", "#125" },
        { "Two thousand five hundred", "#2500" },
        { "twenty one thousand and five", "#21005" },
        { "one million two thousand", "#1002000" },
        { "a hundred", "#100" },
        { "an hundred", "#100" },
        { "a thousand", "#1000" },
        { "a million dogs", "#1000000 dogs" },
        { "a dog", "a dog" },
        { "a", "a" },
        { "hundred", "hundred" },
        { "nineteen ninety nine", "#19 #99" },
        { "twenty twenty", "#20 #20" },
        { "zero", "#0" },
        { "one and two", "#1 and #2" },
        { "one hundred and", "#100 and" },
        { "one hundred and dogs", "#100 and dogs" },
        { "twenty a hundred", "#20 #100" },
        { "five 5", "#5 #5" },
        // A phrase that breaks keeps its words as they are.
        { "one thousand thousand", "one thousand thousand" },
        { "one thousand two million", "one thousand two million" },
        { "one thousand two thousand", "one thousand two thousand" },
        { "one hundred hundred", "one hundred hundred" },
        { "zero hundred", "zero hundred" },
        { "one hundred and five hundred can't", "one hundred and five hundred can not" },
        { "", "" },
        { " \u2014 ... ", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalizedTokens(QString::fromUtf8(c.text)), list(c.tokens));
    }
}

TEST(KavroScriptTakePlannerText, ScriptUnits)
{
    // Builds "w<from> … w<to>", one token per word, so the counts in the case names are token
    // counts.
    const auto words = [](int from, int to) {
        QStringList list;
        for (int i = from; i <= to; ++i)
            list.append(QStringLiteral("w%1").arg(i));
        return list.join(QLatin1Char(' '));
    };
    // A hyphenated word of ten parts, which normalizes to ten tokens.
    const QString tenParts = QStringLiteral("x-x-x-x-x-x-x-x-x-x");
    struct Case {
        const char* name;
        QString script;
        QList<Unit> units;
    };
    // A comma ends a unit only after at least 7 tokens; ". ! ? ;" and line ends always end one.
    // Unit text keeps the words as written, with whitespace collapsed to single spaces. Pieces
    // with no tokens form no unit, but a tokenless word stays in its unit. Once a unit holds 20
    // tokens or more, a word that would bring it to 29 or more starts the next unit. At 19 tokens,
    // the ten-part word still joins, making 29.
    const Case cases[] = {
        { "a comma before 7 tokens ends nothing", "Yes, we can.", { { { 0, 3 }, "Yes, we can" } } },
        { "a comma after 7 tokens ends a unit", "We will go to the big shop, then home.",
          { { { 0, 7 }, "We will go to the big shop," }, { { 7, 9 }, "then home" } } },
        { "a comma after 6 tokens does not", "We will go to the shop, then home.",
          { { { 0, 8 }, "We will go to the shop, then home" } } },
        { "separators and line ends", "Stop! Go? Wait; now\nthen\r\nlater.",
          { { { 0, 1 }, "Stop" }, { { 1, 2 }, "Go" }, { { 2, 3 }, "Wait" }, { { 3, 4 }, "now" },
            { { 4, 5 }, "then" }, { { 5, 6 }, "later" } } },
        { "pieces without tokens make no unit", "... \u2014 !! Hello", { { { 0, 1 }, "Hello" } } },
        { "words as written, single spaces", "It\u2019s  1,000 \t dollars, friend.",
          { { { 0, 5 }, "It\u2019s 1,000 dollars, friend" } } },
        { "a word without tokens stays in its unit", "Hello \u2014", { { { 0, 1 }, "Hello \u2014" } } },
        { "a spoken number counts once in the range", "I have twenty five apples",
          { { { 0, 4 }, "I have twenty five apples" } } },
        { "cut before the word that takes 20 tokens to 29", words(1, 30) + ".",
          { { { 0, 28 }, words(1, 28) }, { { 28, 30 }, words(29, 30) } } },
        { "a many-part word starts the next unit", words(1, 20) + " " + tenParts + " end",
          { { { 0, 20 }, words(1, 20) }, { { 20, 31 }, tenParts + " end" } } },
        { "below 20 tokens a many-part word joins the unit", words(1, 19) + " " + tenParts + " end",
          { { { 0, 29 }, words(1, 19) + " " + tenParts }, { { 29, 30 }, "end" } } },
        { "empty", "", {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<Unit> units = scriptUnits(c.script);
        EXPECT_EQ(units, c.units);
        const QStringList tokens = scriptTokens(units);
        for (const Unit& unit : units)
            EXPECT_EQ(tokens.mid(unit.range.lowerBound, unit.range.count()), normalizedTokens(unit.text));
    }
}

TEST(KavroScriptTakePlannerText, UnitRangesIndexTheScriptTokensAcrossASentenceEnd)
{
    const QString script = QStringLiteral("She turned twenty. Five years later");
    const QList<Unit> units = scriptUnits(script);
    ASSERT_EQ(units, (QList<Unit> { { { 0, 3 }, "She turned twenty" }, { { 3, 6 }, "Five years later" } }));
    // The whole text read at once joins the two numbers; the units' list
    // keeps them apart, so the second range still starts at "five".
    EXPECT_EQ(normalizedTokens(script), list("she turned #25 years later"));
    EXPECT_EQ(scriptTokens(units), list("she turned #20 #5 years later"));
}

TEST(KavroScriptTakePlannerText, TranscriptTokens)
{
    struct Case {
        const char* words;
        QList<Token> tokens;
    };
    // A token is its text plus the first and last index of the words it came from. A merged number
    // spans its words, and the parts of "can't" or "hello-there" share one word. The tokenless "—"
    // keeps its index, so "stop" is word 2.
    const Case cases[] = {
        { "twenty five people", { { "#25", 0, 1 }, { "people", 2, 2 } } },
        { "Twenty one", { { "#21", 0, 1 } } },
        { "twenty. five", { { "#20", 0, 0 }, { "#5", 1, 1 } } },
        { "a hundred. five", { { "#100", 0, 1 }, { "#5", 2, 2 } } },
        { "a dog", { { "a", 0, 0 }, { "dog", 1, 1 } } },
        { "a hundred", { { "#100", 0, 1 } } },
        { "21 people", { { "#21", 0, 0 }, { "people", 1, 1 } } },
        // The merge is cut where the number would break, so nothing merges.
        { "one thousand thousand", { { "#1", 0, 0 }, { "thousand", 1, 1 }, { "thousand", 2, 2 } } },
        { "2 thousand", { { "#2", 0, 0 }, { "thousand", 1, 1 } } },
        // At most 8 words: the ninth ("nine") is a number of its own.
        { "nine hundred ninety nine thousand nine hundred ninety nine",
          { { "#999990", 0, 7 }, { "#9", 8, 8 } } },
        { "can't \u2014 stop", { { "can", 0, 0 }, { "not", 0, 0 }, { "stop", 2, 2 } } },
        { "hello-there twenty-one", { { "hello", 0, 0 }, { "there", 0, 0 }, { "#21", 1, 1 } } },
        { "", {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_EQ(transcriptTokens(wordsOf(list(c.words))), c.tokens);
    }
}

TEST(KavroScriptTakePlannerText, ScriptOfDigitsAndCommasAtTheLengthLimit)
{
    // 40,000 UTF-16 units: the commas between digits go, leaving one
    // 20,000-digit word that no 64-bit integer holds.
    const QString ones = QStringLiteral("1,").repeated(20000);
    const QStringList tokens = normalizedTokens(ones);
    ASSERT_EQ(tokens.size(), 1);
    EXPECT_EQ(tokens.first(), QString(20000, QLatin1Char('1')));
    // The unit's text is the whole script, commas included, while its range holds the single
    // token.
    EXPECT_EQ(scriptUnits(ones), (QList<Unit> { { { 0, 1 }, ones } }));

    // Runs of commas split; each run of digits is its own number or word.
    QString mixed;
    // Every seventh step writes ",", which splits the digit runs; the other steps write a digit
    // and a single comma, which join into the run.
    for (int i = 0; mixed.size() < 40000; ++i)
        mixed += (i % 7 == 0) ? QStringLiteral(",,") : QString::number(i % 10) + QLatin1Char(',');
    mixed.truncate(40000);
    const QList<Unit> units = scriptUnits(mixed);
    ASSERT_EQ(units.size(), 1);
    const QStringList mixedTokens = scriptTokens(units);
    EXPECT_EQ(units.first().range, (IndexRange { 0, mixedTokens.size() }));
    for (const QString& token : mixedTokens) {
        SCOPED_TRACE(token.left(40).toStdString());
        // A run of at most 18 digits always fits in 64 bits, so any token without "#" must be a
        // longer run.
        EXPECT_TRUE(token.startsWith(QLatin1Char('#')) || token.size() > 18);
    }
}

} // namespace
} // namespace kavro::KavroScriptTakePlanner
