// The take planner's choice: preparation (limits, word cleaning, trusted
// readings of every unit, wording questions) and the chain of readings kept.

#include "autoedit/KavroScriptTakePlanner.h"

#include "autoedit/KavroScriptTakePlannerDetail.h"

#include <QtCore/QSet>

#include <algorithm>
#include <cmath>
#include <utility>

namespace kavro::KavroScriptTakePlanner {

namespace {

constexpr double maximumDuration = 86400;
constexpr qsizetype maximumScriptLength = 40000;
constexpr qsizetype maximumWords = 20000;

// Per unit: the best readings by hits, the latest readings in time, and the
// readings asked about.
constexpr qsizetype bestReadingsPerUnit = 32;
constexpr qsizetype latestReadingsPerUnit = 8;
constexpr qsizetype questionsPerUnit = 2;
constexpr qsizetype contextWords = 8;

constexpr double acceptedCoverage = 0.72;
constexpr double semanticCoverage = 0.45;
constexpr qsizetype semanticHits = 3;

bool touchesRestart(const Candidate& reading, const QList<PhoneAutoEditWord>& words,
                    const QList<SecondsRange>& restarted)
{
    const double start = words.at(reading.wordRange.lowerBound).start;
    const double end = words.at(reading.wordRange.upperBound - 1).end;
    return std::any_of(restarted.begin(), restarted.end(), [&](const SecondsRange& range) {
        return end > range.lowerBound && start < range.upperBound;
    });
}

bool missesCriticalToken(const Candidate& reading, const QStringList& script)
{
    const QSet<qint64> hits(reading.hits.begin(), reading.hits.end());
    for (qint64 i = reading.scriptRange.lowerBound; i < reading.scriptRange.upperBound; ++i) {
        if (isCriticalToken(script.at(i)) && !hits.contains(i))
            return true;
    }
    return false;
}

// Sorts stably by the key's order.
template <typename Less>
QList<Candidate> sortedStably(QList<Candidate> readings, Less less)
{
    std::stable_sort(readings.begin(), readings.end(), less);
    return readings;
}

QString questionID(const Unit& unit, const Candidate& reading)
{
    return QLatin1Char('u') + QString::number(unit.range.lowerBound) + QLatin1String("-w")
        + QString::number(reading.wordRange.lowerBound) + QLatin1Char('-')
        + QString::number(reading.wordRange.upperBound);
}

bool isWithin(const IndexRange& inner, const IndexRange& outer)
{
    return inner.lowerBound >= outer.lowerBound && inner.upperBound <= outer.upperBound;
}

bool overlaps(const IndexRange& a, const IndexRange& b)
{
    return a.count() > 0 && b.count() > 0 && a.lowerBound < b.upperBound && b.lowerBound < a.upperBound;
}

// (critical, covered, quality) compared in that order.
bool isGreater(const State& a, const State& b)
{
    if (a.critical != b.critical)
        return a.critical > b.critical;
    if (a.covered != b.covered)
        return a.covered > b.covered;
    return a.quality > b.quality;
}

} // namespace

namespace detail {

std::optional<double> scoreOf(const Scores& scores, const QString& id)
{
    const auto found = scores.constFind(id);
    if (found == scores.constEnd())
        return std::nullopt;
    return *found;
}

QString joinedWords(const QList<PhoneAutoEditWord>& words, qint64 from, qint64 to)
{
    QStringList texts;
    for (qint64 i = std::max<qint64>(from, 0); i < std::min<qint64>(to, words.size()); ++i)
        texts.append(words.at(i).word);
    return texts.join(QLatin1Char(' '));
}

CriticalTokens criticalTokensOf(const QStringList& tokens)
{
    CriticalTokens critical;
    for (const QString& token : tokens) {
        if (isNegationToken(token))
            ++critical.negations;
        else if (isNumberToken(token))
            critical.numbers.append(token);
    }
    std::sort(critical.numbers.begin(), critical.numbers.end());
    return critical;
}

QStringList spokenTokens(const Candidate& reading, const QList<PhoneAutoEditWord>& words)
{
    return normalizedTokens(joinedWords(words, reading.wordRange.lowerBound, reading.wordRange.upperBound));
}

} // namespace detail

using namespace detail;

SemanticQuestion SemanticQuestion::fromJson(const JsonReader& json)
{
    SemanticQuestion question;
    question.id = json.read<QString>("id");
    question.reference = json.read<QString>("reference");
    question.candidate = json.read<QString>("candidate");
    question.preceding = json.read<QString>("preceding");
    question.following = json.read<QString>("following");
    return question;
}

void SemanticQuestion::toJson(JsonWriter& json) const
{
    json.write("id", id);
    json.write("reference", reference);
    json.write("candidate", candidate);
    json.write("preceding", preceding);
    json.write("following", following);
}

QString PlannerError::text(Kind kind)
{
    switch (kind) {
    case Kind::invalidInput:
        return QStringLiteral(
            "The transcript or script is outside the supported editing limits. Your existing review is retained.");
    case Kind::noWords:
        return QStringLiteral("No reliable source-time words were returned. Your existing review is retained.");
    }
    return {};
}

PlannerError::PlannerError(Kind kind)
    : Error(text(kind))
    , m_kind(kind)
{
}

bool isAcceptedScore(std::optional<double> score)
{
    return score && std::isfinite(*score) && *score >= 0.88 && *score <= 1;
}

bool isLowScore(std::optional<double> score)
{
    return score && std::isfinite(*score) && *score >= 0 && *score < 0.4;
}

Prepared prepare(const QList<PhoneAutoEditWord>& words, const QString& script, const QList<SecondsRange>& restarted,
                 double duration)
{
    if (!std::isfinite(duration) || duration <= 0 || duration > maximumDuration)
        throw PlannerError(PlannerError::Kind::invalidInput);
    if (script.size() > maximumScriptLength)
        throw PlannerError(PlannerError::Kind::invalidInput);
    if (script.trimmed().isEmpty())
        throw PlannerError(PlannerError::Kind::invalidInput);
    if (words.size() > maximumWords)
        throw PlannerError(PlannerError::Kind::invalidInput);

    Prepared prepared;
    prepared.duration = duration;
    for (const PhoneAutoEditWord& word : words) {
        if (std::isfinite(word.start) && std::isfinite(word.end) && word.start >= 0 && word.start < word.end
            && word.start < duration && !normalizedTokens(word.word).isEmpty())
            prepared.words.append(word);
    }
    std::stable_sort(prepared.words.begin(), prepared.words.end(),
                     [](const PhoneAutoEditWord& a, const PhoneAutoEditWord& b) {
                         return a.start != b.start ? a.start < b.start : a.end < b.end;
                     });
    for (PhoneAutoEditWord& word : prepared.words)
        word.end = std::min(word.end, duration);
    if (prepared.words.isEmpty())
        throw PlannerError(PlannerError::Kind::noWords);

    prepared.units = scriptUnits(script);
    prepared.script = scriptTokens(prepared.units);
    if (prepared.script.isEmpty())
        throw PlannerError(PlannerError::Kind::invalidInput);
    prepared.scriptTokenCount = prepared.script.size();
    for (const SecondsRange& range : restarted) {
        if (std::isfinite(range.lowerBound) && std::isfinite(range.upperBound))
            prepared.restarted.append(range);
    }

    const QList<Token> tokens = transcriptTokens(prepared.words);
    // A script that repeats a sentence finds the same stretches of speech for
    // every unit: what they say is tokenised once.
    QHash<std::pair<qint64, qint64>, CriticalTokens> spokenCritical;
    const auto saidIn = [&](const Candidate& reading) -> const CriticalTokens& {
        const std::pair<qint64, qint64> key { reading.wordRange.lowerBound, reading.wordRange.upperBound };
        auto found = spokenCritical.find(key);
        if (found == spokenCritical.end())
            found = spokenCritical.insert(key, criticalTokensOf(spokenTokens(reading, prepared.words)));
        return *found;
    };
    QList<Candidate> candidates;
    for (const Unit& unit : std::as_const(prepared.units)) {
        const QStringList unitTokens = prepared.script.mid(unit.range.lowerBound, unit.range.count());
        QList<Candidate> accepted;
        QList<Candidate> semantic;
        for (const Candidate& reading : candidateReadings(unitTokens, unit.range.lowerBound, tokens, prepared.words)) {
            if (touchesRestart(reading, prepared.words, prepared.restarted))
                continue;
            if (missesCriticalToken(reading, prepared.script))
                continue;
            const double coverage = double(reading.hits.size()) / double(reading.scriptRange.count());
            const bool acceptable = coverage >= acceptedCoverage;
            const bool askable = reading.complete && reading.hits.size() >= semanticHits && coverage >= semanticCoverage;
            if (!acceptable && !askable)
                continue;
            const QStringList written = prepared.script.mid(reading.scriptRange.lowerBound, reading.scriptRange.count());
            if (criticalTokensOf(written) != saidIn(reading))
                continue;
            (acceptable ? accepted : semantic).append(reading);
        }

        const QList<Candidate> best = sortedStably(accepted, [](const Candidate& a, const Candidate& b) {
            if (a.hits.size() != b.hits.size())
                return a.hits.size() > b.hits.size();
            if (a.quality != b.quality)
                return a.quality > b.quality;
            return a.wordRange.lowerBound < b.wordRange.lowerBound;
        });
        const QList<Candidate> latest = sortedStably(best, [](const Candidate& a, const Candidate& b) {
            return a.wordRange.lowerBound > b.wordRange.lowerBound;
        });
        candidates.append(uniqueCandidates(best.mid(0, bestReadingsPerUnit) + latest.mid(0, latestReadingsPerUnit)));

        const QList<Candidate> asked = sortedStably(uniqueCandidates(semantic), [](const Candidate& a, const Candidate& b) {
            return a.quality > b.quality;
        });
        for (const Candidate& reading : asked.mid(0, questionsPerUnit)) {
            if (prepared.semanticQuestions.size() >= maximumQuestions)
                break;
            SemanticQuestion question;
            question.id = questionID(unit, reading);
            question.reference = unit.text;
            const qint64 first = reading.wordRange.lowerBound;
            const qint64 end = reading.wordRange.upperBound;
            question.candidate = joinedWords(prepared.words, first, end);
            question.preceding = joinedWords(prepared.words, first - contextWords, first);
            question.following = joinedWords(prepared.words, end, end + contextWords);
            Candidate asking = reading;
            asking.semanticID = question.id;
            prepared.semanticQuestions.append(question);
            candidates.append(asking);
        }

        if (candidates.size() > maximumReadings)
            throw PlannerError(PlannerError::Kind::invalidInput);
    }
    prepared.candidates = uniqueCandidates(candidates);
    return prepared;
}

QList<Candidate> chooseCandidates(const Prepared& prepared, const Scores& scores)
{
    QList<Candidate> eligible;
    for (const Candidate& reading : prepared.candidates) {
        if (!reading.semanticID || isAcceptedScore(scoreOf(scores, *reading.semanticID)))
            eligible.append(reading);
    }
    std::stable_sort(eligible.begin(), eligible.end(), [](const Candidate& a, const Candidate& b) {
        if (a.scriptRange.upperBound != b.scriptRange.upperBound)
            return a.scriptRange.upperBound < b.scriptRange.upperBound;
        return a.wordRange.upperBound < b.wordRange.upperBound;
    });

    const double wordCount = double(prepared.words.size());
    QList<State> states;
    states.reserve(eligible.size());
    for (qsizetype i = 0; i < eligible.size(); ++i) {
        const Candidate& reading = eligible.at(i);
        const qint64 covered = reading.semanticID ? reading.scriptRange.count() : reading.hits.size();
        const qint64 critical = std::count_if(reading.hits.begin(), reading.hits.end(), [&](qint64 hit) {
            return hit >= 0 && hit < prepared.script.size() && isCriticalToken(prepared.script.at(hit));
        });
        // Later readings score a little higher: of two equal takes, the
        // presenter's last one wins.
        const double lateness = wordCount > 0 ? 0.015 * (double(reading.wordRange.upperBound) / wordCount) : 0;
        const double base = lateness - 1.2 * double(reading.foreignWords) + double(covered) * reading.quality
            + (reading.complete ? 0.15 : 0);

        State state { critical, covered, base - 0.35, -1 };
        for (qsizetype j = 0; j < i; ++j) {
            const Candidate& before = eligible.at(j);
            if (reading.scriptRange.lowerBound < before.scriptRange.upperBound
                || reading.wordRange.lowerBound < before.wordRange.upperBound)
                continue;
            const qint64 gap = reading.wordRange.lowerBound - before.wordRange.upperBound;
            const double penalty = gap == 0 ? 0 : 0.8 + std::min(0.025 * double(gap), 2.0);
            const State& previous = states.at(j);
            const State extended { previous.critical + critical, previous.covered + covered,
                                   previous.quality + base - penalty - 0.35, j };
            if (isGreater(extended, state))
                state = extended;
        }
        states.append(state);
    }

    qsizetype last = -1;
    for (qsizetype i = 0; i < states.size(); ++i) {
        if (last < 0 || isGreater(states.at(i), states.at(last)))
            last = i;
    }
    QList<Candidate> chain;
    for (qint64 i = last; i >= 0; i = states.at(i).previous)
        chain.prepend(eligible.at(i));
    return chain;
}

QList<Candidate> applySemanticReadings(const QList<Candidate>& chain, const Prepared& prepared, const Scores& scores,
                                       const AlternateProofs& proofs)
{
    QList<Candidate> semantic;
    for (const Candidate& reading : prepared.candidates) {
        if (reading.semanticID)
            semantic.append(reading);
    }
    semantic = sortedStably(semantic, [](const Candidate& a, const Candidate& b) { return a.quality > b.quality; });

    QList<Candidate> result = chain;
    for (const Candidate& paraphrase : std::as_const(semantic)) {
        const std::optional<double> score = scoreOf(scores, *paraphrase.semanticID);
        if (isAcceptedScore(score))
            continue;
        QList<Candidate> inside;
        QList<Candidate> others;
        for (const Candidate& reading : std::as_const(result)) {
            if (isWithin(reading.scriptRange, paraphrase.scriptRange) && isWithin(reading.wordRange, paraphrase.wordRange))
                inside.append(reading);
            else
                others.append(reading);
        }
        if (inside.isEmpty())
            continue;

        const auto proof = proofs.constFind(*paraphrase.semanticID);
        if (isLowScore(score) && proof != proofs.constEnd() && proof->resolution == WordingResolution::mismatch) {
            result.removeIf([&](const Candidate& reading) { return isWithin(reading.scriptRange, paraphrase.scriptRange); });
            continue;
        }

        const QSet<qint64> paraphraseHits(paraphrase.hits.begin(), paraphrase.hits.end());
        const bool holdsAllHits = std::all_of(inside.begin(), inside.end(), [&](const Candidate& reading) {
            return std::all_of(reading.hits.begin(), reading.hits.end(),
                               [&](qint64 hit) { return paraphraseHits.contains(hit); });
        });
        const bool overlapsOthers = std::any_of(others.begin(), others.end(), [&](const Candidate& reading) {
            return overlaps(reading.scriptRange, paraphrase.scriptRange)
                || overlaps(reading.wordRange, paraphrase.wordRange);
        });
        if (holdsAllHits && !overlapsOthers) {
            others.append(paraphrase);
            result = others;
        }
    }
    std::stable_sort(result.begin(), result.end(), [](const Candidate& a, const Candidate& b) {
        return a.wordRange.lowerBound < b.wordRange.lowerBound;
    });
    return result;
}

} // namespace kavro::KavroScriptTakePlanner
