#pragma once

#include "autoedit/PhoneSilenceParams.h"
#include "model/KavroPausePacing.h"
#include "model/PhoneAutoEditWord.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>
#include <utility>

namespace kavro {

// Chooses the silence threshold of one recording from the recording itself:
// between the loudness of confidently recognized words and the frames well
// away from every word. Pure functions, callable from any thread.
namespace KavroAutomaticSilence {

struct Calibration {
    PhoneSilenceParams params;   // calibrated threshold (level units), the pacing's lengths, minimum clip 0.2
    double confidence = 0;       // 0…0.95; 0 when nothing could be measured
    QString explanation;         // one sentence for the user

    friend bool operator==(const Calibration&, const Calibration&) = default;
};

// A half-open frame range; empty when upper <= lower.
struct FrameRange {
    qsizetype lower = 0;
    qsizetype upper = 0;
    bool isEmpty() const { return upper <= lower; }
    friend bool operator==(const FrameRange&, const FrameRange&) = default;
};

// Linear interpolation between neighbouring ranks of the sorted values; 0 for none.
double percentile(QList<double> values, double q);

// The frames of [a, b) over `count` levels at `fps`, cut at the end of the levels;
// empty for a negative or non-finite start, a non-finite end, or a >= b.
FrameRange frameSpan(qsizetype count, double a, double b, double fps);

// A word's plausible spoken length: 0.075 s per user-perceived character, 0.75…1.4 s.
double plausibleLength(const QString& text);
// Finite confidence in 0.5…1, finite times, a start not below 0 and a length
// from 0.04 s to its plausible length.
bool isReliable(const PhoneAutoEditWord& word);

Calibration calibrate(const QList<float>& levels, const QList<PhoneAutoEditWord>& words,
                      KavroPausePacing pacing, double fps);

// The (threshold, minimum silence) that finds a pause hidden at the start of a
// stretched word recognized over [start, end), judged against the words that
// follow it; nothing when the levels do not show such a pause.
std::optional<std::pair<double, double>> localSettings(const QList<float>& levels, const QString& text,
                                                       const QList<PhoneAutoEditWord>& following, double fps,
                                                       double start, double end, const PhoneSilenceParams& params);

} // namespace KavroAutomaticSilence
} // namespace kavro
