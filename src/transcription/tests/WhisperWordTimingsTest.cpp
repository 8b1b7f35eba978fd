// Word timings from cross-attention: the time warping against a plain
// reference, timings from attention made by hand, the word and punctuation
// rules, and inputs without spread or with NaN.

#include "testing/WhisperTestModel.h"
#include "transcription/WhisperTokenizer.h"
#include "transcription/WhisperWordTimings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

using namespace kavro;

namespace {

using Tok = WhisperTokenizer;

const WhisperTokenizer& tokenizer()
{
    static const WhisperTokenizer instance(kavro::testing::whisperTestVocabulary());
    return instance;
}

// The warping written the plain way: the full cost table with a border of
// infinity, the three-way choice and the walk back while either index is
// above 0.
std::vector<std::pair<int, int>> referenceWarping(const std::vector<double>& x, int n, int m)
{
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<std::vector<double>> cost(n + 1, std::vector<double>(m + 1, inf));
    std::vector<std::vector<int>> trace(n + 1, std::vector<int>(m + 1, -1));
    cost[0][0] = 0;
    for (int j = 1; j <= m; ++j) {
        for (int i = 1; i <= n; ++i) {
            const double c0 = cost[i - 1][j - 1], c1 = cost[i - 1][j], c2 = cost[i][j - 1];
            double c;
            int t;
            if (c0 < c1 && c0 < c2)
                c = c0, t = 0;
            else if (c1 < c0 && c1 < c2)
                c = c1, t = 1;
            else
                c = c2, t = 2;
            cost[i][j] = x[std::size_t((i - 1) * m + (j - 1))] + c;
            trace[i][j] = t;
        }
    }
    for (int j = 0; j <= m; ++j)
        trace[0][j] = 2;
    for (int i = 0; i <= n; ++i)
        trace[i][0] = 1;
    std::vector<std::pair<int, int>> path;
    int i = n, j = m;
    while (i > 0 || j > 0) {
        path.emplace_back(i - 1, j - 1);
        const int t = trace[i][j];
        if (t == 0)
            --i, --j;
        else if (t == 1)
            --i;
        else
            --j;
    }
    return {path.rbegin(), path.rend()};
}

TEST(WhisperWordTimingsTest, WarpingFollowsThePlainReference)
{
    struct Case {
        int rows, columns;
        bool integers; // small integers make ties
    };
    const Case cases[] = {{1, 1, false}, {1, 6, false}, {6, 1, false}, {3, 7, false}, {8, 8, false},
                          {12, 40, false}, {5, 9, true},  {9, 5, true},   {10, 30, true}};
    std::mt19937 random(7);
    for (const Case& c : cases) {
        for (int round = 0; round < 5; ++round) {
            std::vector<float> cost(std::size_t(c.rows * c.columns));
            std::vector<double> same(cost.size());
            std::uniform_real_distribution<float> real(-1, 1);
            std::uniform_int_distribution<int> small(0, 2);
            for (std::size_t k = 0; k < cost.size(); ++k) {
                cost[k] = c.integers ? float(small(random)) : real(random);
                same[k] = cost[k];
            }
            const auto path = whisperDynamicTimeWarping(cost, c.rows, c.columns);
            EXPECT_EQ(path, referenceWarping(same, c.rows, c.columns))
                << c.rows << "x" << c.columns << " round " << round;
            ASSERT_FALSE(path.empty());
            EXPECT_EQ(path.front(), std::make_pair(0, 0));
            EXPECT_EQ(path.back(), std::make_pair(c.rows - 1, c.columns - 1));
        }
    }
    EXPECT_TRUE(whisperDynamicTimeWarping({}, 0, 0).empty());
}

WhisperToken text(int id, double probability)
{
    return {id, probability};
}
WhisperToken stamp(double seconds)
{
    return {Tok::timestampBegin + int(std::lround(seconds / Tok::timestampStep)), 1.0};
}

// Every alignment head attends, for row k, uniformly to frames [from[k], from[k + 1]).
WhisperCrossAttention blockAttention(const std::vector<int>& from, int frames, int contextFrames = 1500)
{
    WhisperHyperparameters hyper;
    hyper.textLayers = 4;
    hyper.textHeads = 3;
    const WhisperAlignmentHeads heads = whisperAlignmentHeads(hyper);
    EXPECT_EQ(heads.heads, (QList<std::pair<int, int>>{{2, 0}, {2, 1}, {2, 2}, {3, 0}, {3, 1}, {3, 2}}));
    const int rows = int(from.size());
    WhisperCrossAttention attention(heads, contextFrames, 1, rows);
    std::vector<float> weights(std::size_t(hyper.textHeads * contextFrames));
    for (int row = 0; row < rows; ++row) {
        const int end = row + 1 < rows ? from[row + 1] : frames;
        std::fill(weights.begin(), weights.end(), 0.0f);
        for (int h = 0; h < hyper.textHeads; ++h) {
            for (int f = from[row]; f < end; ++f)
                weights[std::size_t(h * contextFrames + f)] = 1.0f / float(end - from[row]);
            // What lies past the window's audio must not count.
            weights[std::size_t(h * contextFrames + contextFrames - 1)] = 5.0f;
        }
        for (int layer = 0; layer < 4; ++layer)
            attention.record(1 + row, layer, weights);
    }
    return attention;
}

struct Expected {
    QString text;
    double start, end, probability;
};

void expectWords(const RecognizedSegment& segment, const QList<Expected>& expected)
{
    ASSERT_EQ(segment.words.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].text.toStdString());
        EXPECT_EQ(segment.words[i].text, expected[i].text);
        EXPECT_NEAR(segment.words[i].start, expected[i].start, 1e-9);
        EXPECT_NEAR(segment.words[i].end, expected[i].end, 1e-9);
        EXPECT_NEAR(segment.words[i].probability, expected[i].probability, 1e-12);
    }
}

TEST(WhisperWordTimingsTest, HandMadeAttentionGivesWordsAtTwentyMillisecondSteps)
{
    // " t1000" | " t1001" "a" "b" | " t1002" "," | end of text
    const std::vector<int> from = {0, 10, 30, 35, 40, 60, 65};
    const QList<WhisperSegment> segments = {
        {30.0, 30.7, {stamp(0), text(1000, 0.9), text(1001, 0.2), text('a', 0.5), text('b', 0.8), stamp(0.7)}},
        {30.7, 31.3, {stamp(0.7), text(1002, 0.4), text(',', 0.6), stamp(1.3)}},
    };
    double notBefore = 0;
    const auto timed = whisperTimedSegments(tokenizer(), segments, blockAttention(from, 100), 100, 30.0, notBefore);
    ASSERT_EQ(timed.size(), 2);
    EXPECT_EQ(timed[0].start, 30.0);
    EXPECT_EQ(timed[1].end, 31.3);
    // The three-token word ends at the next word's start, 0.8 s, clamped
    // into its segment; the comma joins " t1002", which keeps its own end.
    expectWords(timed[0], {{" t1000", 30.0, 30.2, 0.9}, {" t1001ab", 30.2, 30.7, 0.5}});
    expectWords(timed[1], {{" t1002,", 30.8, 31.2, 0.5}});
    EXPECT_DOUBLE_EQ(notBefore, 30.8);

    // The next window starts earlier than the words already given (its
    // segment overlaps them): its words still start no earlier.
    const QList<WhisperSegment> next = {{29.0, 31.0, {stamp(0), text(1003, 1.0), text(1004, 1.0), stamp(2.0)}}};
    const auto later = whisperTimedSegments(tokenizer(), next, blockAttention({0, 20, 40}, 100), 100, 29.0, notBefore);
    expectWords(later[0], {{" t1003", 30.8, 30.8, 1.0}, {" t1004", 30.8, 30.8, 1.0}});
}

TEST(WhisperWordTimingsTest, SmallEnglishTakesItsPublishedHeadsAndOnlyThose)
{
    WhisperHyperparameters small;
    small.vocabularySize = 51864;
    small.audioState = small.textState = 768;
    small.audioHeads = small.textHeads = 12;
    small.audioLayers = small.textLayers = 12;
    const WhisperAlignmentHeads heads = whisperAlignmentHeads(small);
    ASSERT_EQ(heads.count(), 19);
    EXPECT_EQ(heads.heads.front(), std::make_pair(6, 6));
    EXPECT_EQ(heads.heads.back(), std::make_pair(11, 4));
    // The same decoder in a model of other dimensions is not small.en: every
    // head of its upper six layers.
    WhisperHyperparameters other = small;
    other.audioLayers = 6;
    EXPECT_EQ(whisperAlignmentHeads(other).count(), 72);

    // Only the listed heads are kept: layer 6 gives its head 6, layer 7 its
    // heads 0, 3 and 8; head 0 of layer 6 and layer 5 are left out.
    constexpr int frames = 4;
    WhisperCrossAttention attention(heads, frames, 1, 1);
    std::vector<float> weights(std::size_t(12 * frames));
    for (int layer = 5; layer <= 7; ++layer) {
        for (int h = 0; h < 12; ++h)
            std::fill_n(weights.begin() + h * frames, frames, float(100 * layer + h));
        attention.record(1, layer, weights);
    }
    const std::vector<float>& kept = attention.weights();
    ASSERT_EQ(kept.size(), std::size_t(19 * frames));
    const float expected[] = {606, 700, 703, 708};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(kept[std::size_t(i * frames)], expected[i]) << i;
    EXPECT_EQ(std::count(kept.begin(), kept.end(), 0.0f), std::ptrdiff_t(15 * frames));
}

TEST(WhisperWordTimingsTest, WordsSplitAtSpacesAndPunctuation)
{
    struct Case {
        std::vector<int> ids;
        QStringList words;
    };
    const int caf = kavro::testing::splitCharacterTokens[0];
    const int au = kavro::testing::splitCharacterTokens[1];
    const Case cases[] = {
        {{1000, 'a', 1001}, {" t1000a", " t1001"}},
        // A character split over two tokens stays one piece.
        {{1000, caf, au}, {QString::fromUtf8(" t1000caf\xC3\xA9 au")}},
        {{caf, au, 1000}, {QString::fromUtf8("caf\xC3\xA9 au"), " t1000"}},
        // Punctuation alone starts a word (before the joining rules).
        {{1000, ',', 'a', '.'}, {" t1000", ",a", "."}},
        {{'(', '[', 1000}, {"(", "[", " t1000"}},
    };
    for (const Case& c : cases) {
        QStringList words;
        for (const WhisperWordTokens& w : whisperSplitWords(tokenizer(), c.ids))
            words.append(w.text);
        EXPECT_EQ(words, c.words) << c.words.join('|').toStdString();
    }
}

TEST(WhisperWordTimingsTest, PunctuationJoinsItsNeighbour)
{
    struct Case {
        QStringList in;
        QStringList out;
    };
    const Case cases[] = {
        {{" Hello", ",", " world", "!"}, {" Hello,", " world!"}},
        {{" \"", "Hi", "\""}, {" \"Hi\""}},
        {{" (", "yes", ")", "."}, {" (yes).", }},
        {{" \u00BF", "Qu\u00E9", "?"}, {" \u00BFQu\u00E9?"}},
        {{" \u201C", "a", "\u201D"}, {" \u201Ca\u201D"}},
        {{" -", " x"}, {" - x"}},
        {{" [", " {", " y", "}", "]"}, {" [ { y}]"}},
        // A word ending in a space keeps the mark apart; a mark not
        // starting with a space stays where it is.
        {{" a ", "."}, {" a ", "."}},
        {{" a", "("}, {" a", "("}},
        {{" a", ":", "'"}, {" a:'"}},
    };
    for (const Case& c : cases) {
        QList<WhisperTimedWord> words;
        for (const QString& w : c.in)
            words.append({w, {int(words.size())}, double(words.size()), double(words.size()) + 1});
        QStringList out;
        for (const WhisperTimedWord& w : whisperMergePunctuation(words)) {
            if (!w.text.isEmpty())
                out.append(w.text);
        }
        EXPECT_EQ(out, c.out) << c.in.join('|').toStdString();
    }
    // The joined word keeps its own times and gains the mark's tokens.
    const auto merged = whisperMergePunctuation({{" (", {0}, 0, 1}, {"yes", {1}, 1, 2}, {")", {2}, 2, 3}});
    EXPECT_EQ(merged[1].tokens, (QList<int>{0, 1, 2}));
    EXPECT_EQ(merged[1].start, 1);
    EXPECT_EQ(merged[1].end, 2);
}

TEST(WhisperWordTimingsTest, AttentionWithoutSpreadOrWithNaNStillGivesOrderedWordsInTheirSegments)
{
    const QList<WhisperSegment> segments = {
        {10.0, 12.0, {stamp(0), text(1000, 0.5), text(1001, 0.5), stamp(2.0)}},
        {12.0, 13.0, {stamp(2.0), text(1002, 0.5), stamp(3.0)}},
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const float value : {0.0f, 0.25f, nan, inf, -inf}) {
        WhisperHyperparameters hyper;
        hyper.textLayers = 2;
        hyper.textHeads = 2;
        WhisperCrossAttention attention(whisperAlignmentHeads(hyper), 1500, 1, 4);
        std::fill(attention.weights().begin(), attention.weights().end(), value);
        for (const int frames : {0, 1, 3, 150}) {
            double notBefore = 0;
            const auto timed = whisperTimedSegments(tokenizer(), segments, attention, frames, 10.0, notBefore);
            ASSERT_EQ(timed.size(), 2);
            double last = 0;
            for (const RecognizedSegment& segment : timed) {
                EXPECT_EQ(segment.words.isEmpty(), frames == 0);
                for (const RecognizedWordTiming& word : segment.words) {
                    EXPECT_TRUE(segment.start <= word.start && word.start <= word.end && word.end <= segment.end)
                        << value << " " << frames;
                    EXPECT_GE(word.start, last);
                    last = word.start;
                }
            }
        }
    }
    // A window without text gives its segments without words.
    double notBefore = 0;
    WhisperCrossAttention none(WhisperAlignmentHeads{{{1, 0}, {1, 1}}}, 1500, 1, 1);
    const auto empty = whisperTimedSegments(tokenizer(), {{0, 1, {stamp(0), stamp(1)}}}, none, 50, 0, notBefore);
    ASSERT_EQ(empty.size(), 1);
    EXPECT_TRUE(empty[0].words.isEmpty());
}

} // namespace
