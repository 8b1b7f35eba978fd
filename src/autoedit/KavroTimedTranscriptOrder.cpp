#include "autoedit/KavroTranscriptLabels.h"

#include <algorithm>
#include <cmath>

namespace kavro {

namespace {

// A strict weak order even when a time is not a number (those go last), so
// the sort never runs on an inconsistent comparison.
bool before(double a, double b)
{
    if (std::isnan(a))
        return false;
    return std::isnan(b) || a < b;
}

} // namespace

void KavroTimedTranscript::sortTokens(QList<Token>& tokens)
{
    std::stable_sort(tokens.begin(), tokens.end(), [](const Token& a, const Token& b) {
        if (before(a.sourceStart, b.sourceStart))
            return true;
        if (before(b.sourceStart, a.sourceStart))
            return false;
        return before(a.sourceEnd, b.sourceEnd);
    });
}

QHash<qint64, QList<KavroTimedTranscript::Token>> KavroTimedTranscript::groupedBySection(const QList<Token>& tokens)
{
    QHash<qint64, QList<Token>> groups;
    for (const Token& token : tokens)
        groups[token.sectionID].append(token);
    return groups;
}

} // namespace kavro
