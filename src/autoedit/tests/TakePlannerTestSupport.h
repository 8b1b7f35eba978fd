#pragma once

// Small helpers the take planner's tests share.

#include "autoedit/KavroScriptTakePlanner.h"

#include <initializer_list>
#include <optional>
#include <ostream>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace kavro::KavroScriptTakePlanner {

inline void PrintTo(const Unit& unit, std::ostream* out)
{
    *out << '[' << unit.range.lowerBound << ',' << unit.range.upperBound << ") \"" << unit.text.toStdString()
         << '"';
}

inline void PrintTo(const Token& token, std::ostream* out)
{
    *out << '"' << token.text.toStdString() << "\" words " << token.word << '-' << token.lastWord;
}

inline void PrintTo(const Candidate& reading, std::ostream* out)
{
    *out << "script [" << reading.scriptRange.lowerBound << ',' << reading.scriptRange.upperBound << ") hits";
    for (const qint64 hit : reading.hits)
        *out << ' ' << hit;
    *out << " words [" << reading.wordRange.lowerBound << ',' << reading.wordRange.upperBound << ") foreign "
         << reading.foreignWords << " quality " << reading.quality << (reading.complete ? " complete" : "");
    if (reading.semanticID)
        *out << " id " << reading.semanticID->toStdString();
}

// The words of a text separated by single spaces.
inline QStringList list(const char* spaced)
{
    return QString::fromUtf8(spaced).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Transcript words one second apart, without confidence.
inline QList<PhoneAutoEditWord> wordsOf(const QStringList& texts)
{
    QList<PhoneAutoEditWord> words;
    for (qsizetype i = 0; i < texts.size(); ++i)
        words.append(PhoneAutoEditWord { texts.at(i), double(i), double(i) + 0.5, std::nullopt });
    return words;
}

// One transcript word of a table.
struct WordRow {
    const char* word;
    double start;
    double end;
    std::optional<double> confidence = std::nullopt;
};

inline QList<PhoneAutoEditWord> wordsFrom(std::initializer_list<WordRow> rows)
{
    QList<PhoneAutoEditWord> words;
    for (const WordRow& row : rows)
        words.append(PhoneAutoEditWord { QString::fromUtf8(row.word), row.start, row.end, row.confidence });
    return words;
}

// A Prepared value made by hand: the script's units and tokens, the words and
// the duration as given, no readings and no questions (a test adds its own
// with `reading` and `question`).
inline Prepared preparedFrom(const char* script, const QList<PhoneAutoEditWord>& words, double duration)
{
    Prepared prepared;
    prepared.units = scriptUnits(QString::fromUtf8(script));
    prepared.script = scriptTokens(prepared.units);
    prepared.scriptTokenCount = prepared.script.size();
    prepared.words = words;
    prepared.duration = duration;
    return prepared;
}

// A reading made by hand; `complete` when it spans the unit.
inline Candidate reading(IndexRange script, QList<qint64> hits, IndexRange words, double quality = 1,
                         bool complete = false, qint64 foreignWords = 0)
{
    Candidate candidate;
    candidate.scriptRange = script;
    candidate.hits = std::move(hits);
    candidate.wordRange = words;
    candidate.quality = quality;
    candidate.foreignWords = foreignWords;
    candidate.complete = complete;
    return candidate;
}

// Adds a wording question for a reading of unit `unit` (texts from the
// prepared script and words) and the reading carrying its id; returns the id.
inline QString question(Prepared& prepared, qsizetype unit, Candidate asked)
{
    SemanticQuestion added;
    added.id = QStringLiteral("u%1-w%2-%3")
                   .arg(prepared.units.at(unit).range.lowerBound)
                   .arg(asked.wordRange.lowerBound)
                   .arg(asked.wordRange.upperBound);
    added.reference = prepared.units.at(unit).text;
    QStringList said;
    for (qint64 w = asked.wordRange.lowerBound; w < asked.wordRange.upperBound; ++w)
        said.append(prepared.words.at(w).word);
    added.candidate = said.join(QLatin1Char(' '));
    asked.semanticID = added.id;
    prepared.semanticQuestions.append(added);
    prepared.candidates.append(asked);
    return added.id;
}

} // namespace kavro::KavroScriptTakePlanner
