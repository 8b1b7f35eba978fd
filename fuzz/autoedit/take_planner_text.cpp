// Feeds a script and a transcript, both from the fuzzer's bytes, through the
// take planner's text layer and a small alignment. The script's units must
// index their own tokens in the script token list, contiguously from 0; every
// token must be non-empty and every number token the decimal form of a 64-bit
// integer; transcript tokens must follow word order within the words; and
// every reading must have ascending hits inside its unit and a word range
// inside the transcript.
#include "autoedit/KavroScriptTakePlanner.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace kavro;
using namespace kavro::KavroScriptTakePlanner;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkToken(const QString& token)
{
    check(!token.isEmpty());
    if (!token.startsWith(QLatin1Char('#')))
        return;
    bool ok = false;
    const qint64 value = token.mid(1).toLongLong(&ok);
    check(ok && QLatin1Char('#') + QString::number(value) == token);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string scriptBytes = input.ConsumeRandomLengthString(4096);
    const QString script = QString::fromUtf8(scriptBytes.data(), qsizetype(scriptBytes.size()));

    const QList<Unit> units = scriptUnits(script);
    const QStringList tokens = scriptTokens(units);
    qint64 next = 0;
    for (const Unit& unit : units) {
        check(unit.range.lowerBound == next && unit.range.upperBound > unit.range.lowerBound);
        check(tokens.mid(unit.range.lowerBound, unit.range.count()) == normalizedTokens(unit.text));
        next = unit.range.upperBound;
    }
    check(next == tokens.size());
    for (const QString& token : tokens)
        checkToken(token);

    QList<PhoneAutoEditWord> words;
    while (input.remaining_bytes() > 0 && words.size() < 64) {
        const std::string text = input.ConsumeRandomLengthString(24);
        const double start = double(words.size());
        words.append(PhoneAutoEditWord { QString::fromUtf8(text.data(), qsizetype(text.size())), start, start + 0.5,
                                         input.ConsumeProbability<double>() });
    }
    const QList<Token> spoken = transcriptTokens(words);
    qint64 lastWord = -1;
    for (const Token& token : spoken) {
        checkToken(token.text);
        check(token.word >= lastWord && token.word <= token.lastWord && token.lastWord < words.size());
        check(token.lastWord - token.word <= 7);
        lastWord = token.lastWord;
    }

    for (const Unit& unit : units.mid(0, 4)) {
        const QStringList unitTokens = tokens.mid(unit.range.lowerBound, unit.range.count());
        for (const Candidate& reading : candidateReadings(unitTokens, unit.range.lowerBound, spoken, words)) {
            check(!reading.hits.isEmpty());
            check(reading.scriptRange.lowerBound == reading.hits.first()
                  && reading.scriptRange.upperBound == reading.hits.last() + 1);
            check(reading.scriptRange.lowerBound >= unit.range.lowerBound
                  && reading.scriptRange.upperBound <= unit.range.upperBound);
            for (qsizetype i = 1; i < reading.hits.size(); ++i)
                check(reading.hits.at(i - 1) < reading.hits.at(i));
            check(reading.wordRange.lowerBound >= 0 && reading.wordRange.lowerBound < reading.wordRange.upperBound
                  && reading.wordRange.upperBound <= words.size());
            check(reading.foreignWords >= 0 && reading.foreignWords < reading.wordRange.count());
            check(reading.quality > 0 && reading.quality <= 1.15);
        }
    }
    return 0;
}
