// Decoding windows into segments, driven by scripted logits in place of the
// model: the fallback causes and their edges, the no-speech rule, the
// timestamp rules, the sample length, the seek and the window clip, top-K
// sampling and the stop check; then the same decoding on a generated model.

#include "base/CancellationToken.h"
#include "testing/WhisperTestModel.h"
#include "transcription/WhisperDecoding.h"
#include "transcription/WhisperMel.h"
#include "transcription/WhisperModel.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>

using namespace kavro;

namespace {

using Tok = WhisperTokenizer;
using Logits = std::vector<float>;
// Logit for a token that must never be chosen; its exponential is zero, so it carries no
// probability after softmax.
constexpr float none = -INFINITY;

// Id of the timestamp `step` places past the first one. The tests read each step as 0.02 s:
// ts(250) closes a segment at 5 s and ts(1460) marks 29.2 s.
int ts(int step)
{
    return Tok::timestampBegin + step;
}

// Logits where `token` has probability exp(logProbability) and the rest is
// shared by four competitors of the same kind, each less probable.
Logits planned(int token, double logProbability)
{
    // Every entry starts at `none`, so only `token` and its competitors take part.
    Logits logits(size_t(Tok::vocabularySize), none);
    logits[size_t(token)] = float(logProbability);
    // The values are true log-probabilities whose exponentials sum to 1: exp(lp) + 4·(1 −
    // exp(lp))/4. At lp = −1.01 the token keeps 0.364 and each competitor gets log(0.159) ≈ −1.84.
    // At lp = 0 the token holds everything and no competitors are added.
    if (logProbability < 0) {
        const double rest = std::log((1 - std::exp(logProbability)) / 4);
        for (int i = 1; i <= 4; ++i) {
            // Later timestamps stay allowed; other text tokens likewise.
            const int competitor = Tok::isTimestamp(token) ? token + 200 + i : (token == Tok::endOfText ? 2000 : token) + 10 * i;
            logits[size_t(competitor)] = float(rest);
        }
    }
    return logits;
}

// Gives the no-speech token probability p at the first position.
void withNoSpeech(Logits& logits, double p)
{
    // Scales every live token by (1 − p) in log space, so that adding the no-speech token with p
    // keeps the total at 1. For p = 0.61 the others share 0.39.
    for (float& v : logits) {
        if (v != none)
            v = float(v + std::log(1 - p));
    }
    // Written after the loop, so any earlier value of the no-speech entry is replaced rather than
    // scaled.
    logits[Tok::noSpeech] = float(std::log(p));
}

// Each window's logits by the number of tokens sampled so far.
struct Plan {
    // Defaults give an empty plan with no no-speech shaping: a negative `ns` means none.
    Plan(std::vector<int> t = {}, std::vector<double> lp = {}, double ns = -1)
        : tokens(std::move(t)), logProbabilities(std::move(lp)), noSpeech(ns)
    {
    }
    std::vector<int> tokens;
    std::vector<double> logProbabilities; // empty: all 0
    double noSpeech = -1;                  // < 0: none
};

// Stands in for the model. Each window asks `plans` for its script, and each `logits` call answers
// by how many tokens follow the one-token prompt.
class ScriptedSource : public WhisperLogitSource {
public:
    // Called once per window with that window's seek in frames.
    std::function<Plan(qint64 seek)> plans;
    // Window starts in the order decoding asked for them.
    std::vector<qint64> seeks;
    // Number of `logits` calls, i.e. tokens the decoder asked for.
    int calls = 0;

    void beginWindow(qint64 seek) override
    {
        seeks.push_back(seek);
        m_plan = plans(seek);
    }
    void logits(std::span<const int> tokens, std::span<float> out) override
    {
        ++calls;
        // The fed sequence holds the one-token prompt plus the tokens sampled so far, so a
        // one-token sequence is step 0.
        const size_t step = tokens.size() - 1;
        // Past the end of the script the last token repeats. This is how {ts(0), 1000} yields 1000
        // forever.
        const int token = step < m_plan.tokens.size() ? m_plan.tokens[step] : m_plan.tokens.back();
        const double lp = step < m_plan.logProbabilities.size() ? m_plan.logProbabilities[step] : 0.0;
        Logits logits = planned(token, lp);
        // The no-speech probability is measured only at the first position, so it is shaped only
        // there.
        if (step == 0 && m_plan.noSpeech >= 0)
            withNoSpeech(logits, m_plan.noSpeech);
        // Assumes `out` has room for the whole vocabulary.
        std::copy(logits.begin(), logits.end(), out.begin());
    }

private:
    Plan m_plan;
};

// Token ids equal to the text's byte values, matching how the tests use characters such as 'h' as
// ids.
std::vector<int> spell(const QByteArray& text)
{
    std::vector<int> ids;
    for (char c : text)
        ids.push_back(quint8(c));
    return ids;
}

// Built once from the test vocabulary and shared by every test in this file.
const WhisperTokenizer& tokenizer()
{
    static const WhisperTokenizer instance(kavro::testing::whisperTestVocabulary());
    return instance;
}

// Every window gets the same plan, and no stop check is passed. The default 3000 frames is a
// single window, since the tests read frames as hundredths of a second.
QList<WhisperWindow> run(const Plan& plan, qint64 frames = 3000, DecodingOptions options = {})
{
    ScriptedSource source;
    source.plans = [&](qint64) { return plan; };
    WhisperDecoding decoding(tokenizer(), options);
    return decoding.transcribe(source, frames, {});
}

// The temperatures fallback climbs through; attempt i runs at entry i.
const QList<double> allTemperatures{0.0, 0.2, 0.4, 0.6, 0.8, 1.0};

// The temperatures tried must be exactly the first `count` of the ladder, in order.
void expectTemperatures(const QList<double>& actual, qsizetype count)
{
    ASSERT_EQ(actual.size(), count);
    for (qsizetype i = 0; i < count; ++i)
        EXPECT_NEAR(actual[i], allTemperatures[i], 1e-12);
}

} // namespace

TEST(WhisperDecodingTest, eachFallbackCauseRetriesAtRisingTemperaturesAndKeepsTheLast)
{
    // Eight copies of one short phrase compress well, which pushes the compression ratio above the
    // 2.4 threshold.
    QByteArray phrase;
    for (int i = 0; i < 8; ++i)
        phrase += "the cat sat ";
    std::vector<int> repeated{ts(0)};
    for (int id : spell(phrase))
        repeated.push_back(id);
    // One closing timestamp at 5 s, then the end.
    repeated.insert(repeated.end(), {ts(250), Tok::endOfText});

    const std::vector<int> hi{ts(0), 'h', 'i', Tok::endOfText};
    struct Case {
        const char* what;
        Plan plan;
        qsizetype attempts;
    };
    // Six attempts means every temperature failed; one means the greedy attempt passed. The −0.99
    // and −1.49 cases sit just inside the average and first-token limits.
    const Case cases[] = {
        {"repeated phrase", {repeated, {}}, 6},
        {"average -1.01", {hi, {-1.01, -1.01, -1.01, -1.01}}, 6},
        {"first token -1.51", {hi, {-1.51}}, 6},
        {"average -0.99", {hi, {-0.99, -0.99, -0.99, -0.99}}, 1},
        {"first token -1.49", {hi, {-1.49}}, 1},
        {"plain", {hi, {}}, 1},
    };
    for (const Case& c : cases) {
        const QList<WhisperWindow> windows = run(c.plan);
        ASSERT_EQ(windows.size(), 1) << c.what;
        expectTemperatures(windows[0].temperatures, c.attempts);
        // When every attempt fails, the kept attempt is the one at the last temperature tried.
        EXPECT_NEAR(windows[0].attempt.temperature, allTemperatures[c.attempts - 1], 1e-12) << c.what;
        EXPECT_FALSE(windows[0].segments.isEmpty()) << c.what; // the last attempt is kept
    }

    // What the first, greedy attempt measured.
    const auto greedy = [](const Plan& plan) {
        ScriptedSource source;
        source.plans = [&](qint64) { return plan; };
        source.beginWindow(0);
        WhisperDecoding decoding(tokenizer(), {});
        return decoding.decode(source, 0.0, {});
    };
    const WhisperAttempt repeatedAttempt = greedy(cases[0].plan);
    // The ratio is taken over the trimmed text: its byte count divided by the qCompress output
    // minus the 4-byte length header Qt prepends.
    EXPECT_NEAR(repeatedAttempt.compressionRatio,
                double(phrase.trimmed().size()) / double(qCompress(phrase.trimmed()).size() - 4), 1e-12);
    EXPECT_GT(repeatedAttempt.compressionRatio, 2.4);
    // Four tokens each at −1.01 average to −1.01.
    EXPECT_NEAR(greedy(cases[1].plan).averageLogProbability, -1.01, 1e-6);
    EXPECT_NEAR(greedy(cases[2].plan).firstTokenLogProbability, -1.51, 1e-6);
    EXPECT_NEAR(greedy(cases[3].plan).averageLogProbability, -0.99, 1e-6);
}

// Fallback happens on a ratio above 2.4, an average below −1.0 or a first token below −1.5.
// Silence needs a no-speech probability above 0.6 together with an average below −1.0, and silence
// overrides fallback.
TEST(WhisperDecodingTest, fallbackAndNoSpeechEdges)
{
    WhisperDecoding decoding(tokenizer(), {});
    const auto attempt = [](double ratio, double average, double first, double noSpeech) {
        WhisperAttempt a;
        a.compressionRatio = ratio;
        a.averageLogProbability = average;
        a.firstTokenLogProbability = first;
        a.noSpeechProbability = noSpeech;
        return a;
    };
    struct Case {
        WhisperAttempt attempt;
        bool fallback;
        bool noSpeech;
    };
    // The first case sits exactly on every limit and triggers neither. The two NaN cases show that
    // a NaN ratio never falls back while a NaN average does.
    const Case cases[] = {
        {attempt(2.4, -1.0, -1.5, 0.6), false, false},
        {attempt(2.4000001, -0.5, -0.5, 0), true, false},
        {attempt(1.0, -1.0000001, -0.5, 0), true, false},
        {attempt(1.0, -0.5, -1.5000001, 0), true, false},
        {attempt(1.0, -1.01, -0.5, 0.61), false, true},   // silence never falls back
        {attempt(3.0, -1.01, -2.0, 0.61), false, true},
        {attempt(1.0, -0.9, -0.5, 0.61), false, false},   // speech after all
        {attempt(1.0, -1.01, -0.5, 0.6), true, false},    // 0.6 is not above
        {attempt(1.0, -1.0, -0.5, 0.9), false, false},    // -1.0 is not below
        {attempt(NAN, -0.5, -0.5, 0), false, false},
        {attempt(1.0, NAN, -0.5, 0), true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decoding.needsFallback(c.attempt), c.fallback)
            << c.attempt.compressionRatio << ' ' << c.attempt.averageLogProbability << ' '
            << c.attempt.firstTokenLogProbability << ' ' << c.attempt.noSpeechProbability;
        EXPECT_EQ(decoding.isNoSpeech(c.attempt), c.noSpeech) << c.attempt.noSpeechProbability;
    }

    // A ratio of exactly 2.4 is a real text, and it does not fall back.
    const QByteArray exact = "abababababababababababab";
    EXPECT_DOUBLE_EQ(whisperCompressionRatio(exact), double(exact.size()) / (qCompress(exact).size() - 4));
    // Empty text gives 0 rather than dividing by a zero length.
    EXPECT_EQ(whisperCompressionRatio({}), 0.0);
}

TEST(WhisperDecodingTest, noSpeechWindowsYieldNoSegmentAndNeverFallBack)
{
    const std::vector<int> hi{ts(0), 'h', 'i', Tok::endOfText};
    struct Case {
        double noSpeech;
        double logProbability;
        bool segments;
        qsizetype attempts;
    };
    // 0.61 with −1.01 is silence, so one attempt and no segment. 0.61 with −0.9 is speech and
    // passes. 0.2 with −1.01 is not silent, so the low average climbs all six temperatures.
    const Case cases[] = {
        {0.61, -1.01, false, 1},
        {0.61, -0.9, true, 1},
        {0.2, -1.01, true, 6},
    };
    for (const Case& c : cases) {
        // Four equal log-probabilities make the window's average equal that value.
        const QList<WhisperWindow> windows = run({hi, std::vector<double>(4, c.logProbability), c.noSpeech});
        ASSERT_EQ(windows.size(), 1);
        // Measured at the first position, where `withNoSpeech` placed p.
        EXPECT_NEAR(windows[0].attempt.noSpeechProbability, c.noSpeech, 1e-6);
        EXPECT_EQ(windows[0].noSpeech, !c.segments) << c.noSpeech << ' ' << c.logProbability;
        EXPECT_EQ(!windows[0].segments.isEmpty(), c.segments) << c.noSpeech << ' ' << c.logProbability;
        EXPECT_EQ(windows[0].temperatures.size(), c.attempts);
    }
}

TEST(WhisperDecodingTest, timestampRulesAndSuppressedTokens)
{
    WhisperDecoding decoding(tokenizer(), {});
    struct Case {
        const char* what;
        std::vector<int> sampled;
        std::vector<std::pair<int, float>> logits;
        int chosen;
    };
    // Every control token outscores 1001 at 9, but all of them are suppressed, so 1001 wins.
    const std::vector<std::pair<int, float>> controls{
        {Tok::startOfTranscript, 9}, {Tok::translate, 9}, {Tok::transcribe, 9},   {Tok::startOfLanguageModel, 9},
        {Tok::previous, 9},          {Tok::noSpeech, 9},  {Tok::noTimestamps, 9}, {1001, 0}};
    std::vector<std::pair<int, float>> forced{{1001, 0}}, notForced{{1001, 0}};
    for (int i = 0; i < 10; ++i)
        forced.push_back({ts(10 + i), -1.0f}); // 10 e⁻¹ > 1
    for (int i = 0; i < 2; ++i)
        notForced.push_back({ts(10 + i), -1.0f}); // 2 e⁻¹ < 1
    // In order, the cases cover: the first token must be a timestamp; after it text is allowed; a
    // later timestamp may not fall below or equal the last one, so no empty segment; after a
    // single closing timestamp only a timestamp or the end may follow; after a pair, text returns.
    const Case cases[] = {
        {"the first token is a timestamp", {}, {{1000, 9}, {Tok::endOfText, 8}, {ts(3), 0}}, ts(3)},
        {"after the first timestamp, text", {ts(3)}, {{ts(10), 9}, {1000, 0}}, 1000},
        {"never decreasing, never empty", {ts(3), 1000}, {{ts(2), 9}, {ts(3), 8}, {ts(8), 0}}, ts(8)},
        {"after a closing timestamp no text", {ts(3), 1000, ts(8)}, {{1000, 9}, {ts(7), 8}, {ts(8), 0}}, ts(8)},
        {"or the end", {ts(3), 1000, ts(8)}, {{1000, 9}, {Tok::endOfText, 0}}, Tok::endOfText},
        {"after a pair, text", {ts(3), 1000, ts(8), ts(8)}, {{ts(9), 9}, {1001, 0}}, 1001},
        {"timestamps forced", {ts(3), 1000}, forced, ts(10)},
        {"timestamps not forced", {ts(3), 1000}, notForced, 1001},
        {"control tokens never", {ts(3), 1000}, controls, 1001},
        {"language tokens never, even after a pair", {ts(3), 1000, ts(8), ts(8)},
         {{Tok::startOfTranscript + 1, 9}, {50300, 9}, {Tok::translate - 1, 9}, {1001, 0}}, 1001},
        {"nothing else suppressed", {ts(3), 1000}, {{Tok::endOfText - 1, 9}, {Tok::endOfText, 8}, {1001, 0}},
         Tok::endOfText - 1},
        {"blank allowed", {ts(3)}, {{' ', 9}, {1001, 0}}, ' '},
        {"non-finite logits lowest", {ts(3), 1000}, {{2000, NAN}, {2001, INFINITY}, {1001, -50}}, 1001},
    };
    for (const Case& c : cases) {
        // Entries not listed stay at `none`, so only the listed ones compete for the maximum.
        Logits logits(size_t(Tok::vocabularySize), none);
        for (auto [id, value] : c.logits)
            logits[size_t(id)] = value;
        decoding.filter(logits, c.sampled);
        // The chosen token is the highest logit left after filtering.
        EXPECT_EQ(int(std::max_element(logits.begin(), logits.end()) - logits.begin()), c.chosen) << c.what;
    }
}

TEST(WhisperDecodingTest, sampleLengthEndsAWindow)
{
    DecodingOptions options;
    // Raised so the endless repetition of one token does not trigger fallback and the sample
    // length alone ends the attempt.
    options.compressionRatioThreshold = 1e9; // the text is one token over and over
    ScriptedSource source;
    source.plans = [](qint64) { return Plan{{ts(0), 1000}}; };
    WhisperDecoding decoding(tokenizer(), options);
    const QList<WhisperWindow> windows = decoding.transcribe(source, 3000, {});
    ASSERT_EQ(windows.size(), 1);
    // The cap is 224 sampled tokens and exactly 224 model calls, so no extra token is requested
    // past the cap.
    EXPECT_EQ(windows[0].attempt.tokens.size(), 224);
    EXPECT_EQ(source.calls, 224);
    ASSERT_EQ(windows[0].segments.size(), 1);
    // Without a closing timestamp, the single segment runs to the end of the 30 s window.
    EXPECT_EQ(windows[0].segments[0].end, 30.0);
    EXPECT_NEAR(windows[0].attempt.averageLogProbability, 0.0, 1e-12);

    // Logits that are all NaN or infinite: nothing can be sampled, each attempt
    // ends at once as improbable as can be, and the window ends.
    class Broken : public WhisperLogitSource {
    public:
        void beginWindow(qint64) override {}
        void logits(std::span<const int>, std::span<float> out) override
        {
            // Alternating NaN and +∞ leaves no finite logit anywhere in the vocabulary.
            for (size_t i = 0; i < out.size(); ++i)
                out[i] = i % 2 ? NAN : INFINITY;
        }
    } broken;
    // 6000 frames are two windows. Without any timestamp the first window consumes its full 3000
    // frames, so the second starts at 3000.
    const QList<WhisperWindow> brokenWindows = WhisperDecoding(tokenizer(), {}).transcribe(broken, 6000, {});
    ASSERT_EQ(brokenWindows.size(), 2);
    EXPECT_EQ(brokenWindows[0].temperatures.size(), 6);
    EXPECT_TRUE(brokenWindows[0].attempt.tokens.isEmpty());
    EXPECT_TRUE(brokenWindows[0].segments.isEmpty());
    EXPECT_EQ(brokenWindows[1].seek, 3000);
}

TEST(WhisperDecodingTest, segmentsSeekAndWindowClip)
{
    const int a = 'a', b = 'b';
    using Spans = std::vector<std::pair<double, double>>;
    struct Case {
        const char* what;
        std::vector<int> tokens;
        qint64 frames;
        Spans segments;
        qint64 nextSeek; // -1: no next window
    };
    // A closing pair moves the next seek to the last timestamp (ts(500) = 10 s = 1000 frames). A
    // single closing timestamp or none consumes the whole window. A segment starting at 29.0 s or
    // later is left out and the next window starts there, unless this is the input's last window.
    const Case cases[] = {
        {"ends on a pair", {ts(0), a, ts(250), ts(250), b, ts(500), ts(500)}, 6000, {{0, 5}, {5, 10}}, 1000},
        {"ends on one timestamp", {ts(0), a, ts(250), ts(250), b, ts(500)}, 6000, {{0, 5}, {5, 10}}, 3000},
        {"no pair", {ts(0), a, b, ts(400)}, 6000, {{0, 8}}, 3000},
        {"no pair, no time", {ts(0), a, b}, 6000, {{0, 30}}, 3000},
        {"starts at 29.2 s", {ts(0), a, ts(1460), ts(1460), b, ts(1490)}, 6000, {{0, 29.2}}, 2920},
        {"starts at 29.0 s", {ts(0), a, ts(1450), ts(1450), b, ts(1490)}, 6000, {{0, 29.0}}, 2900},
        {"starts at 28.98 s", {ts(0), a, ts(1449), ts(1449), b, ts(1490)}, 6000, {{0, 28.98}, {28.98, 29.8}}, 3000},
        {"the input's last window", {ts(0), a, ts(1460), ts(1460), b, ts(1490)}, 3000, {{0, 29.2}, {29.2, 29.8}}, -1},
        {"a short last window", {ts(0), a, ts(975), ts(975), b, ts(990)}, 2000, {{0, 19.5}, {19.5, 19.8}}, -1},
    };
    for (const Case& c : cases) {
        ScriptedSource source;
        std::vector<int> plan = c.tokens;
        plan.push_back(Tok::endOfText);
        // The plan is captured by value; `c` is still reached by reference. Every later window
        // gets a two-second segment.
        source.plans = [&, plan](qint64 seek) {
            // Later windows: one segment from their start.
            return seek == 0 ? Plan{plan} : Plan{{ts(0), b, ts(100), Tok::endOfText}};
        };
        WhisperDecoding decoding(tokenizer(), {});
        const QList<WhisperWindow> windows = decoding.transcribe(source, c.frames, {});
        ASSERT_FALSE(windows.isEmpty());
        Spans spans;
        for (const WhisperSegment& s : windows[0].segments)
            spans.push_back({s.start, s.end});
        ASSERT_EQ(spans.size(), c.segments.size()) << c.what;
        for (size_t i = 0; i < spans.size(); ++i) {
            EXPECT_NEAR(spans[i].first, c.segments[i].first, 1e-9) << c.what;
            EXPECT_NEAR(spans[i].second, c.segments[i].second, 1e-9) << c.what;
        }
        if (c.nextSeek < 0) {
            EXPECT_EQ(windows.size(), 1) << c.what;
            continue;
        }
        ASSERT_GE(windows.size(), 2) << c.what;
        EXPECT_EQ(windows[1].seek, c.nextSeek) << c.what;
        // The next window's times are seconds of the input.
        EXPECT_NEAR(windows[1].segments[0].start, c.nextSeek / 100.0, 1e-9) << c.what;
        EXPECT_NEAR(windows[1].segments[0].end, c.nextSeek / 100.0 + 2.0, 1e-9) << c.what;
    }

    // Segments carry their tokens and probabilities.
    const QList<WhisperWindow> windows = run({{ts(0), a, ts(50), ts(50), b, ts(80), Tok::endOfText}, {0, -0.5}});
    ASSERT_EQ(windows[0].segments.size(), 2);
    const QList<WhisperToken> first = windows[0].segments[0].tokens;
    ASSERT_EQ(first.size(), 3);
    EXPECT_EQ(first[0].id, ts(0));
    EXPECT_EQ(first[1].id, a);
    EXPECT_NEAR(first[1].probability, std::exp(-0.5), 1e-6);
    EXPECT_EQ(windows[0].segments[1].tokens.size(), 3);
}

TEST(WhisperDecodingTest, aSampledFallbackDecodesItsCandidatesTogetherAndKeepsTheFirstThatPasses)
{
    // After the first timestamp: 'a' (greedy) or 'b'. After 'a' only 'a'
    // again, a repetition that fails the compression ratio; after 'b' the
    // end, a text that passes.
    class Branches : public WhisperLogitSource {
    public:
        // Each batch call's sequences, recorded in order for the checks below.
        std::vector<std::vector<std::vector<int>>> batches;
        void beginWindow(qint64) override {}
        void logits(std::span<const int> tokens, std::span<float> out) override
        {
            // Greedy takes 'a' and then repeats it up to the 40-token sample length, failing the
            // compression ratio. 'b' ends at once and passes.
            std::fill(out.begin(), out.end(), none);
            if (tokens.size() == 1)
                out[size_t(ts(0))] = 0;
            else if (tokens.size() == 2) {
                out['a'] = 0;
                out['b'] = -0.3f;
            } else
                out[tokens[2] == 'a' ? 'a' : Tok::endOfText] = 0;
        }
        void batchLogits(std::span<const std::span<const int>> sequences, std::span<const std::span<float>> out) override
        {
            auto& batch = batches.emplace_back();
            for (std::span<const int> sequence : sequences)
                batch.emplace_back(sequence.begin(), sequence.end());
            // Recording only; the logits themselves come from the base implementation.
            WhisperLogitSource::batchLogits(sequences, out);
        }
    };
    DecodingOptions options;
    options.sampleLength = 40;
    std::set<int> keptSeen;
    for (quint64 seed = 0; seed < 24; ++seed) {
        SCOPED_TRACE(seed);
        Branches source;
        WhisperDecoding decoding(tokenizer(), options, seed);
        source.beginWindow(0);
        QList<double> temperatures;
        // The temperatures tried are returned through the pointer alongside the kept attempt.
        const WhisperAttempt kept = decoding.decodeWithFallback(source, {}, &temperatures);
        // All five candidates in one batch from the first step on.
        ASSERT_GE(source.batches.size(), 3u);
        EXPECT_EQ(source.batches[0].size(), 5u);
        // At the third step every candidate shows its branch, in order.
        const auto& third = source.batches[2];
        ASSERT_EQ(third.size(), 5u);
        // Lowest index whose branch is 'b'. It stays at 4 when none is, and then every temperature
        // is tried.
        int first = 4;
        for (int i = 4; i >= 0; --i) {
            if (third[size_t(i)][2] == 'b')
                first = i;
        }
        keptSeen.insert(first);
        // Candidate i runs at ladder entry i+1, so keeping candidate `first` means the greedy
        // attempt plus first+1 candidates were tried.
        expectTemperatures(temperatures, first + 2);
        EXPECT_NEAR(kept.temperature, allTemperatures[first + 1], 1e-12);
        EXPECT_EQ(kept.tokens.value(1).id, third[size_t(first)][2]);
        // Candidates after the kept one are no longer decoded: the later
        // steps carry only the ones before it, still failing their way on.
        for (size_t b = 3; b < source.batches.size(); ++b)
            EXPECT_EQ(source.batches[b].size(), size_t(first == 4 && third[4][2] == 'a' ? 5 : first)) << b;
    }
    // The seeds cover the first candidate passing, a later one, and none.
    EXPECT_TRUE(keptSeen.count(0));
    // More than two distinct outcomes across the 24 seeds, one of them the first candidate
    // passing.
    EXPECT_GT(keptSeen.size(), 2u);

    // Passing candidates that finish at different steps: after 'b' a longer
    // text that passes, after 'c' the end at once (a short text that passes
    // too). The first passing candidate in temperature order is kept, even
    // when a later one has finished before it.
    class Lengths : public WhisperLogitSource {
    public:
        std::vector<std::vector<std::vector<int>>> batches;
        void beginWindow(qint64) override {}
        void logits(std::span<const int> tokens, std::span<float> out) override
        {
            static const QByteArray longer("defgh");
            std::fill(out.begin(), out.end(), none);
            if (tokens.size() == 1) {
                out[size_t(ts(0))] = 0;
            } else if (tokens.size() == 2) {
                out['a'] = 0;
                out['b'] = -0.3f;
                out['c'] = -0.6f;
            } else if (tokens[2] == 'a') {
                out['a'] = 0;
            } else if (tokens[2] == 'b' && tokens.size() - 3 < size_t(longer.size())) {
                // After 'b' the text spells "defgh" one character per step, then ends.
                out[size_t(quint8(longer[qsizetype(tokens.size() - 3)]))] = 0;
            } else {
                out[Tok::endOfText] = 0;
            }
        }
        void batchLogits(std::span<const std::span<const int>> sequences, std::span<const std::span<float>> out) override
        {
            auto& batch = batches.emplace_back();
            for (std::span<const int> sequence : sequences)
                batch.emplace_back(sequence.begin(), sequence.end());
            WhisperLogitSource::batchLogits(sequences, out);
        }
    };
    int overtaken = 0;
    for (quint64 seed = 0; seed < 24; ++seed) {
        SCOPED_TRACE(seed);
        Lengths source;
        WhisperDecoding decoding(tokenizer(), options, seed);
        source.beginWindow(0);
        QList<double> temperatures;
        const WhisperAttempt kept = decoding.decodeWithFallback(source, {}, &temperatures);
        ASSERT_GE(source.batches.size(), 3u);
        const auto& third = source.batches[2];
        ASSERT_EQ(third.size(), 5u);
        int first = 4;
        for (int i = 4; i >= 0; --i) {
            // Both 'b' and 'c' pass, so the first candidate not on 'a' is the one kept.
            if (third[size_t(i)][2] != 'a')
                first = i;
        }
        expectTemperatures(temperatures, first + 2);
        EXPECT_NEAR(kept.temperature, allTemperatures[first + 1], 1e-12);
        EXPECT_EQ(kept.tokens.value(1).id, third[size_t(first)][2]);
        if (third[size_t(first)][2] == 'b') {
            // Seven tokens: ts(0), 'b' and the five of "defgh"; the end token is not counted.
            EXPECT_EQ(kept.tokens.size(), 7);
            for (int i = first + 1; i < 5; ++i)
                overtaken += third[size_t(i)][2] == 'c';
        }
    }
    // Some seed has a later candidate finish first with a passing text.
    EXPECT_GT(overtaken, 0);
}

TEST(WhisperDecodingTest, topKSamplingStaysWithTheFiveBestAndRepeatsWithTheSeed)
{
    // Eight timestamps to choose the first token from, then the end.
    class Source : public WhisperLogitSource {
    public:
        void beginWindow(qint64) override {}
        void logits(std::span<const int> tokens, std::span<float> out) override
        {
            std::fill(out.begin(), out.end(), none);
            if (tokens.size() == 1) {
                // Logits 0, −0.1, … −0.7 over ts(0)…ts(7): the five best are ts(0) to ts(4).
                for (int i = 0; i < 8; ++i)
                    out[size_t(ts(i))] = -0.1f * i;
            } else {
                out[Tok::endOfText] = 0;
            }
        }
    };
    const auto draws = [](quint64 seed) {
        Source source;
        WhisperDecoding decoding(tokenizer(), {}, seed);
        std::vector<int> firsts;
        for (int i = 0; i < 300; ++i)
            firsts.push_back(decoding.decode(source, 1.0, {}).tokens.front().id);
        return firsts;
    };
    const std::vector<int> first = draws(11);
    // In 300 draws at temperature 1, only the five best ever come up.
    EXPECT_EQ(std::set<int>(first.begin(), first.end()), (std::set<int>{ts(0), ts(1), ts(2), ts(3), ts(4)}));
    // The same seed repeats the same draws, and another seed does not.
    EXPECT_EQ(draws(11), first);
    EXPECT_NE(draws(12), first);

    Source source;
    WhisperDecoding greedy(tokenizer(), {});
    // Temperature 0 always takes the highest logit, ts(0).
    EXPECT_EQ(greedy.decode(source, 0.0, {}).tokens.front().id, ts(0));
}

TEST(WhisperDecodingTest, theStopCheckEndsDecodingBeforeTheNextToken)
{
    ScriptedSource source;
    source.plans = [](qint64) { return Plan{{ts(0), 1000}}; };
    WhisperDecoding decoding(tokenizer(), {});
    int polls = 0;
    // Polls 1–4 return false and the fifth throws. That is one poll for the window and three for
    // tokens.
    EXPECT_THROW(decoding.transcribe(source, 3000, [&] { return ++polls > 4; }), CancellationError);
    // One poll before the window, then one before each token: three tokens asked.
    EXPECT_EQ(source.calls, 3);

    // Between windows.
    ScriptedSource windows;
    // Each window asks four tokens: ts(0), 'a', ts(50), end.
    windows.plans = [](qint64) { return Plan{{ts(0), 'a', ts(50), Tok::endOfText}}; };
    bool stop = false;
    // The assignment latches `stop` once the first window has asked its four tokens, so every
    // later poll also returns true.
    EXPECT_THROW(decoding.transcribe(windows, 9000, [&] { return stop || (stop = windows.seeks.size() == 1 &&
                                                                                  windows.calls == 4); }),
                 CancellationError);
    // Cancelled before the second window begins.
    EXPECT_EQ(windows.seeks.size(), 1u);
}

TEST(WhisperDecodingTest, decodesWindowsOfAGeneratedModel)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("model.bin");
    kavro::testing::writeWhisperTestModel(path, {});
    const WhisperModel model = WhisperModel::load(path);
    const WhisperMel mel(model.filters());
    const WhisperTokenizer tokens(model.vocabulary());

    // 40 s at 16 kHz. The sine is switched on and off every 8000 samples, giving alternating quiet
    // and tone.
    std::vector<float> samples(16000 * 40);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(float(i) * 0.05f) * float((i / 8000) % 2);
    WhisperMemorySamples input(samples);
    // One maximum over the whole input, handed to every source built from it.
    const float maximum = mel.maximum(input);
    const qint64 frames = qint64(samples.size()) / WhisperMel::hopLength;

    // Random weights fall back in every window: fewer tokens keep it quick.
    DecodingOptions options;
    options.sampleLength = 40;
    int observed = 0;
    const auto transcribe = [&] {
        WhisperModelLogits source(model, mel, input, maximum);
        source.setCrossAttentionObserver([&](int, int, std::span<const float> weights) {
            observed += weights.size() == size_t(2 * 1500);
        });
        WhisperDecoding decoding(tokens, options);
        return decoding.transcribe(source, frames, {});
    };
    const QList<WhisperWindow> first = transcribe();
    ASSERT_FALSE(first.isEmpty());
    EXPECT_EQ(first[0].seek, 0);
    qint64 previous = -1;
    for (const WhisperWindow& window : first) {
        EXPECT_GT(window.seek, previous);
        previous = window.seek;
        EXPECT_GE(window.temperatures.size(), 1);
        // Bounded by the 40-token sample length set above.
        EXPECT_LE(window.attempt.tokens.size(), 40);
        for (const WhisperSegment& segment : window.segments) {
            EXPECT_GE(segment.start, window.seek / 100.0);
            EXPECT_LE(segment.start, segment.end);
            for (const WhisperToken& token : segment.tokens)
                EXPECT_TRUE(token.probability > 0 && token.probability <= 1);
        }
    }
    EXPECT_GT(observed, 0); // each window's decoder hands out its cross-attention

    // Candidates decoded together keep their own lanes, also when one before
    // them has left the list: nothing is fed twice, and each gets the logits
    // it gets alone.
    {
        // Two sources over the same input: one fed in batches, one fed each sequence on its own,
        // so their logits can be compared.
        WhisperModelLogits together(model, mel, input, maximum), alone(model, mel, input, maximum);
        together.beginWindow(0);
        alone.beginWindow(0);
        std::vector<std::vector<int>> sequences(3, std::vector<int>{Tok::startOfTranscript});
        const auto step = [&](std::vector<std::vector<int>>& running) {
            std::vector<std::span<const int>> spans(running.begin(), running.end());
            std::vector<std::vector<float>> logits(running.size(), std::vector<float>(size_t(Tok::vocabularySize)));
            together.batchLogits(spans, std::vector<std::span<float>>(logits.begin(), logits.end()));
            for (size_t i = 0; i < running.size(); ++i) {
                std::vector<float> own(size_t(Tok::vocabularySize));
                alone.logits(running[i], own);
                // Every 97th vocabulary entry is compared, with a tolerance relative to the
                // value's size.
                for (size_t v = 0; v < own.size(); v += 97)
                    ASSERT_NEAR(logits[i][v], own[v], 1e-4f * (1 + std::abs(own[v]))) << i << ' ' << v;
            }
        };
        step(sequences);
        for (size_t i = 0; i < 3; ++i)
            sequences[i].push_back(ts(int(i)));
        step(sequences);
        // Dropping the first candidate shifts the others down a lane, which must not mix up their
        // cached state.
        sequences.erase(sequences.begin());
        for (auto& sequence : sequences)
            sequence.push_back(1000);
        step(sequences);
        // Three prompts, three timestamps, then two text tokens: each token fed once.
        EXPECT_EQ(together.fedTokens(), 3 + 3 + 2);
    }
    // Seeded per run: a second run repeats the first.
    const QList<WhisperWindow> second = transcribe();
    ASSERT_EQ(second.size(), first.size());
    for (qsizetype i = 0; i < first.size(); ++i) {
        EXPECT_EQ(second[i].seek, first[i].seek);
        EXPECT_EQ(second[i].attempt.tokens, first[i].attempt.tokens);
    }

    // A model whose audio context is not 30 s of features cannot decode windows.
    kavro::testing::WhisperTestModelSpec shortContext;
    // 64 does not match the features of a 30 s window, so building logits from this model must
    // throw.
    shortContext.audioContext = 64;
    const QString shortPath = dir.filePath("short.bin");
    kavro::testing::writeWhisperTestModel(shortPath, shortContext);
    const WhisperModel shortModel = WhisperModel::load(shortPath);
    EXPECT_THROW(WhisperModelLogits(shortModel, mel, input, maximum), WhisperModelError);
}
