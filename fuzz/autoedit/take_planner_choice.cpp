// Drives a script and a spoken take, both built from the fuzzer's bytes out of
// a small vocabulary (plain words, numbers, negations, fillers), through
// preparation and the take planner's choice, the restart mend included. The
// take reads the script with a presenter's slips: filler, a word said again, a
// restart a few words back, a skipped or wrong word, a sentence begun again,
// another sentence read out of turn or said in the middle of one. Preparation
// must accept every take (all stay inside the editing limits); the chain, and
// the chosen readings after the wording questions, must be in order: each
// reading inside the script and the words with ascending hits, and each one
// after the one before it in both the script and the words, never overlapping
// it. (FuzzedDataProvider takes every choice here from the end of the input:
// a seed lists them backwards.)
#include "autoedit/KavroScriptTakePlanner.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace kavro;
using namespace kavro::KavroScriptTakePlanner;

// Enough for a few sentences read with slips; the alignment's cost grows with
// the words times the script.
constexpr qsizetype maximumSaid = 64;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

constexpr std::array plainWords { "each", "costs", "less", "than", "dollars", "thank", "you",
                                  "all", "we", "write", "the", "figures", "into", "a",
                                  "notebook", "nobody", "leaves", "studio", "saying", "goodbye", "then" };
constexpr std::array numberWords { "one", "two", "fifty", "twenty", "five", "hundred", "7", "1,000" };
constexpr std::array negationWords { "not", "no", "never", "without", "can't" };
// Said only; "I mean" is two words.
constexpr std::array fillers { "uh", "um", "I mean", "well", "so", "uh um" };
constexpr std::array sentenceEnds { ".", "?", "!", ";", ",", "\n" };

template <std::size_t size>
QString pick(FuzzedDataProvider& input, const std::array<const char*, size>& words)
{
    return QString::fromUtf8(words.at(input.ConsumeIntegralInRange<std::size_t>(0, size - 1)));
}

QString scriptWord(FuzzedDataProvider& input)
{
    switch (input.ConsumeIntegralInRange(0, 5)) {
    case 0:
        return pick(input, numberWords);
    case 1:
        return pick(input, negationWords);
    default:
        return pick(input, plainWords);
    }
}

// Readings in order: inside the script and the words, hits ascending inside
// their script range, each after the one before in both.
void checkOrdered(const QList<Candidate>& readings, const Prepared& prepared)
{
    for (qsizetype i = 0; i < readings.size(); ++i) {
        const Candidate& reading = readings.at(i);
        check(!reading.hits.isEmpty());
        check(reading.scriptRange.lowerBound >= 0 && reading.scriptRange.upperBound <= prepared.script.size());
        check(reading.scriptRange.lowerBound <= reading.hits.first()
              && reading.hits.last() < reading.scriptRange.upperBound);
        for (qsizetype h = 1; h < reading.hits.size(); ++h)
            check(reading.hits.at(h - 1) < reading.hits.at(h));
        check(reading.wordRange.lowerBound >= 0 && reading.wordRange.lowerBound < reading.wordRange.upperBound
              && reading.wordRange.upperBound <= prepared.words.size());
        if (i == 0)
            continue;
        const Candidate& before = readings.at(i - 1);
        check(before.scriptRange.upperBound <= reading.scriptRange.lowerBound);
        check(before.wordRange.upperBound <= reading.wordRange.lowerBound);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    // Which wording questions the service accepts, one bit each (there are at
    // most 32).
    const auto accepted = input.ConsumeIntegral<std::uint32_t>();

    QList<QStringList> sentences(input.ConsumeIntegralInRange(1, 4));
    QStringList script;
    for (QStringList& sentence : sentences) {
        const int length = input.ConsumeIntegralInRange(1, 8);
        for (int w = 0; w < length; ++w)
            sentence.append(scriptWord(input));
        script.append(sentence.join(QLatin1Char(' ')) + pick(input, sentenceEnds));
    }

    // The take, step by step: mostly a run of the script's next words, else
    // a slip. Once the script is read to its end, only another sentence read
    // out of turn goes on.
    QStringList said;
    QList<qsizetype> restartedWords;
    qsizetype at = 0;
    qsizetype next = 0;
    const auto advance = [&] {
        if (++next >= sentences.at(at).size()) {
            ++at;
            next = 0;
        }
    };
    while (input.remaining_bytes() > 0 && said.size() < maximumSaid) {
        const int step = input.ConsumeIntegralInRange(0, 15);
        if (at == sentences.size() && step != 6)
            break;
        switch (step) {
        case 0:
            said.append(pick(input, fillers).split(QLatin1Char(' ')));
            break;
        case 1: // the word before said again
            if (next > 0)
                said.append(sentences.at(at).at(next - 1));
            break;
        case 2: // a restart a few words back
            next = std::max<qsizetype>(0, next - input.ConsumeIntegralInRange(1, 4));
            break;
        case 3: // a word skipped
            advance();
            break;
        case 4: // a wrong word
            said.append(scriptWord(input));
            advance();
            break;
        case 5: // the sentence begun again
            next = 0;
            break;
        case 6: // another sentence, from any word of it
            at = input.ConsumeIntegralInRange<qsizetype>(0, sentences.size() - 1);
            next = input.ConsumeIntegralInRange<qsizetype>(0, sentences.at(at).size() - 1);
            break;
        case 7: // another sentence said whole in the middle of this one, which
                // then goes on from a few words back
            said.append(sentences.at(input.ConsumeIntegralInRange<qsizetype>(0, sentences.size() - 1)));
            next = std::max<qsizetype>(0, next - input.ConsumeIntegralInRange(0, 4));
            break;
        case 8: // the next word marked as restarted by the caller
            restartedWords.append(said.size());
            said.append(sentences.at(at).at(next));
            advance();
            break;
        default: { // the next few words of the sentence as written
            const qsizetype sentence = at;
            for (int n = input.ConsumeIntegralInRange(1, 8); n > 0 && at == sentence; --n) {
                said.append(sentences.at(at).at(next));
                advance();
            }
            break;
        }
        }
    }
    if (said.isEmpty())
        return 0;

    QList<PhoneAutoEditWord> words;
    for (qsizetype w = 0; w < said.size(); ++w)
        words.append(PhoneAutoEditWord { said.at(w), 0.5 * double(w), 0.5 * double(w) + 0.4, 0.9 });
    QList<SecondsRange> restarted;
    for (const qsizetype w : std::as_const(restartedWords))
        restarted.append({ words.at(w).start, words.at(w).end });

    // Every take here is inside the limits: preparation refusing one is a
    // finding, never a reason to stop before the choice.
    Prepared prepared;
    try {
        prepared = prepare(words, script.join(QLatin1Char(' ')), restarted, 0.5 * double(said.size()) + 1);
    } catch (const PlannerError&) {
        std::abort();
    }
    check(prepared.words.size() == words.size());

    Scores scores;
    for (qsizetype q = 0; q < prepared.semanticQuestions.size(); ++q)
        scores.insert(prepared.semanticQuestions.at(q).id, (accepted >> (q % 32)) & 1 ? 0.95 : 0.5);

    const QList<Candidate> chain = chooseCandidates(prepared, scores);
    checkOrdered(chain, prepared);
    checkOrdered(applySemanticReadings(chain, prepared, scores, {}), prepared);
    return 0;
}
