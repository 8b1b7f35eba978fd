#pragma once

// Looking into movies that tests made: what ffprobe (a reader we did not
// write) says of them, their sound decoded, how loud a tone is in it, and
// where the top-level boxes of an ISO/QuickTime file lie.

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <array>
#include <optional>

namespace kavro::testing {

struct ProbedStream {
    QString codecType;    // "video", "audio"
    QString codecName;    // "h264", "aac"
    int width = 0;
    int height = 0;
    int sampleRate = 0;
    int channels = 0;
    double duration = 0;  // seconds; 0 when ffprobe gives none
    double rotation = 0;  // of the display matrix, in ffprobe's sign (counter-clockwise)
    qint64 packets = 0;
    // Colour tags as ffprobe names them ("bt709", "smpte170m", "tv"; "unknown" or empty when absent).
    QString colorSpace;
    QString colorPrimaries;
    QString colorTransfer;
    QString colorRange;
    QString timeBase;     // "1/60000"
    QString pixelFormat;  // "yuv420p", "yuv420p10le"
    QString profile;      // "High", "LC"
};

struct ProbedMovie {
    bool ok = false;      // ffprobe ran and read the file
    QString error;        // its complaint otherwise
    double duration = 0;
    QList<ProbedStream> streams;

    QList<ProbedStream> ofType(const QString& codecType) const;
};

// Runs `ffprobe -show_streams -show_format -count_packets` on the file.
ProbedMovie ffprobe(const QString& path);

// The first audio track decoded to mono floats (channels averaged).
struct DecodedAudio {
    QVector<float> samples;
    int sampleRate = 0;
    double seconds() const { return sampleRate > 0 ? double(samples.size()) / sampleRate : 0; }
};
DecodedAudio decodeAudio(const QString& path);

// The amplitude (0…1 of full scale) of a sine at `frequency` in the samples
// of [fromSeconds, toSeconds), by the Goertzel algorithm.
double toneAmplitude(const DecodedAudio& audio, double frequency, double fromSeconds, double toSeconds);

// The mean red, green and blue (0–255) of the first picture as `ffmpeg`
// decodes it to RGB, honouring the stream's colour tags; empty when ffmpeg
// fails. `inputFormat` names the container when the file has none (a raw
// "h264" stream).
std::optional<std::array<double, 3>> meanColourOfFirstPicture(const QString& path, const QString& inputFormat = {});

// Every picture of the first video track as `ffmpeg` decodes it, once each
// whatever its duration (no frame-rate conversion), in 8-bit grey (width ×
// height bytes each, as coded, before rotation); empty when ffmpeg fails.
QList<QByteArray> decodeGreyPictures(const QString& path, int width, int height);

// Offsets of the top-level boxes of this type ("moof", "mdat" …), in file order.
QList<qint64> topLevelBoxes(const QString& path, const char type[4]);

} // namespace kavro::testing
