#pragma once

// A movie of a voice reading lines of a script, made at test time: libespeak-ng
// speaks each line, its word events give every word's start and end, and the
// FFmpeg libraries mux the speech (AAC) with a small H.264 video into an MP4.

#include "model/PhoneAutoEditWord.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <optional>

namespace kavro::testing {

struct SpokenLine {
    QString text;            // plain words; ASCII keeps word positions simple
    double pauseAfter = 0.8; // seconds of digital silence after the line
};

struct SpokenScriptMovie {
    QString path;
    double duration = 0;                  // seconds of the audio track (the video matches it)
    int sampleRate = 0;                   // of the speech
    QList<PhoneAutoEditWord> words;       // each spoken word with its movie time, no confidence
};

struct SpokenScriptOptions {
    double leadIn = 0.5;   // seconds of silence before the first line
    int wordsPerMinute = 160;
    double frameRate = 30;
    // When set: steady white noise at this RMS level (dBFS) under the whole
    // track, a room the microphone hears (from a fixed seed, so every run is
    // the same).
    std::optional<double> roomNoiseDBFS;
};

// The voice alone: mono samples in -1…1 and each spoken word's time in them.
struct SpokenScriptSpeech {
    QVector<float> samples;
    int sampleRate = 0;
    QList<PhoneAutoEditWord> words;
};

// Speaks `lines` in order. A word starts where the synthesizer's word event
// puts it and ends where the next word of its line starts, or where the
// line's sound ends; the line's leading and trailing silence is trimmed, so
// the pauses are exactly as given. Throws SyntheticMediaError. The
// synthesizer is process-wide state: calls are serialised.
SpokenScriptSpeech speakScript(const QList<SpokenLine>& lines, const SpokenScriptOptions& options = {});

// Speaks `lines` as speakScript does and writes the movie to `path` (".mp4").
// Throws SyntheticMediaError.
SpokenScriptMovie writeSpokenScriptMovie(const QString& path, const QList<SpokenLine>& lines,
                                         const SpokenScriptOptions& options = {});

} // namespace kavro::testing
