#pragma once

// Small helpers the take planner's tests share.

#include "autoedit/KavroScriptTakePlanner.h"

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

} // namespace kavro::KavroScriptTakePlanner
