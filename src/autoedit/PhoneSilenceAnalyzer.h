#pragma once

#include "autoedit/PhoneSilenceAnalysis.h"
#include "autoedit/PhoneSilenceParams.h"

#include <QtCore/QList>

namespace kavro {

// Measures a recording's loudness per video frame and turns levels and silence
// settings into the frame ranges worth keeping.
class PhoneSilenceAnalyzer {
public:
    PhoneSilenceAnalyzer() = delete;

    // Frames [lower, upper).
    struct FrameRange {
        qint64 lower = 0;
        qint64 upper = 0;

        qint64 length() const { return upper - lower; }
        friend bool operator==(const FrameRange&, const FrameRange&) = default;
    };

    struct KeptRanges {
        QList<FrameRange> ranges;  // ascending, non-empty, neither overlapping nor touching
        QList<bool> keep;          // one per frame: inside a kept range
        double keptSeconds = 0;    // kept frames / fps; 0 when fps is not positive

        // The one result every invalid input gives: no ranges, no frames, 0 s.
        static const KeptRanges& empty();

        friend bool operator==(const KeptRanges&, const KeptRanges&) = default;
    };

    // Silence detection. A frame is voiced when its level is at least the
    // threshold (compared in single precision). A silent run of at least
    // minimumSilence is cut, the kept runs are widened by the padding, and runs
    // shorter than minimumClip are dropped. Empty levels, a frame rate that is
    // not a positive finite number, settings that fail
    // PhoneSilenceParams::isValid or a level that is not finite give the empty
    // result. Pure; never fails.
    static KeptRanges keptRanges(const QList<float>& levels, double fps, double threshold, double minimumSilence,
                                 double minimumClip, double padding);

    // The ranges clamped to [0, frameCount), the empty ones dropped, and the
    // overlapping or touching ones joined.
    static KeptRanges mergeRanges(QList<FrameRange> ranges, qint64 frameCount, double fps);
};

} // namespace kavro
