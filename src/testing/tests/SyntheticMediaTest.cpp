// Reads the synthetic movies back with the FFmpeg decoders, so tests that
// rely on their pictures, frame counts and tone/silence pattern can trust them.
#include "testing/SyntheticMedia.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstdlib>
#include <vector>

namespace kavro::testing {
namespace {

// Tallies that decodeAll gathers from one file. The defaults remain when the file cannot be opened
// or a stream type is absent.
struct Decoded {
    int videoFrames = 0;
    int firstFrameLuma = -1; // luma of the first picture at (17, 9)
    int sampleRate = 0;
    int channels = 0;
    std::vector<float> samples; // first channel
};

// Opens the file with libavformat and makes one decoder per stream. It feeds every packet to its
// stream's decoder and drains the frames, then flushes each decoder at the end. A file that fails
// to open returns the defaulted Decoded.
Decoded decodeAll(const QString& path)
{
    Decoded out;
    AVFormatContext* format = nullptr;
    const QByteArray file = QFile::encodeName(path);
    if (avformat_open_input(&format, file.constData(), nullptr, nullptr) < 0)
        return out;
    avformat_find_stream_info(format, nullptr);
    // Indexed by stream index, so packet->stream_index picks the matching decoder directly.
    std::vector<AVCodecContext*> codecs(format->nb_streams, nullptr);
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodec* decoder = avcodec_find_decoder(format->streams[i]->codecpar->codec_id);
        codecs[i] = avcodec_alloc_context3(decoder);
        avcodec_parameters_to_context(codecs[i], format->streams[i]->codecpar);
        avcodec_open2(codecs[i], decoder, nullptr);
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Receives frames until the decoder wants more input or has ended. Only the first video
    // picture is sampled. Audio is kept only in planar float; any other sample format leaves
    // sampleRate at 0.
    auto drain = [&](AVCodecContext* codec) {
        while (avcodec_receive_frame(codec, frame) >= 0) {
            if (codec->codec_type == AVMEDIA_TYPE_VIDEO) {
                if (out.videoFrames++ == 0)
                    out.firstFrameLuma = frame->data[0][9 * frame->linesize[0] + 17];
            } else if (codec->codec_type == AVMEDIA_TYPE_AUDIO && frame->format == AV_SAMPLE_FMT_FLTP) {
                out.sampleRate = frame->sample_rate;
                out.channels = frame->ch_layout.nb_channels;
                // In planar float the first plane holds only the first channel.
                const auto* data = reinterpret_cast<const float*>(frame->extended_data[0]);
                out.samples.insert(out.samples.end(), data, data + frame->nb_samples);
            }
            // The frame is released before the next receive so the same AVFrame can be reused.
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        AVCodecContext* codec = codecs[packet->stream_index];
        avcodec_send_packet(codec, packet);
        // The decoder holds its own reference after avcodec_send_packet, so the packet can be
        // cleared at once.
        av_packet_unref(packet);
        drain(codec);
    }
    // A null packet puts each decoder into draining mode. Frames it still buffers (held-back video
    // pictures, trailing audio) come out before its context is freed.
    for (AVCodecContext* codec : codecs) {
        avcodec_send_packet(codec, nullptr);
        drain(codec);
        avcodec_free_context(&codec);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avformat_close_input(&format);
    return out;
}

// Same measure as rmsOf, but `from` is not clamped and an empty range gives -1.
double rms(const std::vector<float>& samples, double from, double to, int rate)
{
    const auto begin = size_t(from * rate);
    const auto end = std::min(samples.size(), size_t(to * rate));
    double sum = 0;
    for (size_t i = begin; i < end; ++i)
        sum += double(samples[i]) * samples[i];
    return end > begin ? std::sqrt(sum / double(end - begin)) : -1;
}

TEST(SyntheticMedia, WritesTheRequestedPicturesAndFrameCount)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // At 25 fps over 1.2 s each container must hold 25 × 1.2 = 30 pictures.
    for (const char* name : {"a.mp4", "a.mov", "a.mkv"}) {
        SCOPED_TRACE(name);
        SyntheticMovie movie;
        movie.size = QSize(96, 64);
        movie.frameRate = 25;
        movie.duration = 1.2;
        movie.channels = 2;
        const QString path = dir.filePath(QString::fromLatin1(name));
        writeSyntheticMovie(path, movie);
        const Decoded decoded = decodeAll(path);
        EXPECT_EQ(decoded.videoFrames, 30);
        // Allows 4 levels of drift from the lossy H.264 round trip.
        EXPECT_LE(std::abs(decoded.firstFrameLuma - syntheticLuma(17, 9, 0)), 4);
        EXPECT_EQ(decoded.channels, 2);
        // 48000 Hz is expected even though this movie leaves sampleRate unset.
        EXPECT_EQ(decoded.sampleRate, 48000);
    }
}

TEST(SyntheticMedia, AudioFollowsTheToneAndSilencePattern)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SyntheticMovie movie;
    movie.video = false;
    movie.sampleRate = 16000;
    movie.duration = 2.0;
    // The test reads this as a 1.0 s cycle, 0.4 s of tone then 0.6 s of silence, repeating at 0.0
    // and 1.0 s over the 2.0 s.
    movie.pattern = {{0.4, true}, {0.6, false}};
    const QString path = dir.filePath(QStringLiteral("speech.m4a"));
    writeSyntheticMovie(path, movie);

    const Decoded decoded = decodeAll(path);
    EXPECT_EQ(decoded.videoFrames, 0);
    ASSERT_EQ(decoded.sampleRate, 16000);
    EXPECT_NEAR(double(decoded.samples.size()) / 16000, 2.0, 0.1);
    // Well inside each stretch, away from the encoder's edges.
    for (double start : {0.0, 1.0}) {
        SCOPED_TRACE(start);
        // 0.1–0.3 s after each start is tone, and 0.5–0.9 s is silence, each at least 0.1 s from a
        // boundary.
        EXPECT_GT(rms(decoded.samples, start + 0.1, start + 0.3, 16000), 0.25); // 0.5 / sqrt(2)
        EXPECT_LT(rms(decoded.samples, start + 0.5, start + 0.9, 16000), 0.01);
    }
}

// The fast-start movie must place its media data later in the file and end it at the file's end.
// Both movies must carry the same amount of data. A file without media data must report offset -1.
TEST(SyntheticMedia, FindsTheMediaDataOfIsoMovies)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SyntheticMovie front;
    front.headerFirst = true;
    const QString first = dir.filePath(QStringLiteral("front.mp4"));
    const QString last = dir.filePath(QStringLiteral("back.mp4"));
    writeSyntheticMovie(first, front);
    writeSyntheticMovie(last, {});
    const ByteRange a = mediaDataRange(first);
    const ByteRange b = mediaDataRange(last);
    EXPECT_GT(a.offset, b.offset) << "the header should precede the data in a fast-start movie";
    EXPECT_EQ(a.length, b.length);
    EXPECT_EQ(a.offset + a.length, QFileInfo(first).size());

    const QString random = dir.filePath(QStringLiteral("random"));
    writeRandomFile(random, 4096, 5);
    EXPECT_EQ(mediaDataRange(random).offset, -1);
}

// What ffprobe, a reader we did not write, decodes of each stream: its codec,
// and the presentation time and length of each decoded frame (the length is
// 0 for pictures).
struct ProbedFrames {
    QStringList codecs;                 // per stream: "video:h264", "audio:aac"
    QList<QList<double>> times;         // per stream, in decoding order
    QList<QList<double>> durations;
};

// Runs ffprobe with JSON output and parses without exceptions, so unreadable output gives an empty
// result. Frames without a known stream index or a pts_time are skipped. ffprobe gives sample_rate
// and pts_time as strings, hence stod. Audio duration is nb_samples / rate: an AAC frame of 1024
// samples at 48000 Hz lasts about 0.0213 s. Video has rate 0 and so duration 0.
ProbedFrames probeFrames(const QString& path)
{
    QProcess process;
    process.start(QStringLiteral("ffprobe"),
                  {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-of"), QStringLiteral("json"),
                   QStringLiteral("-show_entries"),
                   QStringLiteral("stream=codec_type,codec_name,sample_rate:frame=stream_index,pts_time,nb_samples"),
                   path});
    process.waitForFinished(60000);
    const auto json = nlohmann::json::parse(process.readAllStandardOutput().toStdString(), nullptr, false);
    ProbedFrames probed;
    if (json.is_discarded())
        return probed;
    QList<double> rates;
    for (const auto& stream : json.value("streams", nlohmann::json::array())) {
        rates.append(stream.contains("sample_rate") ? std::stod(stream["sample_rate"].get<std::string>()) : 0.0);
        probed.codecs.append(QString::fromStdString(stream.value("codec_type", "") + ":" + stream.value("codec_name", "")));
        probed.times.append(QList<double>());
        probed.durations.append(QList<double>());
    }
    for (const auto& frame : json.value("frames", nlohmann::json::array())) {
        const int index = frame.value("stream_index", -1);
        if (index < 0 || index >= probed.times.size() || !frame.contains("pts_time"))
            continue;
        probed.times[index].append(std::stod(frame["pts_time"].get<std::string>()));
        const double rate = rates[index];
        probed.durations[index].append(rate > 0 ? frame.value("nb_samples", 0) / rate : 0.0);
    }
    return probed;
}

TEST(SyntheticMedia, PlacesTracksAndGapsOnTheMovieTimeline)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char* name;
        SyntheticMovie movie;
        QStringList codecs;
        double videoStart;
        double audioStart;
        double gapAt;      // where the first audio packet after a pause starts; 0 when none
        double gapSeconds;
    };
    SyntheticMovie late;
    late.duration = 2;
    late.audioStart = 0.5;
    late.videoStart = 0.2;
    SyntheticMovie pcm;
    pcm.duration = 2;
    pcm.audioCodec = SyntheticAudioCodec::pcm16;
    pcm.secondAudioTrack = true;
    SyntheticMovie gaps;
    gaps.duration = 3;
    gaps.audioCodec = SyntheticAudioCodec::pcmFloat;
    gaps.gaps = {{1.0, 0.25}};
    SyntheticMovie aacGaps = gaps;
    aacGaps.audioCodec = SyntheticAudioCodec::aac;
    const Case cases[] = {
        // The muxer keeps AAC's priming frame (near silence) just before a late start.
        {"late.mp4", late, {QStringLiteral("video:h264"), QStringLiteral("audio:aac")}, 0.2, 0.5 - 1024.0 / 48000, 0, 0},
        {"pcm.mov", pcm, {QStringLiteral("video:h264"), QStringLiteral("audio:pcm_s16le"), QStringLiteral("audio:pcm_s16le")}, 0, 0, 0, 0},
        {"gaps.mkv", gaps, {QStringLiteral("video:h264"), QStringLiteral("audio:pcm_f32le")}, 0, 0, 1.25, 0.25},
        {"gaps.mp4", aacGaps, {QStringLiteral("video:h264"), QStringLiteral("audio:aac")}, 0, 0, 1.25, 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        writeSyntheticMovie(path, c.movie);
        const ProbedFrames probed = probeFrames(path);
        ASSERT_EQ(probed.codecs, c.codecs);
        ASSERT_FALSE(probed.times[0].isEmpty());
        ASSERT_FALSE(probed.times[1].isEmpty());
        // Times are in decoding order, which for video can differ from presentation order, so the
        // earliest is taken instead of the first.
        EXPECT_NEAR(*std::min_element(probed.times[0].cbegin(), probed.times[0].cend()), c.videoStart, 0.002);
        EXPECT_NEAR(probed.times[1].first(), c.audioStart, 0.002);
        double largestJump = 0;
        double jumpTo = 0;
        // A jump is how far a packet starts after the previous one ends (its start plus duration).
        // In the gaps cases, audio resuming at 1.25 after a frame ending at 1.0 gives 0.25.
        for (qsizetype i = 1; i < probed.times[1].size(); ++i) {
            const double jump = probed.times[1][i] - probed.times[1][i - 1] - probed.durations[1][i - 1];
            if (jump > largestJump) {
                largestJump = jump;
                jumpTo = probed.times[1][i];
            }
        }
        EXPECT_NEAR(largestJump, c.gapSeconds, 0.002);
        if (c.gapSeconds > 0) { // AAC pauses start at a frame boundary
            // AAC is allowed one frame, 1024 / 48000 ≈ 0.0213 s, of slack.
            EXPECT_NEAR(jumpTo, c.gapAt, c.movie.audioCodec == SyntheticAudioCodec::aac ? 1024.0 / 48000 : 0.002);
        }
    }

    // Float PCM with gaps written into a .mov is expected to be rejected with SyntheticMediaError.
    SyntheticMovie refused = gaps;
    EXPECT_THROW(writeSyntheticMovie(dir.filePath(QStringLiteral("gaps.mov")), refused), SyntheticMediaError);
}

} // namespace
} // namespace kavro::testing
