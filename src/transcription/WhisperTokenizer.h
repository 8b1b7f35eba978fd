#pragma once

// Turns the English-only speech model's tokens back into text. Tokens are
// byte-level: each text token stands for the bytes the model file lists for
// it, and a token sequence is the concatenation of those bytes, so one UTF-8
// character may be split across tokens. Text is only made from the whole
// sequence's bytes (invalid sequences replaced when shown); the bytes
// themselves are kept for measures such as the compression ratio.
//
// The model never needs text turned into tokens (no prompt, no prefix), so
// there is no encoder.

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <span>

namespace kavro {

class WhisperTokenizer {
public:
    static constexpr int endOfText = 50256;
    static constexpr int startOfTranscript = 50257;
    static constexpr int translate = 50357;
    static constexpr int transcribe = 50358;
    static constexpr int startOfLanguageModel = 50359;
    static constexpr int previous = 50360;
    static constexpr int noSpeech = 50361;
    static constexpr int noTimestamps = 50362;
    static constexpr int timestampBegin = 50363;
    static constexpr int timestampCount = 1501;
    static constexpr double timestampStep = 0.02;
    static constexpr int vocabularySize = timestampBegin + timestampCount;

    // `vocabulary`: each token's bytes by id, as the model file lists them.
    explicit WhisperTokenizer(QList<QByteArray> vocabulary);

    static bool isText(int id) { return id >= 0 && id < endOfText; }
    static bool isTimestamp(int id) { return id >= timestampBegin && id < vocabularySize; }
    // The time a timestamp token stands for, in seconds from the window's start.
    static double timestampSeconds(int id) { return (id - timestampBegin) * timestampStep; }

    // A text token's bytes; empty for special, timestamp and unknown ids.
    QByteArray bytes(int id) const;
    // The bytes of the sequence's text tokens; other tokens add nothing.
    QByteArray bytes(std::span<const int> ids) const;
    // The sequence as text, invalid UTF-8 replaced.
    QString text(std::span<const int> ids) const;

private:
    QList<QByteArray> m_vocabulary;
};

} // namespace kavro
