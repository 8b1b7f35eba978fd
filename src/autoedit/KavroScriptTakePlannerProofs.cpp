// The take planner's wording checks: which questions get a second, local
// recognition of their audio, and what that second transcript proves.

#include "autoedit/KavroScriptTakePlanner.h"

#include "autoedit/KavroScriptTakePlannerDetail.h"

#include <QtCore/QSet>

#include <algorithm>
#include <cmath>

namespace kavro::KavroScriptTakePlanner {

using namespace detail;

namespace {

// The audio window reaches a little before the reading and well after it: a
// recogniser needs the start of the first word and the fall of the last.
constexpr double windowLead = 0.4;
constexpr double windowTail = 2;
// A second reading counts as the same place when it lies within this of the
// first.
constexpr double placeTolerance = 0.2;

constexpr double equivalentCoverage = 0.72;
constexpr double repeatedCoverage = 0.85;
constexpr double disagreeingCoverage = 0.45;

const Candidate* readingOf(const Prepared& prepared, const QString& id)
{
    for (const Candidate& reading : prepared.candidates) {
        if (reading.semanticID == id)
            return &reading;
    }
    return nullptr;
}

WordingCheck checkOf(const Prepared& prepared, const SemanticQuestion& question, const Candidate& reading)
{
    WordingCheck check;
    check.id = question.id;
    check.reference = question.reference;
    check.candidate = question.candidate;
    check.sourceStart = prepared.words.at(reading.wordRange.lowerBound).start;
    check.sourceEnd = prepared.words.at(reading.wordRange.upperBound - 1).end;
    check.start = std::max(check.sourceStart - windowLead, 0.0);
    check.end = std::min(check.sourceEnd + windowTail, prepared.duration);
    return check;
}

bool isWithin(const IndexRange& inner, const IndexRange& outer)
{
    return inner.lowerBound >= outer.lowerBound && inner.upperBound <= outer.upperBound;
}

bool isUsableAlternate(const QList<PhoneAutoEditWord>& words, double duration)
{
    if (words.isEmpty() || words.size() > maximumAlternateWords)
        return false;
    return std::all_of(words.begin(), words.end(), [&](const PhoneAutoEditWord& word) {
        return std::isfinite(word.start) && word.start >= 0 && std::isfinite(word.end) && word.start < word.end
            && word.confidence && std::isfinite(*word.confidence) && *word.confidence >= 0 && *word.confidence <= 1
            && word.end <= duration;
    });
}

} // namespace

QList<WordingCheck> wordingChecks(const Prepared& prepared)
{
    QList<WordingCheck> checks;
    for (const SemanticQuestion& question : prepared.semanticQuestions) {
        if (const Candidate* reading = readingOf(prepared, question.id))
            checks.append(checkOf(prepared, question, *reading));
    }
    return checks;
}

QList<WordingCheck> localRecheckChecks(const Prepared& prepared, const Scores& scores)
{
    const QList<Candidate> chain = chooseCandidates(prepared, scores);
    QList<WordingCheck> checks;
    double total = 0;
    for (const SemanticQuestion& question : prepared.semanticQuestions) {
        if (!isLowScore(scoreOf(scores, question.id)))
            continue;
        const Candidate* reading = readingOf(prepared, question.id);
        if (!reading)
            continue;
        const bool holdsChainReading = std::any_of(chain.begin(), chain.end(), [&](const Candidate& chosen) {
            return isWithin(chosen.scriptRange, reading->scriptRange) && isWithin(chosen.wordRange, reading->wordRange);
        });
        if (!holdsChainReading)
            continue;
        const WordingCheck check = checkOf(prepared, question, *reading);
        const double length = check.end - check.start;
        if (check.end > check.start && length <= maximumRecheckWindow && checks.size() < maximumRecheckWindows
            && total + length <= maximumRecheckTotal) {
            checks.append(check);
            total += length;
        }
    }
    return checks;
}

AlternateProofs alternateProofs(const Prepared& prepared, const Alternates& alternates)
{
    AlternateProofs proofs;
    for (const SemanticQuestion& question : prepared.semanticQuestions) {
        const Candidate* primary = readingOf(prepared, question.id);
        if (!primary)
            continue;
        AlternateProof& proof = proofs[question.id];
        const auto heard = alternates.constFind(question.id);
        if (heard == alternates.constEnd() || !isUsableAlternate(*heard, prepared.duration))
            continue;

        QList<PhoneAutoEditWord> words = *heard;
        std::stable_sort(words.begin(), words.end(),
                         [](const PhoneAutoEditWord& a, const PhoneAutoEditWord& b) { return a.start < b.start; });
        const QList<Token> tokens = transcriptTokens(words);
        const QStringList slice = prepared.script.mid(primary->scriptRange.lowerBound, primary->scriptRange.count());
        const double span = double(slice.size());
        const QList<Candidate> readings = candidateReadings(slice, primary->scriptRange.lowerBound, tokens, words);

        const double sourceStart = prepared.words.at(primary->wordRange.lowerBound).start;
        const double sourceEnd = prepared.words.at(primary->wordRange.upperBound - 1).end;
        const double earliest = std::max(0.0, sourceStart - placeTolerance);
        const double latest = std::min(sourceEnd + placeTolerance, prepared.duration);
        // In the same place as the first reading, and with no word whose time
        // the recogniser only estimated.
        const auto inPlace = [&](const Candidate& reading) {
            if (words.at(reading.wordRange.lowerBound).start < earliest
                || words.at(reading.wordRange.upperBound - 1).end > latest)
                return false;
            for (qint64 w = reading.wordRange.lowerBound; w < reading.wordRange.upperBound; ++w) {
                if (words.at(w).confidence == 0.0)
                    return false;
            }
            return true;
        };

        QSet<qint64> criticalPositions;
        for (qsizetype i = 0; i < slice.size(); ++i) {
            if (isCriticalToken(slice.at(i)))
                criticalPositions.insert(primary->scriptRange.lowerBound + i);
        }
        const CriticalTokens sliceCritical = criticalTokensOf(slice);
        const QStringList foldedSlice = foldHaveGot(slice);

        const Candidate* best = nullptr;
        for (const Candidate& reading : readings) {
            if (!inPlace(reading) || !reading.complete || double(reading.hits.size()) / span < equivalentCoverage)
                continue;
            const QSet<qint64> hits(reading.hits.begin(), reading.hits.end());
            if (!hits.contains(criticalPositions))
                continue;
            const QStringList spoken = spokenTokens(reading, words);
            if (criticalTokensOf(spoken) != sliceCritical || foldHaveGot(spoken) != foldedSlice)
                continue;
            if (!best || reading.hits.size() > best->hits.size()
                || (reading.hits.size() == best->hits.size() && reading.quality > best->quality))
                best = &reading;
        }
        if (best) {
            proof.resolution = WordingResolution::equivalent;
            proof.hits = best->hits;
            proof.words = words.mid(best->wordRange.lowerBound, best->wordRange.count());
            continue;
        }

        // Both recognitions heard the same words, and they are not the
        // script's.
        const QStringList said = normalizedTokens(question.candidate);
        for (const Candidate& reading : candidateReadings(said, 0, tokens, words)) {
            if (inPlace(reading) && reading.complete
                && double(reading.hits.size()) / double(said.size()) >= repeatedCoverage) {
                proof.resolution = WordingResolution::mismatch;
                break;
            }
        }
        // The second recognition heard other negations or numbers.
        for (const Candidate& reading : readings) {
            if (proof.resolution == WordingResolution::mismatch)
                break;
            if (inPlace(reading) && reading.complete && double(reading.hits.size()) / span >= disagreeingCoverage
                && criticalTokensOf(spokenTokens(reading, words)) != sliceCritical)
                proof.resolution = WordingResolution::mismatch;
        }
    }
    return proofs;
}

QStringList foldHaveGot(const QStringList& tokens)
{
    QStringList folded;
    folded.reserve(tokens.size());
    for (qsizetype k = 0; k < tokens.size(); ++k) {
        const QString& token = tokens.at(k);
        if (token == QLatin1String("have") && k + 2 < tokens.size() && tokens.at(k + 1) == QLatin1String("got")) {
            const QString& next = tokens.at(k + 2);
            if (next == QLatin1String("a") || next == QLatin1String("an") || next == QLatin1String("the"))
                continue;
        }
        folded.append(token == QLatin1String("got") ? QStringLiteral("get") : token);
    }
    return folded;
}

} // namespace kavro::KavroScriptTakePlanner
