/*
 * Table-driven tests of the text helpers. They cover cutting a string to a UTF-8 byte budget or to
 * a count of user-perceived characters (grapheme clusters) without splitting one. They also cover
 * counting clusters and UTF-8 bytes, and removing or adding a final full stop. Test strings are
 * built from code points, so combining marks, zero-width joiners, skin tones and
 * regional-indicator flags are explicit. Besides the expected value, the truncation checks demand
 * that the result is a prefix of the input and fits the budget.
 */
#include "base/Text.h"

#include <QtCore/QList>
#include <gtest/gtest.h>

namespace kavro {
namespace {

// Built from code points so the sequences are unambiguous in the source.
QString u(std::initializer_list<char32_t> codePoints)
{
    // fromUcs4 turns each code point into one or two UTF-16 units, so values above 0xFFFF become a
    // surrogate pair.
    QString text;
    for (char32_t c : codePoints)
        text += QString::fromUcs4(&c, 1);
    return text;
}

const QString eAcute = u({0x65, 0x301});                              // e + combining acute: 3 bytes, 1 character
// Three 4-byte emoji and two 3-byte joiners give 3*4 + 2*3 = 18 UTF-8 bytes.
const QString family = u({0x1F468, 0x200D, 0x1F469, 0x200D, 0x1F467}); // 18 bytes, 1 character
const QString thumbsMedium = u({0x1F44D, 0x1F3FD});                    // emoji + skin tone: 8 bytes
// Two regional indicators of 4 bytes each form one flag, so two flags in a row are 16 bytes and
// two characters.
const QString flagFR = u({0x1F1EB, 0x1F1F7});                          // 8 bytes
const QString flagDE = u({0x1F1E9, 0x1F1EA});

TEST(Text, TruncatesOnWholeCharacters)
{
    struct Case {
        const char* name;
        QString text;
        qsizetype maxBytes;
        QString expected;
    };
    // Limits are chosen to land inside a multi-byte character or cluster. For example, "a" plus
    // e-acute needs 1 + 1 + 2 = 4 bytes, so with a limit of 3 the combining mark would be split
    // and the whole cluster is dropped. Likewise two e-acutes (6 bytes) plus the family (18) need
    // 24, so 17 keeps only the e-acutes.
    const Case cases[] = {
        {"ascii", "abcdef", 4, "abcd"},
        {"fits exactly", "abcd", 4, "abcd"},
        {"nothing allowed", "abc", 0, ""},
        {"negative limit", "abc", -1, ""},
        {"empty", "", 10, ""},
        {"two-byte letter at the boundary", u({'a', 0xE9}), 2, "a"},
        {"two-byte letter fits", u({'a', 0xE9}), 3, u({'a', 0xE9})},
        {"three-byte character", u({'a', 0x20AC}), 3, "a"},
        {"combining mark is not split off", "a" + eAcute, 3, "a"},
        {"combining sequence fits", "a" + eAcute, 4, "a" + eAcute},
        {"emoji is not cut in half", u({'a', 0x1F600}), 4, "a"},
        {"emoji fits", u({'a', 0x1F600}), 5, u({'a', 0x1F600})},
        {"ZWJ family stays whole", "x" + family, 18, "x"},
        {"ZWJ family fits", "x" + family, 19, "x" + family},
        {"skin tone stays with its emoji", "a" + thumbsMedium, 5, "a"},
        {"second flag not split", flagFR + flagDE, 12, flagFR},
        {"CR LF is one character", u({'a', '\r', '\n'}), 2, "a"},
        {"earlier clusters kept", eAcute + eAcute + family, 17, eAcute + eAcute},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString truncated = truncatedToUtf8Bytes(c.text, c.maxBytes);
        EXPECT_EQ(truncated, c.expected);
        // A negative limit is clamped to 0 for this size check, since the result is then empty.
        EXPECT_LE(truncated.toUtf8().size(), std::max<qsizetype>(c.maxBytes, 0));
        // Truncation only drops from the end, so the result must be a prefix of the input.
        EXPECT_TRUE(c.text.startsWith(truncated));
    }
}

TEST(Text, KeepsTheFirstCharacters)
{
    struct Case {
        const char* name;
        QString text;
        qsizetype count;
        QString expected;
    };
    // Counts are in clusters, not code units: family + "ab" cut to 2 keeps the whole 18-byte
    // family plus "a".
    const Case cases[] = {
        {"shorter", "abc", 5, "abc"},
        {"exact", "abc", 3, "abc"},
        {"cut", "abcdef", 2, "ab"},
        {"none", "abc", 0, ""},
        {"combining marks count once", eAcute + eAcute + eAcute, 2, eAcute + eAcute},
        {"family counts once", family + "ab", 2, family + "a"},
        {"flags stay whole", flagFR + flagDE, 1, flagFR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(truncatedToGraphemes(c.text, c.count), c.expected);
    }
}

TEST(Text, CutsKeepWholeCodePointsWhateverTheBoundaryFinderReports)
{
    // Next to a Thai, Myanmar or Khmer letter Qt reports grapheme boundaries
    // between the two halves of an emoji.
    const QString man = u({0x1F468});
    struct Case {
        const char* name;
        QString text;
    };
    // Each string puts a script Qt segments oddly next to a run of a 4-byte emoji, so a cut that
    // trusted the reported boundaries could split a surrogate pair.
    const Case cases[] = {
        {"emoji then Thai", man.repeated(60) + u({0x0E01})},
        {"Thai then emoji", u({0x0E01}) + man.repeated(100)},
        {"Myanmar then emoji", u({0x100D}) + man.repeated(100)},
        {"Khmer then emoji", u({0x1780}) + man.repeated(100)},
        {"emoji between Thai", u({0x0E01}) + man.repeated(50) + u({0x0E01})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Together these limits cover every remainder modulo 4, so some cuts land on the end of a
        // code point and others inside one.
        for (const qsizetype maxBytes : {1, 3, 4, 5, 7, 180, 181, 182, 183}) {
            SCOPED_TRACE(maxBytes);
            const QString cut = truncatedToUtf8Bytes(c.text, maxBytes);
            EXPECT_TRUE(c.text.startsWith(cut));
            EXPECT_TRUE(cut.isValidUtf16()) << "ends in half a character";
            EXPECT_LE(cut.toUtf8().size(), maxBytes);
            // Each code point here is a character of its own: the cut keeps
            // all that fit, and no more is left out than the next one.
            EXPECT_GT(cut.toUtf8().size(), maxBytes - 4);
            // Truncating an already cut string with the same limit must return it unchanged.
            EXPECT_EQ(truncatedToUtf8Bytes(cut, maxBytes), cut);
        }
        // Each code point counts as a character of its own here, so the expected result for n
        // characters is simply the first n code points.
        const QList<uint> codePoints = c.text.toUcs4();
        for (const qsizetype count : {1, 2, 10, 51}) {
            SCOPED_TRACE(count);
            EXPECT_EQ(truncatedToGraphemes(c.text, count),
                      QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData()), count));
        }
    }
}

TEST(Text, CountsCharactersAndBytes)
{
    struct Case {
        const char* name;
        QString text;
        qsizetype graphemes;
    };
    // "mixed" is "a", the family, e-acute and one ideograph: four clusters from nine code points.
    const Case cases[] = {
        {"empty", "", 0},
        {"ascii", "hello", 5},
        {"combining", eAcute + eAcute, 2},
        {"precomposed", u({0xE9}), 1},
        {"family", family, 1},
        {"skin tone", thumbsMedium, 1},
        {"two flags", flagFR + flagDE, 2},
        {"CR LF", u({'\r', '\n'}), 1},
        {"mixed", "a" + family + eAcute + u({0x4E2D}), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(graphemeCount(c.text), c.graphemes);
        // utf8ByteCount must agree with Qt's own encoder in every case.
        EXPECT_EQ(utf8ByteCount(c.text), c.text.toUtf8().size());
    }
    // Unpaired surrogates are counted as what the encoder writes for them.
    for (const QString& broken : {QString(QChar(0xD83D)) + QStringLiteral("a"), QStringLiteral("a") + QChar(0xDC00),
                                  QStringLiteral("a") + QChar(0xD83D)}) {
        EXPECT_EQ(utf8ByteCount(broken), broken.toUtf8().size());
    }
}

// Joining a complete sentence into another never doubles the full stop.
TEST(Text, SentencesJoinWithOneFullStop)
{
    struct Case {
        const char* text;
        const char* without;
        const char* ending;
    };
    // A single trailing full stop, or several followed by spaces, is stripped. A question mark, an
    // exclamation mark or three dots count as an ending and stay. endingWithFullStop adds one stop
    // only where no such ending is present.
    const Case cases[] = {
        {"It failed.", "It failed", "It failed."},
        {"It failed", "It failed", "It failed."},
        {"It failed.. ", "It failed", "It failed."},
        {"Really?", "Really?", "Really?"},
        {"Stop!", "Stop!", "Stop!"},
        {"And so on...", "And so on...", "And so on..."},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(withoutFinalFullStop(QString::fromUtf8(c.text)), QString::fromUtf8(c.without));
        EXPECT_EQ(endingWithFullStop(QString::fromUtf8(c.text)), QString::fromUtf8(c.ending));
    }
    // The single ellipsis character also counts as an ending, so no full stop is added.
    EXPECT_EQ(endingWithFullStop(QStringLiteral("Wait\u2026")), QStringLiteral("Wait\u2026"));
}

} // namespace
} // namespace kavro
