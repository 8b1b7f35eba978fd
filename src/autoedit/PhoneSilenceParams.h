#pragma once

#include "base/Json.h"

namespace kavro {

// Silence settings. `threshold` is a level (dB above -60 dBFS, 0…60): a frame
// at least this loud is voiced. A silent run at least `minimumSilence` seconds
// long is cut, a kept run shorter than `minimumClip` seconds is dropped, and
// kept runs are widened by `padding` seconds on both sides.
struct PhoneSilenceParams {
    double threshold = 0;
    double minimumSilence = 0;
    double minimumClip = 0;
    double padding = 0;

    // Every value finite and within its range: threshold 0…60, minimumSilence
    // 0.05…5, minimumClip 0…2, padding 0…0.5 (negative zero counts as zero).
    bool isValid() const;
    static bool isValid(double threshold, double minimumSilence, double minimumClip, double padding);

    // All four keys are required; ranges are not checked when decoding.
    static PhoneSilenceParams fromJson(const JsonReader& json);
    void toJson(JsonWriter& json) const;

    friend bool operator==(const PhoneSilenceParams&, const PhoneSilenceParams&) = default;
};

} // namespace kavro
