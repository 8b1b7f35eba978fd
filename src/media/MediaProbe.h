#pragma once

#include "base/Error.h"

#include <QtCore/QList>
#include <QtCore/QSize>
#include <QtCore/QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

struct AVStream;

namespace kavro {

// Clockwise degrees to turn a video stream's picture for display, from its
// display matrix, snapped to a quarter turn: 0, 90, 180 or 270.
int streamRotation(const AVStream* stream);

// One track (stream) of a movie file.
struct MediaTrack {
    enum class Kind { video, audio, subtitle, data, other };

    int index = -1;          // the container's stream index
    Kind kind = Kind::other;
    QString codecName;       // FFmpeg's short codec name ("h264", "aac"), empty when unknown
    double duration = 0;     // seconds; 0 when the container does not say
    // Video only.
    QSize dimensions;        // coded width and height, before rotation
    double frameRate = 0;    // frames per second; 0 when unknown
    int rotation = 0;        // clockwise degrees to turn the picture for display: 0, 90, 180 or 270
    // Audio only.
    int sampleRate = 0;
    int channels = 0;
};

// What the probe learned of a playable movie.
struct MediaProbeResult {
    double duration = 0;     // seconds, finite and > 0
    QList<MediaTrack> tracks;
    int videoTrack = -1;     // position in `tracks` of the video track that was decoded
    // Of that video track:
    QSize dimensions;
    double frameRate = 0;
    int rotation = 0;

    const MediaTrack& video() const { return tracks.at(videoTrack); }
    // The picture size as shown, with width and height swapped for a quarter turn.
    QSize displayDimensions() const { return (rotation % 180 == 0) ? dimensions : dimensions.transposed(); }
    bool hasAudio() const;
};

// Why a file is not a playable movie. Each kind carries its own sentence.
class MediaProbeError : public Error {
public:
    enum class Kind {
        missingFile,     // nothing (or not a regular file) at the path
        unreadable,      // the file exists but cannot be opened for reading
        notAMovie,       // no container format recognises it, or its header is damaged
        noDuration,      // the duration is absent, not finite or not greater than 0
        noVideoTrack,    // no video track
        noDecoder,       // no decoder for the video track's codec
        undecodable,     // the first video frame could not be decoded
        timedOut,        // the deadline passed before the checks finished
    };

    explicit MediaProbeError(Kind kind, QString underlying = {});

    Kind kind() const noexcept { return m_kind; }
    static QString sentence(Kind kind);
    // A movie that was read but cannot be played: no duration, no video track,
    // no decoder or an undecodable first frame. A missing, unreadable or
    // unrecognised file, or a probe out of time, is not one.
    bool isUnplayableMovie() const noexcept
    {
        switch (m_kind) {
        case Kind::noDuration:
        case Kind::noVideoTrack:
        case Kind::noDecoder:
        case Kind::undecodable:
            return true;
        case Kind::missingFile:
        case Kind::unreadable:
        case Kind::notAMovie:
        case Kind::timedOut:
            return false;
        }
        return false;
    }

private:
    Kind m_kind;
};

// The longest a probe may take unless the caller says otherwise.
inline constexpr std::chrono::milliseconds kMediaProbeDefaultDeadline{15000};

// Checks that the file at `path` is a playable movie: the container opens, its
// duration is finite and greater than 0 (the container's; when it gives none,
// as after a crash of its writer, from its first packet to the end of its
// last), it has a video track, a decoder for
// that track exists and the track's first frame decodes. A fragmented
// ISO/QuickTime movie cut inside its last fragment (a crash or a power loss
// while it was written) is read and measured up to its last whole fragment,
// from its packets: what plays. Reading is bounded by
// `deadline`, so a hostile or stalled file cannot hang the caller. Throws
// MediaProbeError; never crashes on bad input. Blocking: call it off the main
// thread.
MediaProbeResult probePlayableMovie(const QString& path,
                                    std::chrono::milliseconds deadline = kMediaProbeDefaultDeadline);

// The same check of a movie in a folder the user chose, run as a call into
// that folder (runInUserFolder). It has no deadline of its own: each step of
// its reading notes progress for the call, whose watch gives it up only once
// the folder made none for the call's limit, or on Cancel; a probe given up
// stops at its next step with CancellationError. A movie on a share that
// pauses (a NAS waking) is checked once the share answers again.
MediaProbeResult probePlayableMovieInUserFolder(const QString& path);

// The same check on a worker thread, awaited from the calling thread; the
// MediaProbeError reaches the awaiter unchanged.
QCoro::Task<MediaProbeResult> probePlayableMovieOffMain(QString path,
                                                        std::chrono::milliseconds deadline = kMediaProbeDefaultDeadline);

} // namespace kavro
