#pragma once

// Movies made on the fly for tests, with the FFmpeg libraries, so that no
// binary media is kept in the repository.
#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QSize>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <stdexcept>

namespace kavro::testing {

// A stretch of the audio track: a sine tone or silence.
struct AudioSegment {
    double seconds = 0;
    bool tone = true;
};

// A pause in the audio track: from movie time `at` the track has no samples
// for `seconds`, then goes on.
struct AudioGap {
    double at = 0;
    double seconds = 0;
};

enum class SyntheticAudioCodec {
    aac,       // AAC, as cameras and exports write it
    pcm16,     // signed 16-bit PCM (".mov" or ".mkv")
    pcmFloat,  // 32-bit float PCM (".mov" or ".mkv"): samples are stored exactly
};

struct SyntheticMovie {
    bool video = true;            // an H.264 (libx264) video track
    QSize size{320, 240};         // even width and height
    double frameRate = 30;        // may be fractional (29.97)
    int rotation = 0;             // clockwise degrees recorded in the display matrix: 0, 90, 180, 270
    // Draws each picture's frame index as a bar code over the bottom rows
    // (read back with `syntheticFrameCode`); the ramp fills the rest.
    bool frameCode = false;
    // Movie time of the first picture (a whole number of frames); the video
    // runs from there to `duration`.
    double videoStart = 0;

    bool audio = true;            // an audio track
    SyntheticAudioCodec audioCodec = SyntheticAudioCodec::aac;
    int sampleRate = 48000;
    int channels = 1;
    double toneFrequency = 440;   // Hz
    double toneAmplitude = 0.5;   // of full scale
    // The audio's pattern over movie time, repeated from 0; empty means tone
    // throughout.
    QList<AudioSegment> pattern;
    // When not empty, the audio track holds exactly these mono samples (on
    // every channel) instead of the tone.
    QVector<float> samples;
    // The one channel (from 0) the tone or the samples sound on, the others
    // silent; -1: every channel.
    int soundingChannel = -1;
    // Movie time of the first audio sample; the audio runs from there to
    // `duration` (or for as long as `samples` last). An AAC track that starts
    // after 0 keeps the encoder's priming frame (about 21 ms of near silence
    // at 48 kHz) just before it; PCM starts exactly.
    double audioStart = 0;
    // Pauses of the audio track, in ascending order. PCM pauses fall exactly at
    // `at` and need a Matroska file (QuickTime stores PCM without times of its
    // own); AAC pauses start at the first packet boundary at or after `at`.
    QList<AudioGap> gaps;
    // A second audio track of the same codec after the first: a constant
    // tone at this frequency and `toneAmplitude`, from 0 to `duration`.
    bool secondAudioTrack = false;
    double secondToneFrequency = 880;

    double duration = 1.0;        // seconds
    // Puts the movie's header before its media data ("fast start"), as a
    // camera or an export would; otherwise it follows the data.
    bool headerFirst = false;
    // Writes a Matroska file as a live stream: no duration and no index, as a
    // streaming recorder leaves it (".mkv" only).
    bool live = false;
    // Writes a fragmented ISO file: an empty header, then a fragment ("moof"
    // and "mdat") per key frame (".mov", ".mp4" only).
    bool fragmented = false;
};

class SyntheticMediaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes the movie to `path`; the container follows the extension (".mov",
// ".mp4", ".m4v", ".m4a", ".mkv"). Throws SyntheticMediaError.
void writeSyntheticMovie(const QString& path, const SyntheticMovie& movie = {});

// The picture of frame `index` as the writer draws it (8-bit luma at x, y):
// a diagonal ramp that moves one step per frame, so frames differ.
int syntheticLuma(int x, int y, int index);

// The frame index a picture of a movie written with `frameCode` carries:
// `luma` is the decoded picture in 8-bit grey (width × height bytes, as
// coded). -1 when the code cannot be read (a picture without one, or one
// damaged beyond reading). The code is 12 bits, most significant first, each a
// black or white block of width / 12 × 16 pixels along the bottom: large
// enough to survive lossy coding.
int syntheticFrameCode(const QByteArray& luma, int width, int height);

// The tone of the audio track at movie time `seconds` (one channel, -1…1):
// the movie's tone where its pattern has tone, else silence (`samples` and
// gaps are not taken into account).
float syntheticTone(const SyntheticMovie& movie, double seconds);

// Damaged files.
// The first `keepBytes` bytes of `source`.
void writeTruncatedCopy(const QString& source, const QString& destination, qint64 keepBytes);
// A copy of `source` whose bytes [offset, offset + length) are replaced by
// pseudo-random bytes made from `seed`.
void writeCorruptCopy(const QString& source, const QString& destination, qint64 offset, qint64 length,
                      quint32 seed = 1);
// `size` pseudo-random bytes made from `seed`.
void writeRandomFile(const QString& path, qint64 size, quint32 seed = 1);

// Where the media data box ("mdat") of an ISO/QuickTime movie lies: the offset
// of its payload and the payload's length; {-1, 0} when there is none.
struct ByteRange {
    qint64 offset = -1;
    qint64 length = 0;
};
ByteRange mediaDataRange(const QString& path);

} // namespace kavro::testing
