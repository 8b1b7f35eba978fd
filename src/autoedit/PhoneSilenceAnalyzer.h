#pragma once

#include "autoedit/PhoneSilenceAnalysis.h"
#include "autoedit/PhoneSilenceParams.h"
#include "base/CancellationToken.h"
#include "base/Error.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <qcoro/qcorotask.h>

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

    // Why a recording could not be measured.
    class AnalysisError : public Error {
    public:
        enum class Kind {
            reader,  // the audio could not be read; the sentence says why
            noVideo, // "This file has no video track."
        };

        static AnalysisError reader(QString sentence);
        static AnalysisError noVideo();

        Kind kind() const noexcept { return m_kind; }

    private:
        AnalysisError(Kind kind, QString sentence);
        Kind m_kind;
    };

    // The most levels one measurement makes (a day at 240 frames a second):
    // a damaged header that claims a longer movie cannot exhaust memory.
    static constexpr qint64 maximumLevels = 86400LL * 240;

    // Measures the movie at `path`: one level per video frame at the video's
    // frame rate (as a single-precision value; 30 when unknown), from the first
    // audio track. Samples are placed at their movie time, so level i belongs
    // to movie time i / fps even when the audio starts late or pauses (a pause
    // of at least 81/16,000 s counts as digital silence). A movie without
    // audio gets max(1, round(fps × duration)) levels of 60. The probe and
    // the reading run on workers; the token is checked before every audio
    // buffer, and a cancelled measurement throws CancellationError, never
    // partial levels. Throws AnalysisError, the probe's MediaProbeError for a
    // file that is not a playable movie, or CancellationError.
    static QCoro::Task<PhoneSilenceAnalysis> measure(QString path, CancellationToken cancellation = {});

    // The frame rate `measure` counts levels at for a probed one: the probed
    // rate as a single-precision value, 30 when that is not a positive finite
    // number (0, negative, NaN, or too large for single precision).
    static double measuringFrameRate(double probedFrameRate);

    // The level analysis itself, blocking: reads the first audio track of
    // `path` for a movie of `duration` seconds at `fps`.
    static PhoneSilenceAnalysis analyze(const QString& path, double fps, double duration,
                                        const CancellationToken& cancellation);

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
