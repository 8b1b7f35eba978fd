#pragma once

// The take planner compares what was said with what was written. This header
// holds its text layer (script and transcript text as comparable tokens, the
// script cut into sentence-sized units) and its alignment core (every stretch
// of speech that reads a unit, or a part of one). Everything here is a pure
// function of its arguments and may run on any thread.
//
// A token is lower-case text. A number token is "#" followed by the decimal
// value of a signed 64-bit integer without leading zeros ("#7", "#2500"): a
// number written in digits or spoken in words reads the same.
//
// On top of that layer the planner chooses: `prepare` finds and sorts the
// readings of every unit and turns doubtful ones into wording questions,
// `chooseCandidates` and `applySemanticReadings` keep one reading of each
// passage, and the wording checks pick the questions whose audio is recognised
// a second time and judge that second transcript. Last, `plan` turns the
// chosen readings and the audio levels into kept and deleted sections.

#include "autoedit/PhoneAutoEditResult.h"
#include "autoedit/PhoneSilenceAnalyzer.h"
#include "autoedit/PhoneSilenceParams.h"
#include "base/Error.h"
#include "base/Json.h"
#include "model/PhoneAutoEditWord.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <array>

#include <optional>

namespace kavro::KavroScriptTakePlanner {

// A half-open range of indices: lowerBound ..< upperBound.
struct IndexRange {
    qint64 lowerBound = 0;
    qint64 upperBound = 0;

    qint64 count() const { return upperBound - lowerBound; }

    friend bool operator==(const IndexRange&, const IndexRange&) = default;
};

// One sentence-sized passage of the script.
struct Unit {
    // Indices into the script's token list (scriptTokens of all units).
    IndexRange range;
    // The passage's words as written, joined by single spaces.
    QString text;

    friend bool operator==(const Unit&, const Unit&) = default;
};

// One transcript token and the words it came from: `word` ... `lastWord`
// differ only for a spoken number merged over several words.
struct Token {
    QString text;
    qint64 word = 0;
    qint64 lastWord = 0;

    friend bool operator==(const Token&, const Token&) = default;
};

// One stretch of speech that reads a unit, or a part of one.
struct Candidate {
    // From the first to one past the last matched script token.
    IndexRange scriptRange;
    // The script token indices matched exactly, ascending.
    QList<qint64> hits;
    // The transcript words the reading covers.
    IndexRange wordRange;
    double quality = 0;
    // Words in wordRange that no matched token came from.
    qint64 foreignWords = 0;
    // Set only on readings that become wording questions.
    std::optional<QString> semanticID;
    // The reading spans its whole unit.
    bool complete = false;

    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// Any text as tokens: lower-cased, "’" read as "'", commas between digits
// dropped, split at every character that is neither a letter, a number nor
// "'", integers in ASCII digits as number tokens, spoken number phrases as one
// number token, and the usual contractions as two tokens ("can't" is "can",
// "not").
QStringList normalizedTokens(const QString& text);

// The script cut into units at ". ! ? ;" and line ends, with long stretches
// chunked (at a comma once a unit holds 7 tokens, and before a word that would
// take a unit of 20 tokens or more to 29). Ranges are contiguous from 0.
QList<Unit> scriptUnits(const QString& script);

// The script's token list that the units' ranges index: the tokens of each
// unit's text, one unit after the other. (Tokenising the whole script at once
// would read a number spoken across a sentence end, "twenty. Five", as one
// number and shift every later range.)
QStringList scriptTokens(const QList<Unit>& units);

// The tokens of transcript words in word order (the words sorted by start
// time). A number spoken over up to 8 words becomes one token.
QList<Token> transcriptTokens(const QList<PhoneAutoEditWord>& words);

// Every reading of one unit in the transcript, found by local alignment.
// `unitTokens` are the unit's script tokens and `firstIndex` the script index
// of the first of them; `tokens` are transcriptTokens(words).
QList<Candidate> candidateReadings(const QStringList& unitTokens, qint64 firstIndex,
                                   const QList<Token>& tokens, const QList<PhoneAutoEditWord>& words);

// `candidates` without duplicates, in input order. Two readings are the same
// when their script range, word range and semantic id are.
QList<Candidate> uniqueCandidates(const QList<Candidate>& candidates);

// "not", "no", "never" and "without".
bool isNegationToken(const QString& token);
bool isNumberToken(const QString& token);
// A negation or a number: a reading that drops or changes one says something
// else than the script, however well the rest matches.
bool isCriticalToken(const QString& token);

// ---------------------------------------------------------------------------
// Candidates and choice

// A closed range of source seconds.
struct SecondsRange {
    double lowerBound = 0;
    double upperBound = 0;

    friend bool operator==(const SecondsRange&, const SecondsRange&) = default;
};

// A complete reading whose wording differs from the script, asked of the
// account service: is it the same passage said otherwise?
struct SemanticQuestion {
    // "u" + the unit's first script index + "-w" + the reading's first word
    // + "-" + its word end: "u12-w340-352".
    QString id;
    // What the script says (the unit's text).
    QString reference;
    // What was said (the reading's words).
    QString candidate;
    // Up to 8 words before and after the reading.
    QString preceding;
    QString following;

    static SemanticQuestion fromJson(const JsonReader& json);
    void toJson(JsonWriter& json) const;

    friend bool operator==(const SemanticQuestion&, const SemanticQuestion&) = default;
};

// What preparation found; every later stage of the edit reads it.
struct Prepared {
    // At most maximumQuestions.
    QList<SemanticQuestion> semanticQuestions;
    qint64 scriptTokenCount = 0;
    // The usable transcript words sorted by start, ends clamped to `duration`.
    QList<PhoneAutoEditWord> words;
    // The script's tokens (scriptTokens of `units`).
    QStringList script;
    QList<Unit> units;
    // At most maximumReadings, without duplicates; a question's reading
    // carries its id in semanticID.
    QList<Candidate> candidates;
    double duration = 0;
    // Source ranges the caller marked as restarted (finite bounds only); no
    // reading touching one is kept.
    QList<SecondsRange> restarted;
};

class PlannerError : public Error {
public:
    enum class Kind { invalidInput, noWords };

    explicit PlannerError(Kind kind);

    Kind kind() const noexcept { return m_kind; }
    static QString text(Kind kind);

private:
    Kind m_kind;
};

// The verdict of a second, local recognition on one wording question.
enum class WordingResolution { equivalent, mismatch, unavailable };

constexpr auto rawValueTable(WordingResolution)
{
    return std::to_array<RawValue<WordingResolution>>({
        { WordingResolution::equivalent, "equivalent" },
        { WordingResolution::mismatch, "mismatch" },
        { WordingResolution::unavailable, "unavailable" },
    });
}

// The second recognition's verdict on one question; an equivalent one also
// names the script tokens it matched and the words that matched them.
struct AlternateProof {
    WordingResolution resolution = WordingResolution::unavailable;
    QList<qint64> hits;
    QList<PhoneAutoEditWord> words;

    friend bool operator==(const AlternateProof&, const AlternateProof&) = default;
};

// The best chain ending at one reading, while choosing.
struct State {
    qint64 critical = 0;
    qint64 covered = 0;
    double quality = 0;
    // The preceding reading of the chain, -1 for none.
    qint64 previous = -1;
};

// Judgement scores of the account service by question id (0...1); an id may
// be missing.
using Scores = QHash<QString, double>;
// The second recognition's words (source seconds) by question id.
using Alternates = QHash<QString, QList<PhoneAutoEditWord>>;
using AlternateProofs = QHash<QString, AlternateProof>;

constexpr qint64 maximumQuestions = 32;
constexpr qint64 maximumReadings = 8000;

// A score that accepts a question's reading as the script's passage
// (finite, 0.88 ... 1), and one that rejects it (0 ... below 0.4).
bool isAcceptedScore(std::optional<double> score);
bool isLowScore(std::optional<double> score);

// Checks the inputs against the editing limits, cleans the words, and
// collects the trusted readings of every unit and the wording questions.
// Throws PlannerError: invalidInput outside the limits (and past
// maximumReadings), noWords when no word is usable.
Prepared prepare(const QList<PhoneAutoEditWord>& words, const QString& script, const QList<SecondsRange>& restarted,
                 double duration);

// The chain of non-overlapping readings, in order, that reads most of the
// script: most negations and numbers, then most covered tokens, then the best
// quality. Readings of questions take part only when their score accepts them.
QList<Candidate> chooseCandidates(const Prepared& prepared, const Scores& scores);

// The chain after the questions that were not accepted: a passage proven to
// say something else loses its fragments; a paraphrase that holds all of its
// fragments' matches replaces them. Ordered by first word.
QList<Candidate> applySemanticReadings(const QList<Candidate>& chain, const Prepared& prepared, const Scores& scores,
                                       const AlternateProofs& proofs);

// ---------------------------------------------------------------------------
// Wording checks and alternate proofs

// One wording question with the time of its reading and the audio window a
// second recognition listens to.
struct WordingCheck {
    QString id;
    QString reference;
    QString candidate;
    // The reading's first word start and last word end.
    double sourceStart = 0;
    double sourceEnd = 0;
    // sourceStart - 0.4 ... sourceEnd + 2, within 0 ... the duration.
    double start = 0;
    double end = 0;

    friend bool operator==(const WordingCheck&, const WordingCheck&) = default;
};

// Limits of the local recheck: windows each at most 20 s, at most 12, at most
// 120 s together; at most 500 words heard in one window.
constexpr double maximumRecheckWindow = 20;
constexpr qint64 maximumRecheckWindows = 12;
constexpr double maximumRecheckTotal = 120;
constexpr qint64 maximumAlternateWords = 500;

// One check per question whose reading is found, in question order.
QList<WordingCheck> wordingChecks(const Prepared& prepared);

// The checks worth a second recognition: low-scored questions whose reading
// holds a reading of the chain, while the windows stay within their limits (a
// window that does not fit is skipped; later ones are still considered).
QList<WordingCheck> localRecheckChecks(const Prepared& prepared, const Scores& scores);

// The verdict of the second recognition for every question whose reading is
// found: equivalent when it read the script's passage in the same place,
// mismatch when it heard the first reading's own words again or other
// negations or numbers, else unavailable.
AlternateProofs alternateProofs(const Prepared& prepared, const Alternates& alternates);

// "have got a/an/the" as "got ...", then every "got" as "get": "have got a"
// and "get a" compare equal.
QStringList foldHaveGot(const QStringList& tokens);

// ---------------------------------------------------------------------------
// The plan: sections of the recording

// The chosen readings, judged and proven, cut into consecutive kept and
// deleted sections that tile the recording from 0 (ids 1, 2, 3... in time
// order), with the notices that concern the whole result. The chosen words are
// kept whole where the recogniser timed them plausibly; elsewhere the silence
// settings decide. `automaticSilence` (the settings came from calibration)
// allows the local corrections at stretched first words. Invalid levels, frame
// rate or settings give a result without sections and with one notice; never
// throws.
PhoneAutoEditResult plan(const Prepared& prepared, const QList<float>& levels, double fps,
                         const PhoneSilenceParams& params, const Scores& scores, const Alternates& alternates,
                         bool automaticSilence);

// `words` with the start of some readings' first word moved later: where the
// recogniser stretched a reading's first word back over the pause before it,
// the word starts where the sound of the run before frame `frameCount` does.
// `globalRuns` are the recording's sounding runs (no padding, no minimum
// length); with `automaticSilence` a pause hidden in the word may be found with
// local settings instead.
QList<PhoneAutoEditWord> refineLeadingWords(const QList<Candidate>& chosen, const QList<PhoneAutoEditWord>& words,
                                            const QList<PhoneSilenceAnalyzer::FrameRange>& globalRuns,
                                            const QList<float>& levels, bool automaticSilence, qint64 frameCount,
                                            double fps, const PhoneSilenceParams& params);

} // namespace kavro::KavroScriptTakePlanner
