/*
 * Inspects movie files that tests produced, mostly by running the ffprobe and ffmpeg command-line
 * tools and parsing what they print. ffprobe's JSON becomes a ProbedMovie, and ffmpeg's raw RGB or
 * grey output becomes a mean colour or a list of pictures. Sound is decoded in-process with
 * libavformat and libavcodec into mono floats, which toneAmplitude then measures with a Goertzel
 * filter over a time window. topLevelBoxes walks an ISO/QuickTime file's box headers itself. The
 * functions share no state, and failures give empty or zeroed results, except that ffprobe's
 * stderr is kept in ProbedMovie::error.
 */
#include "testing/MovieInspection.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QtEndian>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

namespace kavro::testing {

// Copies the streams whose codecType equals the given one exactly, keeping their order; the result
// is empty when none match.
QList<ProbedStream> ProbedMovie::ofType(const QString& codecType) const
{
    QList<ProbedStream> result;
    for (const ProbedStream& stream : streams) {
        if (stream.codecType == codecType)
            result.append(stream);
    }
    return result;
}

namespace {

// Reads a numeric field that ffprobe may print either as a JSON number or as a quoted string such
// as "48000". A missing key, any other JSON type or an unparsable string gives 0.
double number(const nlohmann::json& object, const char* key)
{
    if (!object.contains(key))
        return 0;
    const nlohmann::json& value = object.at(key);
    if (value.is_number())
        return value.get<double>();
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>()).toDouble();
    return 0;
}

// An absent or non-string field gives an empty QString, so the tags of a ProbedStream stay empty
// instead of failing.
QString text(const nlohmann::json& object, const char* key)
{
    return object.contains(key) && object.at(key).is_string() ? QString::fromStdString(object.at(key).get<std::string>())
                                                              : QString();
}

} // namespace

ProbedMovie ffprobe(const QString& path)
{
    ProbedMovie movie;
    QProcess process;
    process.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_packets"),
                                              QStringLiteral("-show_streams"), QStringLiteral("-show_format"),
                                              QStringLiteral("-of"), QStringLiteral("json"), path});
    // Both waits are bounded: 10 s to start and 60 s to finish. A missing binary or a hang reports
    // this fixed message instead of stderr.
    if (!process.waitForStarted(10000) || !process.waitForFinished(60000)) {
        movie.error = QStringLiteral("ffprobe did not run");
        return movie;
    }
    // Stderr is kept even when the run succeeds. With -v error it holds only errors, and ok stays
    // false on a non-zero exit so the complaint can be shown.
    movie.error = QString::fromUtf8(process.readAllStandardError());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return movie;
    // The false third argument makes parsing return a discarded value on malformed output instead
    // of throwing; that value is checked next.
    const nlohmann::json document = nlohmann::json::parse(process.readAllStandardOutput().toStdString(), nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return movie;
    if (document.contains("format"))
        movie.duration = number(document["format"], "duration");
    if (document.contains("streams")) {
        for (const nlohmann::json& entry : document["streams"]) {
            ProbedStream stream;
            stream.codecType = text(entry, "codec_type");
            stream.codecName = text(entry, "codec_name");
            stream.width = int(number(entry, "width"));
            stream.height = int(number(entry, "height"));
            stream.sampleRate = int(number(entry, "sample_rate"));
            stream.channels = int(number(entry, "channels"));
            stream.duration = number(entry, "duration");
            // nb_read_packets is only printed because -count_packets was passed; it counts the
            // packets actually read.
            stream.packets = qint64(number(entry, "nb_read_packets"));
            stream.colorSpace = text(entry, "color_space");
            stream.colorPrimaries = text(entry, "color_primaries");
            stream.colorTransfer = text(entry, "color_transfer");
            stream.colorRange = text(entry, "color_range");
            stream.timeBase = text(entry, "time_base");
            stream.pixelFormat = text(entry, "pix_fmt");
            stream.profile = text(entry, "profile");
            if (entry.contains("side_data_list")) {
                for (const nlohmann::json& side : entry["side_data_list"]) {
                    // Only side-data entries that carry a rotation set the field, and when several
                    // do, the last one wins.
                    if (side.contains("rotation"))
                        stream.rotation = number(side, "rotation");
                }
            }
            movie.streams.append(stream);
        }
    }
    // ok is set only after parsing. Output with no "streams" key still counts as ok, with an empty
    // stream list.
    movie.ok = true;
    return movie;
}

std::optional<std::array<double, 3>> meanColourOfFirstPicture(const QString& path, const QString& inputFormat)
{
    QStringList arguments{QStringLiteral("-v"), QStringLiteral("error")};
    // The forced input format has to come before -i, because ffmpeg applies options to the input
    // or output that follows them.
    if (!inputFormat.isEmpty())
        arguments << QStringLiteral("-f") << inputFormat;
    // Decodes a single video frame to packed 8-bit RGB on stdout, so the output is width × height
    // × 3 bytes, with R, G and B interleaved for each pixel.
    arguments << QStringLiteral("-i") << path << QStringLiteral("-frames:v") << QStringLiteral("1") << QStringLiteral("-f")
              << QStringLiteral("rawvideo") << QStringLiteral("-pix_fmt") << QStringLiteral("rgb24") << QStringLiteral("-");
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), arguments);
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0)
        return std::nullopt;
    const QByteArray picture = ffmpeg.readAllStandardOutput();
    // Trailing bytes beyond a multiple of three are ignored, and output with no whole pixel counts
    // as failure.
    const qsizetype pixels = picture.size() / 3;
    if (pixels == 0)
        return std::nullopt;
    std::array<double, 3> sum{};
    const auto* bytes = reinterpret_cast<const uchar*>(picture.constData());
    // i % 3 picks the channel: byte 0 adds to red, byte 1 to green, byte 2 to blue, byte 3 to red
    // again, and so on.
    for (qsizetype i = 0; i < pixels * 3; ++i)
        sum[size_t(i % 3)] += bytes[i];
    // For example, two pixels with the bytes 255,0,0,0,0,255 sum to {255,0,255} and average to
    // {127.5,0,127.5}.
    for (double& channel : sum)
        channel /= double(pixels);
    return sum;
}

DecodedAudio decodeAudio(const QString& path)
{
    DecodedAudio result;
    AVFormatContext* raw = nullptr;
    const QByteArray name = QFile::encodeName(path);
    // Any failure before the codec opens returns an empty result with sampleRate 0, so seconds()
    // gives 0.
    if (avformat_open_input(&raw, name.constData(), nullptr, nullptr) < 0)
        return result;
    // From here on, the unique_ptr closes the format context on every return path.
    // avformat_close_input takes a pointer to the pointer, which is why the deleter is a lambda.
    const std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> format(
        raw, [](AVFormatContext* c) { avformat_close_input(&c); });
    if (avformat_find_stream_info(format.get(), nullptr) < 0)
        return result;
    const AVCodec* decoder = nullptr;
    // libavformat picks the best audio stream and its decoder; the returned index is the stream
    // that packets are filtered by below.
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (index < 0 || !decoder)
        return result;
    const std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> codec(
        avcodec_alloc_context3(decoder), [](AVCodecContext* c) { avcodec_free_context(&c); });
    avcodec_parameters_to_context(codec.get(), format->streams[index]->codecpar);
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0)
        return result;
    result.sampleRate = codec->sample_rate;
    const std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    const std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });

    // Pulls every frame the decoder has ready; avcodec_receive_frame returns non-zero once it
    // needs more input or has reached the end.
    auto drain = [&] {
        while (avcodec_receive_frame(codec.get(), frame.get()) == 0) {
            const int channels = frame->ch_layout.nb_channels;
            for (int i = 0; i < frame->nb_samples; ++i) {
                double sum = 0;
                for (int c = 0; c < channels; ++c) {
                    // Converts only float and 16-bit integer samples, planar or interleaved; other
                    // formats add nothing, so their samples come out as 0. Planar data keeps each
                    // channel in its own extended_data plane, while interleaved data keeps all
                    // channels in plane 0 at index i * channels + c.
                    switch (frame->format) {
                    case AV_SAMPLE_FMT_FLTP:
                        sum += reinterpret_cast<const float*>(frame->extended_data[c])[i];
                        break;
                    case AV_SAMPLE_FMT_FLT:
                        sum += reinterpret_cast<const float*>(frame->extended_data[0])[i * channels + c];
                        break;
                    case AV_SAMPLE_FMT_S16P:
                        // 16-bit samples are scaled by 1/32768, so full scale maps to about ±1,
                        // the same as float samples.
                        sum += reinterpret_cast<const int16_t*>(frame->extended_data[c])[i] / 32768.0;
                        break;
                    case AV_SAMPLE_FMT_S16:
                        sum += reinterpret_cast<const int16_t*>(frame->extended_data[0])[i * channels + c] / 32768.0;
                        break;
                    default:
                        break;
                    }
                }
                // The channels are averaged into one mono sample. max(1, …) avoids dividing by
                // zero when the layout has no channels.
                result.samples.append(float(sum / std::max(1, channels)));
            }
            av_frame_unref(frame.get());
        }
    };
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        if (packet->stream_index == index && avcodec_send_packet(codec.get(), packet.get()) >= 0)
            drain();
        av_packet_unref(packet.get());
    }
    // A null packet puts the decoder into draining mode, so the last drain collects the frames it
    // still holds.
    avcodec_send_packet(codec.get(), nullptr);
    drain();
    return result;
}

double toneAmplitude(const DecodedAudio& audio, double frequency, double fromSeconds, double toSeconds)
{
    // Converts the window to sample indices, clamped to the decoded samples. For example, at 48000
    // Hz, 0.5 s to 1.5 s gives samples 24000 up to 72000.
    const qint64 from = std::max<qint64>(0, qint64(fromSeconds * audio.sampleRate));
    const qint64 to = std::min<qint64>(audio.samples.size(), qint64(toSeconds * audio.sampleRate));
    if (to <= from || audio.sampleRate <= 0)
        return 0;
    // Goertzel filter: w is the target frequency in radians per sample, and the recurrence s0 = x
    // + 2cos(w)·s1 − s2 runs over the window.
    const double w = 2 * std::numbers::pi * frequency / audio.sampleRate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (qint64 i = from; i < to; ++i) {
        const double s0 = audio.samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // power is the squared magnitude of the DFT bin at the frequency. A sine of amplitude A over N
    // samples gives a magnitude of about A·N/2, so 2·sqrt(power)/N recovers A: a full-scale tone
    // over 48000 samples gives about 24000, and 2·24000/48000 = 1. The max(0.0, …) keeps rounding
    // from taking the square root of a negative value.
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2 * std::sqrt(std::max(0.0, power)) / double(to - from);
}

QList<QByteArray> decodeGreyPictures(const QString& path, int width, int height)
{
    QProcess ffmpeg;
    // -autorotate 0 keeps pictures as coded, -vsync passthrough emits each decoded frame once with
    // none duplicated or dropped, and gray gives one byte per pixel.
    ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-autorotate"),
                                            QStringLiteral("0"), QStringLiteral("-i"), path, QStringLiteral("-map"),
                                            QStringLiteral("0:v:0"), QStringLiteral("-vsync"), QStringLiteral("passthrough"),
                                            QStringLiteral("-f"), QStringLiteral("rawvideo"),
                                            QStringLiteral("-pix_fmt"), QStringLiteral("gray"), QStringLiteral("-")});
    if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0)
        return {};
    const QByteArray all = ffmpeg.readAllStandardOutput();
    const qsizetype size = qsizetype(width) * height;
    QList<QByteArray> pictures;
    // Slices the output by the caller's width × height. A trailing partial picture is dropped, and
    // a size of zero or less yields nothing. For example, 100×50 pictures are 5000 bytes each, so
    // 12000 bytes give two pictures.
    for (qsizetype at = 0; size > 0 && at + size <= all.size(); at += size)
        pictures.append(all.mid(at, size));
    return pictures;
}

QList<qint64> topLevelBoxes(const QString& path, const char type[4])
{
    QList<qint64> result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return result;
    qint64 offset = 0;
    const qint64 size = file.size();
    // Each box starts with a 32-bit big-endian size and a four-character type. Reading 16 bytes
    // also covers the 64-bit size that follows the type when the 32-bit size is 1.
    while (offset + 8 <= size) {
        file.seek(offset);
        const QByteArray header = file.read(16);
        if (header.size() < 8)
            break;
        quint64 boxSize = qFromBigEndian<quint32>(header.constData());
        // A size of 1 means the real size is the 64-bit field after the type; a size of 0 means
        // the box runs to the end of the file.
        if (boxSize == 1 && header.size() >= 16)
            boxSize = qFromBigEndian<quint64>(header.constData() + 8);
        else if (boxSize == 0)
            boxSize = quint64(size - offset);
        if (std::memcmp(header.constData() + 4, type, 4) == 0)
            result.append(offset);
        // A size smaller than the 8-byte header would not move the offset forward, so the walk
        // stops instead of looping.
        if (boxSize < 8)
            break;
        offset += qint64(boxSize);
    }
    return result;
}

} // namespace kavro::testing
