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
// At most this many words ("uh", "I mean") lie between a sentence's opening
// words and the fresh start that reads on from inside the sentence.
constexpr qint64 restartGapWords = 3;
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


// The words each hit of a reading came from (first and last word of its
// token), matched from the end: a word said twice is matched at its later
// copy, where the reading goes on. Empty when a hit has no word to match.
QList<std::pair<qint64, qint64>> hitWords(const Candidate& reading, const QStringList& script,
                                          const QList<PhoneAutoEditWord>& words)
{
    const qint64 first = std::max<qint64>(reading.wordRange.lowerBound, 0);
    const qint64 end = std::min<qint64>(reading.wordRange.upperBound, words.size());
    if (first >= end)
        return {};
    const QList<Token> tokens = transcriptTokens(words.mid(first, end - first));
    QList<std::pair<qint64, qint64>> matched(reading.hits.size());
    qsizetype next = tokens.size() - 1;
    for (qsizetype h = reading.hits.size() - 1; h >= 0; --h) {
        const qint64 hit = reading.hits.at(h);
        if (hit < 0 || hit >= script.size())
            return {};
        while (next >= 0 && tokens.at(next).text != script.at(hit))
            --next;
        if (next < 0)
            return {};
        matched[h] = { first + tokens.at(next).word, first + tokens.at(next).lastWord };
        --next;
    }
    return matched;
}

// The part of a reading made of its hits from..<to, with the words they came
// from.
Candidate pieceOf(const Candidate& reading, const QList<std::pair<qint64, qint64>>& matched, qsizetype from,
                  qsizetype to)
{
    Candidate piece;
    piece.hits = reading.hits.mid(from, to - from);
    piece.scriptRange = { piece.hits.front(), piece.hits.back() + 1 };
    piece.wordRange = { matched.at(from).first, matched.at(to - 1).second + 1 };
    qint64 covered = 0;
    qint64 highest = piece.wordRange.lowerBound - 1;
    for (qsizetype h = from; h < to; ++h) {
        const qint64 start = std::max(matched.at(h).first, highest + 1);
        covered += std::max<qint64>(matched.at(h).second - start + 1, 0);
        highest = std::max(highest, matched.at(h).second);
    }
    piece.foreignWords = piece.wordRange.count() - covered;
    piece.quality = reading.quality;
    return piece;
}

// The unit holding a script index (units are contiguous from 0).
const Unit* unitOf(const QList<Unit>& units, qint64 index)
{
    const auto found = std::upper_bound(units.begin(), units.end(), index,
                                        [](qint64 value, const Unit& unit) { return value < unit.range.upperBound; });
    return found != units.end() && found->range.lowerBound <= index ? &*found : nullptr;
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

namespace {

// A reading cut where it says a word again: where the foreign words between
// two of its hits (at most a few) say the later hit's word, the presenter
// broke off and read on, and the words in between are no part of it. The
// reading itself when it has no such place.
QList<Candidate> resaidPieces(const Candidate& reading, const Prepared& prepared)
{
    const QList<std::pair<qint64, qint64>> matched = hitWords(reading, prepared.script, prepared.words);
    QList<Candidate> pieces;
    qsizetype from = 0;
    for (qsizetype h = 0; h + 1 < matched.size(); ++h) {
        const qint64 gapStart = matched.at(h).second + 1;
        const qint64 gapEnd = matched.at(h + 1).first;
        if (gapEnd <= gapStart || gapEnd - gapStart > restartGapWords)
            continue;
        if (!normalizedTokens(joinedWords(prepared.words, gapStart, gapEnd))
                 .contains(prepared.script.at(reading.hits.at(h + 1))))
            continue;
        pieces.append(pieceOf(reading, matched, from, h + 1));
        from = h + 1;
    }
    pieces.append(from == 0 ? reading : pieceOf(reading, matched, from, matched.size()));
    return pieces;
}

// The opening a reading cut before script index `upTo` keeps: its hits
// before it, with the words they came from. Nothing when no hit is left, or
// when the kept part does not read the script from the reading's start to
// `upTo` as the script does: most of its tokens, every negation and number,
// no other count of them said.
std::optional<Candidate> openingOf(const Candidate& reading, qint64 from, qint64 upTo, const Prepared& prepared)
{
    const QList<std::pair<qint64, qint64>> matched = hitWords(reading, prepared.script, prepared.words);
    const qsizetype kept =
        std::lower_bound(reading.hits.begin(), reading.hits.end(), upTo) - reading.hits.begin();
    if (matched.isEmpty() || kept == 0 || upTo <= from)
        return std::nullopt;
    const Candidate piece = pieceOf(reading, matched, 0, kept);
    if (piece.hits.front() < from || double(piece.hits.size()) / double(upTo - from) < acceptedCoverage)
        return std::nullopt;
    const QSet<qint64> hits(piece.hits.begin(), piece.hits.end());
    for (qint64 i = from; i < upTo; ++i) {
        if (isCriticalToken(prepared.script.at(i)) && !hits.contains(i))
            return std::nullopt;
    }
    if (criticalTokensOf(prepared.script.mid(from, upTo - from)) != criticalTokensOf(spokenTokens(piece, prepared.words)))
        return std::nullopt;
    return piece;
}

// The unit's first words said right before a fresh start (at most a few
// words before it) that are too few to be a reading of their own ("Each one,
// uh, one costs…"): the words read the unit's tokens from its start to a
// script word at or after the fresh start's first, exactly and from the start
// of a word. The result is cut before the fresh start's first script word.
std::optional<Candidate> saidOpening(const Candidate& fresh, const Unit& unit, qint64 freeFrom, const Prepared& prepared)
{
    const QStringList& script = prepared.script;
    const qint64 first = fresh.scriptRange.lowerBound;
    for (qint64 gap = 0; gap <= restartGapWords; ++gap) {
        const qint64 end = fresh.wordRange.lowerBound - gap;
        if (end <= freeFrom)
            break;
        for (qint64 stop = fresh.scriptRange.upperBound; stop >= first; --stop) {
            const qint64 count = stop - unit.range.lowerBound;
            const qint64 from = std::max(freeFrom, end - count);
            const QList<Token> tokens = transcriptTokens(prepared.words.mid(from, end - from));
            const qsizetype start = tokens.size() - count;
            if (start < 0 || (start > 0 && tokens.at(start - 1).lastWord >= tokens.at(start).word))
                continue;
            bool reads = true;
            for (qint64 t = 0; t < count && reads; ++t)
                reads = tokens.at(start + t).text == script.at(unit.range.lowerBound + t);
            if (!reads)
                continue;
            Candidate opening;
            for (qint64 i = unit.range.lowerBound; i < first; ++i)
                opening.hits.append(i);
            opening.scriptRange = { unit.range.lowerBound, first };
            opening.wordRange = { from + tokens.at(start).word,
                                  from + tokens.at(start + (first - unit.range.lowerBound) - 1).lastWord + 1 };
            opening.quality = fresh.quality;
            if (touchesRestart(opening, prepared.words, prepared.restarted))
                return std::nullopt;
            return opening;
        }
    }
    return std::nullopt;
}

// The negations and numbers a reading says once the words it says again
// are cut: "not, not going" re-says a negation the script has once, and the
// chain keeps it once (mendRestarts).
CriticalTokens saidWithoutRestarts(const Candidate& reading, const Prepared& prepared)
{
    QStringList said;
    for (const Candidate& piece : resaidPieces(reading, prepared))
        said.append(spokenTokens(piece, prepared.words));
    return criticalTokensOf(said);
}

// A presenter who breaks off inside a sentence and reads on from a word at
// or before the break leaves readings the chain cannot hold together as they
// are: "each one costs costs less" is one reading holding both copies of
// "costs"; in "each one costs less than, uh, less than fifty dollars" the
// opening reading may win the chain alone (it covers more), dropping the end
// of the sentence with its number; in "each one costs, uh, costs less" the
// fresh start may win alone and miss the opening. Each way the sentence is
// kept once and whole, joined from the opening up to the fresh start's first
// script word and the fresh start:
// - a reading is cut where it says a word again (`resaidPieces`); preparation
//   already judged its negations and numbers without the words cut there;
// - a reading that stops inside its unit is joined with a reading of the same
//   unit starting at most a few words after it that goes back to a script
//   word it said and reads on further, with no other kept reading said in
//   between;
// - a reading that starts inside its unit takes the opening from a reading of
//   the same unit ending at most a few words before it, or, when the opening
//   is too short for a reading, from the words said there if they read the
//   script's first words exactly.
// The opening must read the words it keeps as the script does (most of them,
// every negation and number); the words between the two parts (the repeated
// words and any filler) belong to no reading and are cut with the false start.
QList<Candidate> mendRestarts(const QList<Candidate>& chain, const Prepared& prepared)
{
    QList<Candidate> mended;
    for (const Candidate& reading : chain)
        mended.append(reading.semanticID ? QList<Candidate> { reading } : resaidPieces(reading, prepared));

    // Readings that stop inside their unit, in word order; a fresh start
    // joined on is looked at in turn, as it may break off again.
    for (qsizetype r = 0; r < mended.size(); ++r) {
        const Candidate reading = mended.at(r);
        const Unit* unit = reading.semanticID ? nullptr : unitOf(prepared.units, reading.scriptRange.lowerBound);
        if (!unit || reading.scriptRange.upperBound >= unit->range.upperBound)
            continue;
        std::optional<Candidate> bestFresh;
        std::optional<Candidate> bestOpening;
        for (const Candidate& fresh : prepared.candidates) {
            if (fresh.semanticID || !isWithin(fresh.scriptRange, unit->range)
                || fresh.scriptRange.lowerBound <= reading.scriptRange.lowerBound
                || fresh.scriptRange.lowerBound >= reading.scriptRange.upperBound
                || fresh.scriptRange.upperBound <= reading.scriptRange.upperBound
                || fresh.wordRange.lowerBound < reading.wordRange.upperBound
                || fresh.wordRange.lowerBound - reading.wordRange.upperBound > restartGapWords)
                continue;
            if (bestFresh
                && (fresh.scriptRange.upperBound < bestFresh->scriptRange.upperBound
                    || (fresh.scriptRange.upperBound == bestFresh->scriptRange.upperBound
                        && fresh.hits.size() <= bestFresh->hits.size())))
                continue;
            // The join never reaches across another kept reading: one said
            // between the break and the end of the fresh start would land
            // inside this sentence, out of the script's order.
            const IndexRange reach { reading.wordRange.upperBound, fresh.wordRange.upperBound };
            const bool clashes = std::any_of(mended.begin(), mended.end(), [&](const Candidate& other) {
                return !(other == reading)
                    && (overlaps(other.scriptRange, fresh.scriptRange) || overlaps(other.wordRange, reach));
            });
            if (clashes)
                continue;
            std::optional<Candidate> opening =
                openingOf(reading, reading.scriptRange.lowerBound, fresh.scriptRange.lowerBound, prepared);
            if (!opening)
                continue;
            bestFresh = fresh;
            bestOpening = std::move(opening);
        }
        if (!bestFresh)
            continue;
        mended[r] = *bestOpening;
        mended.insert(r + 1, *bestFresh);
    }

    const QList<Candidate> pieces = mended;
    for (const Candidate& reading : pieces) {
        const Unit* unit = reading.semanticID ? nullptr : unitOf(prepared.units, reading.scriptRange.lowerBound);
        if (!unit || reading.scriptRange.lowerBound <= unit->range.lowerBound)
            continue;
        const IndexRange opening { unit->range.lowerBound, reading.scriptRange.lowerBound };
        qint64 freeFrom = 0;
        bool openingRead = false;
        for (const Candidate& other : std::as_const(mended)) {
            openingRead = openingRead || overlaps(other.scriptRange, opening);
            if (other.wordRange.upperBound <= reading.wordRange.lowerBound)
                freeFrom = std::max(freeFrom, other.wordRange.upperBound);
        }
        if (openingRead)
            continue;
        std::optional<Candidate> best;
        for (const Candidate& before : prepared.candidates) {
            if (before.semanticID || !isWithin(before.scriptRange, unit->range)
                || before.scriptRange.lowerBound >= opening.upperBound || before.wordRange.lowerBound < freeFrom
                || before.wordRange.upperBound > reading.wordRange.lowerBound
                || reading.wordRange.lowerBound - before.wordRange.upperBound > restartGapWords)
                continue;
            const std::optional<Candidate> piece = openingOf(before, opening.lowerBound, opening.upperBound, prepared);
            if (!piece)
                continue;
            if (!best || piece->wordRange.upperBound > best->wordRange.upperBound
                || (piece->wordRange.upperBound == best->wordRange.upperBound
                    && piece->hits.size() > best->hits.size()))
                best = piece;
        }
        if (!best)
            best = saidOpening(reading, *unit, freeFrom, prepared);
        if (best)
            mended.append(*best);
    }
    std::stable_sort(mended.begin(), mended.end(), [](const Candidate& a, const Candidate& b) {
        return a.wordRange.lowerBound < b.wordRange.lowerBound;
    });
    return mended;
}

} // namespace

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
            const CriticalTokens writtenCritical = criticalTokensOf(written);
            if (writtenCritical != saidIn(reading) && writtenCritical != saidWithoutRestarts(reading, prepared))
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
    return mendRestarts(chain, prepared);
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
