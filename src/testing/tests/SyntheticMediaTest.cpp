// Reads the synthetic movies back with the FFmpeg decoders, so tests that
// rely on their pictures, frame counts and tone/silence pattern can trust them.
#include "testing/SyntheticMedia.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstdlib>
#include <vector>

namespace kavro::testing {
namespace {

struct Decoded {
    int videoFrames = 0;
    int firstFrameLuma = -1; // luma of the first picture at (17, 9)
    int sampleRate = 0;
    int channels = 0;
    std::vector<float> samples; // first channel
};

Decoded decodeAll(const QString& path)
{
    Decoded out;
    AVFormatContext* format = nullptr;
    const QByteArray file = QFile::encodeName(path);
    if (avformat_open_input(&format, file.constData(), nullptr, nullptr) < 0)
        return out;
    avformat_find_stream_info(format, nullptr);
    std::vector<AVCodecContext*> codecs(format->nb_streams, nullptr);
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodec* decoder = avcodec_find_decoder(format->streams[i]->codecpar->codec_id);
        codecs[i] = avcodec_alloc_context3(decoder);
        avcodec_parameters_to_context(codecs[i], format->streams[i]->codecpar);
        avcodec_open2(codecs[i], decoder, nullptr);
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&](AVCodecContext* codec) {
        while (avcodec_receive_frame(codec, frame) >= 0) {
            if (codec->codec_type == AVMEDIA_TYPE_VIDEO) {
                if (out.videoFrames++ == 0)
                    out.firstFrameLuma = frame->data[0][9 * frame->linesize[0] + 17];
            } else if (codec->codec_type == AVMEDIA_TYPE_AUDIO && frame->format == AV_SAMPLE_FMT_FLTP) {
                out.sampleRate = frame->sample_rate;
                out.channels = frame->ch_layout.nb_channels;
                const auto* data = reinterpret_cast<const float*>(frame->extended_data[0]);
                out.samples.insert(out.samples.end(), data, data + frame->nb_samples);
            }
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        AVCodecContext* codec = codecs[packet->stream_index];
        avcodec_send_packet(codec, packet);
        av_packet_unref(packet);
        drain(codec);
    }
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
        EXPECT_LE(std::abs(decoded.firstFrameLuma - syntheticLuma(17, 9, 0)), 4);
        EXPECT_EQ(decoded.channels, 2);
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
        EXPECT_GT(rms(decoded.samples, start + 0.1, start + 0.3, 16000), 0.25); // 0.5 / sqrt(2)
        EXPECT_LT(rms(decoded.samples, start + 0.5, start + 0.9, 16000), 0.01);
    }
}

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

} // namespace
} // namespace kavro::testing
