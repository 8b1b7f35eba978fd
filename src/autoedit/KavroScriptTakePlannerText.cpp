// The take planner's text layer: tokens, script units and transcript tokens.

#include "autoedit/KavroScriptTakePlanner.h"

#include "model/Words.h"

#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QTextBoundaryFinder>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace kavro::KavroScriptTakePlanner {

namespace {

const QHash<QString, qint64>& numberWords()
{
    static const QHash<QString, qint64> words = {
        { "zero", 0 },      { "one", 1 },       { "two", 2 },        { "three", 3 },     { "four", 4 },
        { "five", 5 },      { "six", 6 },       { "seven", 7 },      { "eight", 8 },     { "nine", 9 },
        { "ten", 10 },      { "eleven", 11 },   { "twelve", 12 },    { "thirteen", 13 }, { "fourteen", 14 },
        { "fifteen", 15 },  { "sixteen", 16 },  { "seventeen", 17 }, { "eighteen", 18 }, { "nineteen", 19 },
        { "twenty", 20 },   { "thirty", 30 },   { "forty", 40 },     { "fifty", 50 },    { "sixty", 60 },
        { "seventy", 70 },  { "eighty", 80 },   { "ninety", 90 },
    };
    return words;
}

const QHash<QString, std::pair<QString, QString>>& contractions()
{
    static const QHash<QString, std::pair<QString, QString>> table = {
        { "can't", { "can", "not" } },       { "cannot", { "can", "not" } },     { "won't", { "will", "not" } },
        { "don't", { "do", "not" } },        { "doesn't", { "does", "not" } },   { "didn't", { "did", "not" } },
        { "isn't", { "is", "not" } },        { "aren't", { "are", "not" } },     { "wasn't", { "was", "not" } },
        { "weren't", { "were", "not" } },    { "shouldn't", { "should", "not" } }, { "wouldn't", { "would", "not" } },
        { "couldn't", { "could", "not" } },  { "it's", { "it", "is" } },         { "that's", { "that", "is" } },
        { "what's", { "what", "is" } },      { "there's", { "there", "is" } },   { "i'm", { "i", "am" } },
        { "you're", { "you", "are" } },      { "we're", { "we", "are" } },       { "they're", { "they", "are" } },
        { "i've", { "i", "have" } },         { "you've", { "you", "have" } },    { "we've", { "we", "have" } },
        { "they've", { "they", "have" } },   { "i'll", { "i", "will" } },        { "you'll", { "you", "will" } },
        { "we'll", { "we", "will" } },       { "they'll", { "they", "will" } },
    };
    return table;
}

std::optional<qint64> numberWordValue(const QString& part)
{
    const auto found = numberWords().constFind(part);
    if (found == numberWords().constEnd())
        return std::nullopt;
    return *found;
}

// The value of "thousand" or "million"; "hundred" is handled on its own.
std::optional<qint64> largeScaleValue(const QString& part)
{
    if (part == QLatin1String("thousand"))
        return 1000;
    if (part == QLatin1String("million"))
        return 1000000;
    return std::nullopt;
}

bool isScaleWord(const QString& part)
{
    return part == QLatin1String("hundred") || largeScaleValue(part).has_value();
}

bool isArticle(const QString& part)
{
    return part == QLatin1String("a") || part == QLatin1String("an");
}

// The value of a part made only of ASCII digits that fits a signed 64-bit
// integer; digits of other scripts stay words.
std::optional<qint64> asciiInteger(const QString& part)
{
    if (part.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (const QChar ch : part) {
        const char16_t unit = ch.unicode();
        if (unit < u'0' || unit > u'9')
            return std::nullopt;
        const int digit = unit - u'0';
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

QString numberToken(qint64 value)
{
    return QLatin1Char('#') + QString::number(value);
}

// The first code point of the user-perceived character text[start, end).
char32_t firstCodePoint(const QString& text, qsizetype start, qsizetype end)
{
    const QChar first = text.at(start);
    if (first.isHighSurrogate() && start + 1 < end && text.at(start + 1).isLowSurrogate())
        return QChar::surrogateToUcs4(first, text.at(start + 1));
    return first.unicode();
}

// Splits at every user-perceived character that is neither a letter, a
// number nor "'"; empty parts are dropped.
QStringList splitIntoParts(const QString& text)
{
    QStringList parts;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype partStart = 0;
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = finder.toNextBoundary();
        if (end <= start)
            end = text.size();
        const char32_t code = firstCodePoint(text, start, end);
        const bool keeps = QChar::isLetter(code) || QChar::isNumber(code)
            || (end - start == 1 && text.at(start) == QLatin1Char('\''));
        if (!keeps) {
            if (start > partStart)
                parts.append(text.mid(partStart, start - partStart));
            partStart = end;
        }
        start = end;
    }
    if (text.size() > partStart)
        parts.append(text.mid(partStart));
    return parts;
}

struct NumberPhrase {
    // Where the walk goes on: the part the phrase stopped before, or the part
    // after the one that made it fail.
    qsizetype next = 0;
    bool failed = false;
    qint64 value = 0;
};

// Reads a spoken number starting at parts[start], which is a number word or
// an article followed by a scale word. Values stay far inside 64 bits: at
// most 9,999 before each of the two large scales.
NumberPhrase readNumberPhrase(const QStringList& parts, qsizetype start)
{
    qint64 total = 0;
    qint64 current = 0;
    qint64 lastScale = std::numeric_limits<qint64>::max();
    std::optional<qint64> previous;
    bool hundredUsed = false;
    bool andAllowed = false;

    qsizetype k = start;
    for (; k < parts.size(); ++k) {
        const QString& part = parts.at(k);
        if (const auto value = numberWordValue(part)) {
            // Only a tens word takes a following unit ("twenty one");
            // "nineteen ninety" is two numbers.
            if (previous && !(*previous >= 20 && *previous % 10 == 0 && *value <= 9))
                break;
            current += *value;
            previous = *value;
            continue;
        }
        if (k == start && isArticle(part)) {
            current = 1;
            continue;
        }
        if (part == QLatin1String("hundred")) {
            if (hundredUsed || current < 1 || current > 99)
                return { k + 1, true, 0 };
            current *= 100;
            hundredUsed = true;
            andAllowed = true;
            previous.reset();
            continue;
        }
        if (const auto scale = largeScaleValue(part)) {
            if (current <= 0 || lastScale <= *scale)
                return { k + 1, true, 0 };
            total += current * *scale;
            current = 0;
            lastScale = *scale;
            andAllowed = true;
            hundredUsed = false;
            previous.reset();
            continue;
        }
        if (part == QLatin1String("and") && andAllowed && k + 1 < parts.size()
            && numberWordValue(parts.at(k + 1)))
            continue;
        break;
    }
    return { k, false, total + current };
}

const QRegularExpression& commaBetweenDigits()
{
    // One object per thread: matching shares no state across threads then.
    thread_local const QRegularExpression expression(QStringLiteral("(?<=\\d),(?=\\d)"),
                                                     QRegularExpression::UseUnicodePropertiesOption);
    return expression;
}

bool endsSentence(const QString& text)
{
    for (const QChar ch : text) {
        if (ch == QLatin1Char('.') || ch == QLatin1Char('!') || ch == QLatin1Char('?') || ch == QLatin1Char(';'))
            return true;
    }
    return false;
}

bool isUnitSeparator(QChar ch)
{
    return ch == QLatin1Char('.') || ch == QLatin1Char('!') || ch == QLatin1Char('?') || ch == QLatin1Char(';')
        || ch == QLatin1Char('\n');
}

} // namespace

bool isNumberToken(const QString& token)
{
    return token.startsWith(QLatin1Char('#'));
}

bool isNegationToken(const QString& token)
{
    return token == QLatin1String("not") || token == QLatin1String("no") || token == QLatin1String("never")
        || token == QLatin1String("without");
}

bool isCriticalToken(const QString& token)
{
    return isNegationToken(token) || isNumberToken(token);
}

QStringList normalizedTokens(const QString& text)
{
    QString lowered = text.toLower();
    lowered.replace(QChar(0x2019), QLatin1Char('\''));
    lowered.replace(commaBetweenDigits(), QString());
    const QStringList parts = splitIntoParts(lowered);

    QStringList tokens;
    qsizetype k = 0;
    while (k < parts.size()) {
        const QString& part = parts.at(k);
        if (const auto value = asciiInteger(part)) {
            tokens.append(numberToken(*value));
            ++k;
            continue;
        }
        if (numberWordValue(part) || (isArticle(part) && k + 1 < parts.size() && isScaleWord(parts.at(k + 1)))) {
            const NumberPhrase phrase = readNumberPhrase(parts, k);
            if (phrase.failed) {
                // The words up to the one that broke the phrase stay as they are.
                for (qsizetype i = k; i < phrase.next; ++i)
                    tokens.append(parts.at(i));
            } else {
                tokens.append(numberToken(phrase.value));
            }
            k = phrase.next;
            continue;
        }
        const auto contraction = contractions().constFind(part);
        if (contraction != contractions().constEnd()) {
            tokens.append(contraction->first);
            tokens.append(contraction->second);
        } else {
            tokens.append(part);
        }
        ++k;
    }
    return tokens;
}

QList<Unit> scriptUnits(const QString& script)
{
    QList<Unit> units;
    qint64 offset = 0;
    QStringList chunk;
    qint64 chunkTokens = 0;
    const auto flush = [&] {
        const QString text = chunk.join(QLatin1Char(' '));
        const qint64 length = normalizedTokens(text).size();
        if (length > 0) {
            units.append(Unit { { offset, offset + length }, text });
            offset += length;
        }
        chunk.clear();
        chunkTokens = 0;
    };

    qsizetype pieceStart = 0;
    for (qsizetype i = 0; i <= script.size(); ++i) {
        if (i < script.size() && !isUnitSeparator(script.at(i)))
            continue;
        const QStringList words = splitIntoWords(script.mid(pieceStart, i - pieceStart));
        pieceStart = i + 1;
        chunk.clear();
        chunkTokens = 0;
        for (qsizetype w = 0; w < words.size(); ++w) {
            const QString& word = words.at(w);
            const qint64 count = normalizedTokens(word).size();
            if (chunkTokens >= 20 && chunkTokens + count >= 29)
                flush();
            chunk.append(word);
            chunkTokens += count;
            if (chunkTokens >= 7 && word.endsWith(QLatin1Char(','))) {
                flush();
                continue;
            }
            if (w == words.size() - 1 && chunkTokens >= 1)
                flush();
        }
    }
    return units;
}

QStringList scriptTokens(const QList<Unit>& units)
{
    QStringList tokens;
    for (const Unit& unit : units)
        tokens.append(normalizedTokens(unit.text));
    return tokens;
}

QList<Token> transcriptTokens(const QList<PhoneAutoEditWord>& words)
{
    QList<Token> tokens;
    const qint64 count = words.size();
    qint64 i = 0;
    while (i < count) {
        const QStringList own = normalizedTokens(words.at(i).word);
        const QString first = own.isEmpty() ? QString() : own.first();
        if (isNumberToken(first) || isArticle(first)) {
            // A number spoken over several words ("twenty", "five") is one
            // token, as long as no sentence ends inside it.
            const qint64 lastAllowed = std::min(i + 7, count - 1);
            std::optional<std::pair<QString, qint64>> best;
            std::optional<qint64> failedAt;
            QString joined = words.at(i).word;
            for (qint64 j = i + 1; j <= lastAllowed; ++j) {
                if (endsSentence(words.at(j - 1).word))
                    break;
                joined += QLatin1Char(' ') + words.at(j).word;
                const QStringList merged = normalizedTokens(joined);
                if (merged.size() == 1 && isNumberToken(merged.first())) {
                    best = std::make_pair(merged.first(), j);
                } else {
                    failedAt = j;
                    break;
                }
            }
            // "one thousand thousand": the number did not end where the
            // merge would have cut it, so it is not merged at all.
            const bool brokenByScale = failedAt && isScaleWord(words.at(*failedAt).word.trimmed().toLower());
            if (best && !brokenByScale) {
                tokens.append(Token { best->first, i, best->second });
                i = best->second + 1;
                continue;
            }
        }
        for (const QString& token : own)
            tokens.append(Token { token, i, i });
        ++i;
    }
    return tokens;
}

} // namespace kavro::KavroScriptTakePlanner
