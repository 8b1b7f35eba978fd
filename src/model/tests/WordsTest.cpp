/*
 * Tests splitIntoWords on a table. Words split at any run of white space, including no-break space
 * and the line and paragraph separators. Punctuation stays inside its word, and a character
 * outside the basic plane is kept whole.
 */
#include "model/Words.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

TEST(WordsTest, WordsAreMaximalRunsOfNonSpaceCharacters)
{
    struct Case {
        const char* name;
        QString text;
        QStringList words;
    };
    // One character made of a surrogate pair, so a split between its two UTF-16 units would show
    // here.
    const QString grinning = QString::fromUcs4(U"\U0001F600");
    const Case cases[] = {
        { "empty", QString(), {} },
        { "blank", QStringLiteral(" \t\r\n "), {} },
        { "one word", QStringLiteral("word"), { "word" } },
        { "runs of mixed white space and line breaks", QStringLiteral("  one\t\ttwo\n\nthree \r\n"),
          { "one", "two", "three" } },
        { "no-break space, line and paragraph separators", QStringLiteral("a\u00A0b\u2028c\u2029d"),
          { "a", "b", "c", "d" } },
        { "punctuation stays in its word", QStringLiteral("don't—stop, now."), { "don't—stop,", "now." } },
        { "characters outside the basic plane", grinning + QStringLiteral(" x") + grinning,
          { grinning, QStringLiteral("x") + grinning } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(splitIntoWords(c.text), c.words);
    }
}

} // namespace
} // namespace kavro
