#pragma once

// Reads the first audio track of a movie, decoded and converted to 32-bit
// float samples, one buffer at a time, each with its place on the movie's
// timeline. Level measurement, transcription and passage rechecks all read
// audio through it, so "movie time" means the same thing to all of them.

#include "base/CancellationToken.h"
#include "base/Error.h"

#include <QtCore/QString>

#include <limits>
#include <memory>
#include <optional>

namespace kavro {

class MovieAudioReaderError : public Error {
public:
    enum class Kind {
        unreadable,        // the file cannot be opened or is not a movie
        noAudio,           // the movie has no audio track
        unsupportedFormat, // no decoder for the track, or its samples cannot be converted
        failed,            // reading or decoding failed part way
    };

    // `ffmpegMessage` is the library's own description, when there is one; it
    // is also the error's message then.
    MovieAudioReaderError(Kind kind, QString ffmpegMessage = {});

    Kind kind() const noexcept { return m_kind; }

private:
    Kind m_kind;
};

// One buffer of converted audio. The pointer stays valid until the next read.
struct MovieAudioBuffer {
    // Movie time of the first sample in seconds: the presentation time that
    // libavformat reports (edit lists applied), less the converter's delay;
    // NaN when the container gives none.
    double time = std::numeric_limits<double>::quiet_NaN();
    const float* samples = nullptr; // interleaved: frames × channels
    qint64 frames = 0;
    int channels = 0;
    int sampleRate = 0;
};

class MovieAudioReader {
public:
    struct Options {
        int sampleRate = 0;  // 0: the track's own rate
        int channels = 0;    // 0: the track's own channel layout; 1: mixed down to mono
        // Seek here (movie seconds) first; samples before it are dropped.
        std::optional<double> start;
        // Checked before every buffer and while the container is read.
        CancellationToken cancellation;
    };

    // Opens `path` and its first audio track. Throws MovieAudioReaderError.
    // Blocking: use it off the main thread.
    explicit MovieAudioReader(const QString& path, Options options);
    MovieAudioReader(const QString& path);
    ~MovieAudioReader();
    MovieAudioReader(const MovieAudioReader&) = delete;
    MovieAudioReader& operator=(const MovieAudioReader&) = delete;

    // Fills `buffer` with the next converted samples; false at the end of the
    // track. Throws MovieAudioReaderError or CancellationError. Only one
    // decoded frame is held at a time, so memory stays flat however long the
    // audio is.
    bool read(MovieAudioBuffer& buffer);

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace kavro
