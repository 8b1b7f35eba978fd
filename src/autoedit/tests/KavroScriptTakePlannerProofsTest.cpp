/*
 * Tests the planner's proof step: which wording checks earn a local recheck, where each check's
 * audio window falls, how an alternate transcript settles a semantic question, and how "have got"
 * is folded. Every test is table-driven and names each case with SCOPED_TRACE. passages() and
 * spread() build the prepared script and transcript words the cases need. The planner's outputs
 * are compared with lists picked from its own full output or written out by hand.
 */
#include "autoedit/tests/TakePlannerTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavro::KavroScriptTakePlanner {

// Found by gtest through argument lookup in this namespace, so a failed comparison prints a check
// as its id, source span and window instead of raw bytes.
inline void PrintTo(const WordingCheck& check, std::ostream* out)
{
    *out << check.id.toStdString() << ' ' << check.sourceStart << '-' << check.sourceEnd << " window " << check.start
         << '-' << check.end;
}

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct Passage {
    std::optional<double> score;
    // The length its audio window would have.
    double window;
    // Whether the chain reads it.
    bool chosen = true;
};

// One unit "Red green blue." per passage, read once at a time that gives its
// window the asked length, with a chain reading and a question reading of
// the same words; the questions' scores.
std::pair<Prepared, Scores> passages(const QList<Passage>& list)
{
    QList<PhoneAutoEditWord> words;
    double start = 10;
    for (const Passage& passage : list) {
        // The spoken span runs window − 2.4 s. With window 3 and start 10, the words cover 10 to
        // 10.6, "blue" sits at 10.5–10.6, and the next passage starts at 11.6, one second of
        // silence later.
        const double end = start + passage.window - 2.4;
        words += wordsFrom({ { "red", start, start + 0.1 }, { "green", start + 0.2, start + 0.3 },
                             { "blue", end - 0.1, end } });
        start = end + 1;
    }
    // After the loop, start is one second past the last word, so the recording ends 11 s after the
    // last passage and does not cut its window short.
    Prepared prepared = preparedFrom(QStringLiteral("Red green blue. ").repeated(list.size()).toUtf8().constData(),
                                     words, start + 10);
    Scores scores;
    for (qsizetype i = 0; i < list.size(); ++i) {
        // Each "Red green blue" unit has three tokens, so unit i owns tokens 3i to 3i + 3 and the
        // transcript words with the same indexes.
        const IndexRange range { 3 * i, 3 * i + 3 };
        const Candidate read = reading(range, { 3 * i, 3 * i + 1, 3 * i + 2 }, range, 1, true);
        // An unchosen passage still gets a question below, so wordingChecks sees it, but no
        // candidate reading carries it.
        if (list.at(i).chosen)
            prepared.candidates.append(read);
        const QString id = question(prepared, i, read);
        // A NaN score is stored, since the optional is set; only nullopt leaves the id without a
        // score.
        if (list.at(i).score)
            scores.insert(id, *list.at(i).score);
    }
    return { prepared, scores };
}

TEST(KavroScriptTakePlannerProofs, RecheckWindows)
{
    struct Case {
        const char* name;
        QList<Passage> passages;
        QList<qsizetype> rechecked;
    };
    // The cases pin these rules. A score in [0, 0.4) earns a recheck: 0.39 and 0 do, while 0.4,
    // −0.01, NaN, no score and an unchosen passage do not. There are at most 12 checks. Each
    // window is at most 20 s, so 25 and 20.5 drop. Windows taken in order fill at most 120 s: 5·19
    // + 15 = 110, adding 11 would make 121 so passage 6 is skipped, and adding 9 makes 119.
    const Case cases[] = {
        { "low scores only",
          { { 0.39, 3 }, { 0.4, 3 }, { std::nullopt, 3 }, { nan, 3 }, { -0.01, 3 }, { 0, 3 }, { 0.2, 3, false } },
          { 0, 5 } },
        { "at most 12", QList<Passage>(13, { 0.1, 3 }), { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 } },
        { "at most 20 s each", { { 0.1, 25 }, { 0.1, 20.5 }, { 0.1, 19.9 }, { 0.1, 3 } }, { 2, 3 } },
        { "at most 120 s together",
          { { 0.1, 19 }, { 0.1, 19 }, { 0.1, 19 }, { 0.1, 19 }, { 0.1, 19 }, { 0.1, 15 }, { 0.1, 11 }, { 0.1, 9 } },
          { 0, 1, 2, 3, 4, 5, 7 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [prepared, scores] = passages(c.passages);
        const QList<WordingCheck> all = wordingChecks(prepared);
        // The test expects one check per question, unchosen passages included, so expected lists
        // can be picked from it by index.
        ASSERT_EQ(all.size(), c.passages.size());
        QList<WordingCheck> expected;
        for (const qsizetype i : c.rechecked)
            expected.append(all.at(i));
        EXPECT_EQ(localRecheckChecks(prepared, scores), expected);
    }
}

TEST(KavroScriptTakePlannerProofs, WindowsStayInsideTheRecording)
{
    // Two units in a 9 s recording. Red starts 0.1 s in and yellow ends 0.5 s before the end, so
    // the expected windows, 0–3 and 4.6–9, are clipped to the recording's edges.
    Prepared prepared = preparedFrom("Red green blue. Cyan magenta yellow.",
                                     wordsFrom({ { "red", 0.1, 0.3 }, { "green", 0.4, 0.6 }, { "blue", 0.7, 1 },
                                                 { "cyan", 5, 5.5 }, { "magenta", 6, 6.5 }, { "yellow", 7, 8.5 } }),
                                     9);
    question(prepared, 0, reading({ 0, 3 }, { 0, 1, 2 }, { 0, 3 }, 1, true));
    question(prepared, 1, reading({ 3, 6 }, { 3, 4, 5 }, { 3, 6 }, 1, true));
    EXPECT_EQ(wordingChecks(prepared),
              (QList<WordingCheck> { { "u0-w0-3", "Red green blue", "red green blue", 0.1, 1, 0, 3 },
                                     { "u3-w3-6", "Cyan magenta yellow", "cyan magenta yellow", 5, 8.5, 4.6, 9 } }));
}

// Alternate words spread evenly over `from` ... `to` (each 0.5 s long).
QList<PhoneAutoEditWord> spread(const QStringList& texts, double from, double to, double confidence = 0.8)
{
    QList<PhoneAutoEditWord> words;
    // The step makes the last word end exactly at `to`. Seven words over 10 to 16.5 give (16.5 −
    // 0.5 − 10) / 6 = 1 s, so they start at 10, 11 … 16. A single word gets step 0 and starts at
    // `from`.
    const double step = texts.size() > 1 ? (to - 0.5 - from) / double(texts.size() - 1) : 0;
    for (qsizetype k = 0; k < texts.size(); ++k)
        words.append(PhoneAutoEditWord { texts.at(k), from + double(k) * step, from + double(k) * step + 0.5,
                                         confidence });
    return words;
}

TEST(KavroScriptTakePlannerProofs, AlternateProofs)
{
    // The first reading is said at 10 ... 16.5 s (one word a second); the
    // alternate words are spread over the same span, moved by `offset`.
    const char* coffee = "Every morning we get a coffee downtown.";
    const char* saidCoffee = "every morning we grab a tea downtown";
    const char* two = "Every morning we get two coffees downtown.";
    const char* never = "Every morning we never buy a coffee.";
    struct Case {
        const char* name;
        const char* script;
        const char* said;
        const char* heard; // nullptr: no entry
        WordingResolution resolution;
        double offset = 0;
        qsizetype zeroConfidenceAt = -1;
        qsizetype noConfidenceAt = -1;
        qsizetype fillerBefore = 0;
        bool pastTheEnd = false;
    };
    using enum WordingResolution;
    // A shift of 0.19 s either way still matches; 0.21 s does not. A zero-confidence word, a word
    // without confidence or one past the 60 s recording leaves the question unavailable. Seven
    // passage words after 493 fillers (500 words) pass; after 494 they do not. The first reading's
    // words, another number or a lost negation are a mismatch, but a zero-confidence word makes
    // even that unavailable.
    const Case cases[] = {
        { "the script's words", coffee, saidCoffee, "every morning we get a coffee downtown", equivalent },
        { "got for get", coffee, saidCoffee, "every morning we got a coffee downtown", equivalent },
        { "have got a for get a", coffee, saidCoffee, "every morning we have got a coffee downtown", equivalent },
        { "0.19 s late", coffee, saidCoffee, "every morning we get a coffee downtown", equivalent, 0.19 },
        { "0.19 s early", coffee, saidCoffee, "every morning we get a coffee downtown", equivalent, -0.19 },
        { "0.21 s late", coffee, saidCoffee, "every morning we get a coffee downtown", unavailable, 0.21 },
        { "0.3 s late", coffee, saidCoffee, "every morning we get a coffee downtown", unavailable, 0.3 },
        { "0.3 s early", coffee, saidCoffee, "every morning we get a coffee downtown", unavailable, -0.3 },
        { "an estimated word", coffee, saidCoffee, "every morning we get a coffee downtown", unavailable, 0, 3 },
        { "500 words", coffee, saidCoffee, "every morning we get a coffee downtown", equivalent, 0, -1, -1, 493 },
        { "501 words", coffee, saidCoffee, "every morning we get a coffee downtown", unavailable, 0, -1, -1, 494 },
        { "a word without confidence", coffee, saidCoffee, "every morning we get a coffee downtown", unavailable, 0,
          -1, 0 },
        { "a word past the end", coffee, saidCoffee, "every morning we get a coffee downtown", unavailable, 0, -1, -1,
          0, true },
        { "the first reading's words again", coffee, saidCoffee, saidCoffee, mismatch },
        { "... with an estimated word", coffee, saidCoffee, saidCoffee, unavailable, 0, 6 },
        { "another number", two, "every morning we grab two teas downtown", "every morning we get three coffees downtown",
          mismatch },
        { "no negation", never, "every morning we never grab the coffee", "every morning we always buy a coffee",
          mismatch },
        { "something else", coffee, saidCoffee, "hello there general", unavailable },
        { "nothing heard", coffee, saidCoffee, "", unavailable },
        { "not rechecked", coffee, saidCoffee, nullptr, unavailable },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<PhoneAutoEditWord> said = wordsOf(list(c.said));
        for (PhoneAutoEditWord& word : said) {
            word.start += 10;
            word.end += 10;
            word.confidence = 0.9;
        }
        // The said words get 0.9 confidence and are moved to start at 10 s, the span spread() uses
        // for the alternate.
        const Prepared prepared = prepare(said, QString::fromUtf8(c.script), {}, 60);
        // Every case must yield exactly one semantic question, whose id keys the alternate; on
        // failure the candidates are printed.
        ASSERT_EQ(prepared.semanticQuestions.size(), 1) << ::testing::PrintToString(prepared.candidates);
        const QString id = prepared.semanticQuestions.first().id;

        Alternates alternates;
        QList<PhoneAutoEditWord> heard;
        if (c.heard) {
            // Fillers are 0.01 s long and 0.019 s apart. The last of 494 starts at 9.367 s, so all
            // of them lie before the passage at 10 s and only raise the word count.
            for (qsizetype k = 0; k < c.fillerBefore; ++k)
                heard.append(PhoneAutoEditWord { QStringLiteral("um"), 0.019 * double(k), 0.019 * double(k) + 0.01, 0.5 });
            const QList<PhoneAutoEditWord> passage = spread(list(c.heard), 10 + c.offset, 16.5 + c.offset);
            heard += passage;
            if (c.zeroConfidenceAt >= 0)
                heard[c.fillerBefore + c.zeroConfidenceAt].confidence = 0.0;
            if (c.noConfidenceAt >= 0)
                heard[c.fillerBefore + c.noConfidenceAt].confidence = std::nullopt;
            if (c.pastTheEnd)
                heard.append(PhoneAutoEditWord { QStringLiteral("um"), 59, 60.5, 0.5 });
            // With "" the passage is empty but an entry is still inserted, unlike nullptr, which
            // inserts nothing.
            alternates.insert(id, heard);
        }
        const AlternateProofs proofs = alternateProofs(prepared, alternates);
        // The proof map holds the question's id even when no alternate was given.
        ASSERT_EQ(proofs.keys(), QList<QString> { id });
        const AlternateProof& proof = proofs.value(id);
        EXPECT_EQ(proof.resolution, c.resolution);
        if (c.resolution == equivalent) {
            // "got" and "have got" match no script token; the fold only lets
            // them pass.
            const bool exact = QByteArray(c.heard).contains("get a");
            EXPECT_EQ(proof.hits, (exact ? QList<qint64> { 0, 1, 2, 3, 4, 5, 6 } : QList<qint64> { 0, 1, 2, 4, 5, 6 }));
            EXPECT_EQ(proof.words, heard.mid(c.fillerBefore, list(c.heard).size()));
        } else {
            EXPECT_TRUE(proof.hits.isEmpty());
            EXPECT_TRUE(proof.words.isEmpty());
        }
    }
}

TEST(KavroScriptTakePlannerProofs, FoldHaveGot)
{
    // "have got" becomes "get" only when "a", "an" or "the" follows. Before other tokens, or at
    // the end, only "got" turns into "get" and "have" stays. A list without "got" is unchanged.
    const struct {
        const char* tokens;
        const char* folded;
    } cases[] = {
        { "we have got a car", "we get a car" },
        { "have got an idea", "get an idea" },
        { "have got the keys", "get the keys" },
        { "we have got #2 cars", "we have get #2 cars" },
        { "we have got", "we have get" },
        { "have have got a", "have get a" },
        { "got it", "get it" },
        { "we have a car", "we have a car" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tokens);
        EXPECT_EQ(foldHaveGot(list(c.tokens)), list(c.folded));
    }
}

} // namespace
} // namespace kavro::KavroScriptTakePlanner
