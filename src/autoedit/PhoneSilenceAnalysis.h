#pragma once

#include <QtCore/QList>

namespace kavro {

// The measured loudness of one recording: one level per video frame, level i
// belonging to the audio at movie time i / fps. A level is 20·log10(RMS) + 60
// clamped to 0…60 (0 is -60 dBFS or quieter, 60 is full scale). The count
// follows the audio that was decoded, not the video's frame count: consumers
// bound frame indexes by it.
struct PhoneSilenceAnalysis {
    double fps = 30;        // the video's frame rate as a single-precision value, widened
    QList<float> levels;

    friend bool operator==(const PhoneSilenceAnalysis&, const PhoneSilenceAnalysis&) = default;
};

} // namespace kavro
