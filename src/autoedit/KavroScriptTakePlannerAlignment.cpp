// The take planner's alignment core: local alignment of one unit's tokens
// against the whole transcript, and the readings traced back from it.

#include "autoedit/KavroScriptTakePlanner.h"

#include <QtCore/QHash>
#include <QtCore/QSet>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kavro::KavroScriptTakePlanner {

namespace {

constexpr qint32 matchScore = 4;
constexpr qint32 mismatchScore = -3;
constexpr qint32 skipScriptScore = -3;
constexpr qint32 skipSpokenScore = -4;

enum Direction : quint8 {
    stop = 0,
    diagonal = 1,
    up = 2, // a script token with no spoken counterpart
    left = 3, // a spoken token with no script counterpart
};

// Readings are traced back cell by cell, and a unit that is one word of
// thousands of parts read against thousands of repeats of them would have
// billions of steps and readings. A unit of ordinary size stays far below
// this (28 tokens against 20,000 words of the same token take about 2.4 million
// steps); past it, the readings found so far are the unit's readings.
constexpr qint64 maximumTracebackSteps = qint64(1) << 24;

QString candidateKey(const Candidate& candidate)
{
    const QLatin1Char colon(':');
    return QString::number(candidate.scriptRange.lowerBound) + colon
        + QString::number(candidate.scriptRange.upperBound) + colon
        + QString::number(candidate.wordRange.lowerBound) + colon
        + QString::number(candidate.wordRange.upperBound) + colon + candidate.semanticID.value_or(QString());
}

struct Hit {
    qint64 scriptIndex = 0;
    qint64 tokenIndex = 0;
};

struct Alignment {
    qint64 rows = 0;
    qint64 columns = 0;
    qint64 firstIndex = 0;
    // Tokens as small integers: equal texts, equal ids; a spoken token that is
    // no token of the unit is -1.
    std::vector<qint32> rowIds;
    std::vector<qint32> columnIds;
    // (rows + 1) x (columns + 1), row-major. Scores are kept only for the
    // current and previous row: traceback needs directions alone.
    std::vector<quint8> directions;

    quint8 direction(qint64 row, qint64 column) const
    {
        return directions[std::size_t(row) * std::size_t(columns + 1) + std::size_t(column)];
    }
    bool equal(qint64 row, qint64 column) const { return rowIds[std::size_t(row - 1)] == columnIds[std::size_t(column - 1)]; }
};

// The reading that a traceback's hits (ascending) make, if it passes the
// hit, span, foreign-word and length rules.
std::optional<Candidate> readingFromHits(const std::vector<Hit>& hits, const Alignment& alignment,
                                         const QList<Token>& tokens, const QList<PhoneAutoEditWord>& words)
{
    if (hits.empty())
        return std::nullopt;
    const qint64 unitSize = alignment.rows;
    const qint64 hitCount = qint64(hits.size());
    const IndexRange scriptRange { hits.front().scriptIndex, hits.back().scriptIndex + 1 };
    const qint64 span = scriptRange.count();
    const qint64 needed = unitSize > 2 ? 3 : unitSize;
    if (hitCount < needed || span < needed)
        return std::nullopt;

    const IndexRange wordRange { tokens.at(hits.front().tokenIndex).word,
                                 tokens.at(hits.back().tokenIndex).lastWord + 1 };
    const qint64 wordCount = wordRange.count();
    // Tokens come in word order and share a word only when they came from the
    // same one, so counting words past the highest seen counts distinct words.
    qint64 covered = 0;
    qint64 highestCovered = wordRange.lowerBound - 1;
    for (const Hit& hit : hits) {
        const Token& token = tokens.at(hit.tokenIndex);
        const qint64 from = std::max(token.word, highestCovered + 1);
        if (token.lastWord >= from)
            covered += token.lastWord - from + 1;
        highestCovered = std::max(highestCovered, token.lastWord);
    }
    const qint64 foreignWords = wordCount - covered;
    const qint64 foreignLimit = hitCount <= 5 ? 2 : hitCount / 3;
    if (foreignWords > foreignLimit)
        return std::nullopt;
    if (wordCount > std::max<qint64>(5, 2 * span))
        return std::nullopt;

    double confidenceSum = 0;
    qint64 confidenceCount = 0;
    const qint64 lastWord = std::min<qint64>(wordRange.upperBound, words.size());
    for (qint64 w = std::max<qint64>(wordRange.lowerBound, 0); w < lastWord; ++w) {
        const std::optional<double>& confidence = words.at(w).confidence;
        if (confidence && *confidence >= 0 && *confidence <= 1) {
            confidenceSum += *confidence;
            ++confidenceCount;
        }
    }
    const double confidenceTerm = confidenceCount > 0 ? 0.15 * (confidenceSum / double(confidenceCount)) : 0.12;

    Candidate reading;
    reading.scriptRange = scriptRange;
    reading.hits.reserve(hitCount);
    for (const Hit& hit : hits)
        reading.hits.append(hit.scriptIndex);
    reading.wordRange = wordRange;
    reading.quality = confidenceTerm + double(hitCount) / double(span);
    reading.foreignWords = foreignWords;
    reading.complete = scriptRange == IndexRange { alignment.firstIndex, alignment.firstIndex + unitSize };
    return reading;
}

} // namespace

QList<Candidate> candidateReadings(const QStringList& unitTokens, qint64 firstIndex,
                                   const QList<Token>& tokens, const QList<PhoneAutoEditWord>& words)
{
    const qint64 rows = unitTokens.size();
    const qint64 columns = tokens.size();
    if (rows == 0 || columns == 0)
        return {};

    Alignment alignment;
    alignment.rows = rows;
    alignment.columns = columns;
    alignment.firstIndex = firstIndex;
    QHash<QString, qint32> ids;
    alignment.rowIds.reserve(std::size_t(rows));
    for (const QString& token : unitTokens) {
        const auto found = ids.constFind(token);
        const qint32 id = found != ids.constEnd() ? *found : qint32(ids.size());
        if (found == ids.constEnd())
            ids.insert(token, id);
        alignment.rowIds.push_back(id);
    }
    alignment.columnIds.reserve(std::size_t(columns));
    for (const Token& token : tokens)
        alignment.columnIds.push_back(ids.value(token.text, -1));

    const std::size_t width = std::size_t(columns) + 1;
    alignment.directions.assign(std::size_t(rows + 1) * width, stop);
    // 32-bit scores: a unit of thousands of matching tokens (one word of many
    // hyphenated parts) climbs past what 16 bits hold.
    std::vector<qint32> previous(width, 0);
    std::vector<qint32> current(width, 0);
    const qint32 minimumScore = rows == 1 ? 4 : 8;

    QList<Candidate> readings;
    QSet<QString> seen;
    std::vector<Hit> hits;
    qint64 steps = 0;

    for (qint64 r = 1; r <= rows; ++r) {
        quint8* directionRow = alignment.directions.data() + std::size_t(r) * width;
        const qint32 rowId = alignment.rowIds[std::size_t(r - 1)];
        current[0] = 0;
        for (std::size_t c = 1; c < width; ++c) {
            const qint32 diagonalTerm = previous[c - 1] + (alignment.columnIds[c - 1] == rowId ? matchScore : mismatchScore);
            const qint32 upTerm = previous[c] + skipScriptScore;
            const qint32 leftTerm = current[c - 1] + skipSpokenScore;
            const qint32 score = std::max({ 0, diagonalTerm, upTerm, leftTerm });
            current[c] = score;
            directionRow[c] = score == 0 ? stop : score == diagonalTerm ? diagonal : score == upTerm ? up : left;
        }

        if (r == rows || r % 4 == 0) {
            for (qint64 c = 1; c <= columns && steps <= maximumTracebackSteps; ++c) {
                const qint32 score = current[std::size_t(c)];
                if (score < minimumScore || (c < columns && score < current[std::size_t(c) + 1]))
                    continue;
                // A cell reached from its left neighbour traces back through
                // that neighbour, which qualified too and was traced already:
                // the same reading again.
                if (directionRow[c] == left)
                    continue;

                hits.clear();
                qint64 row = r;
                qint64 column = c;
                while (++steps <= maximumTracebackSteps) {
                    const quint8 direction = alignment.direction(row, column);
                    if (direction == up) {
                        if (row <= 1)
                            break;
                        --row;
                    } else if (direction == diagonal) {
                        const bool equal = alignment.equal(row, column);
                        if (equal)
                            hits.push_back(Hit { firstIndex + row - 1, column - 1 });
                        if (equal && (row < 2 || column == 1))
                            break;
                        --row;
                        --column;
                        if (row == 0 || column == 0)
                            break;
                    } else if (direction == left) {
                        --column;
                        if (column == 0)
                            break;
                    } else {
                        break;
                    }
                }
                if (steps > maximumTracebackSteps)
                    break;
                std::reverse(hits.begin(), hits.end());
                std::optional<Candidate> reading = readingFromHits(hits, alignment, tokens, words);
                if (!reading)
                    continue;
                const QString key = candidateKey(*reading);
                if (seen.contains(key))
                    continue;
                seen.insert(key);
                readings.append(std::move(*reading));
            }
        }
        if (steps > maximumTracebackSteps)
            break;
        std::swap(previous, current);
    }
    return readings;
}

QList<Candidate> uniqueCandidates(const QList<Candidate>& candidates)
{
    QList<Candidate> unique;
    QSet<QString> seen;
    for (const Candidate& candidate : candidates) {
        const QString key = candidateKey(candidate);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        unique.append(candidate);
    }
    return unique;
}

} // namespace kavro::KavroScriptTakePlanner
