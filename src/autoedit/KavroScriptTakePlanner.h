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

#include "model/PhoneAutoEditWord.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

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

} // namespace kavro::KavroScriptTakePlanner
