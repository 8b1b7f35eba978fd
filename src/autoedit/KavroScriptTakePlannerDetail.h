#pragma once

// Helpers the take planner's choice and its wording checks share; not for
// callers of the planner.

#include "autoedit/KavroScriptTakePlanner.h"

#include <optional>

namespace kavro::KavroScriptTakePlanner::detail {

std::optional<double> scoreOf(const Scores& scores, const QString& id);

// The texts of words[from ..< to] joined by single spaces.
QString joinedWords(const QList<PhoneAutoEditWord>& words, qint64 from, qint64 to);

// The negations and numbers of a token list: two texts agree on them when
// they hold as many negations and the same numbers.
struct CriticalTokens {
    qint64 negations = 0;
    // Sorted.
    QStringList numbers;

    friend bool operator==(const CriticalTokens&, const CriticalTokens&) = default;
};

CriticalTokens criticalTokensOf(const QStringList& tokens);

// The tokens of the words a reading covers, joined by single spaces (a number
// spoken over several words reads as one).
QStringList spokenTokens(const Candidate& reading, const QList<PhoneAutoEditWord>& words);

} // namespace kavro::KavroScriptTakePlanner::detail
