/*
 * Writes synthetic MP4 or Matroska test movies through FFmpeg and provides helpers to damage or
 * inspect files. Writer sets up the container, a libx264 video track and one or two audio tracks
 * in its constructor; run then repeatedly picks the track whose next frame is earliest, builds
 * that frame from the luma pattern, the tone or supplied samples, and encodes it until every track
 * has been flushed. The first audio track can skip gaps in its timeline, and AAC packets are
 * re-stamped from a queue of frame times because the encoder numbers them without gaps. The
 * pattern functions are exported so tests can check decoded output, and the file helpers use a
 * seeded xorshift stream for repeatable bytes.
 */
#include "testing/SyntheticMedia.h"
#include "media/FFmpegHandles.h"

#include <QtCore/QFile>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>
#include <deque>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>

namespace kavro::testing {

namespace {

// The frame-index bar code: bits across, rows tall.
constexpr int kFrameCodeBits = 12;
constexpr int kFrameCodeRows = 16;

// FFmpeg's description is appended only for negative codes, the library's error convention; this
// function always throws.
[[noreturn]] void fail(const char* what, int code = 0)
{
    std::string message = std::string("synthetic media: ") + what;
    if (code < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(code, text, sizeof text);
        message += std::string(": ") + text;
    }
    throw SyntheticMediaError(message);
}

void check(int code, const char* what)
{
    if (code < 0)
        fail(what, code);
}

// Closes the file only when the format uses one and it was opened, then frees the context, so a
// Writer that fails before avio_open is cleaned up too.
struct OutputCloser {
    void operator()(AVFormatContext* context) const
    {
        if (!context)
            return;
        if (context->pb && !(context->oformat->flags & AVFMT_NOFILE))
            avio_closep(&context->pb);
        avformat_free_context(context);
    }
};

// One encoder feeding one stream of the output.
struct Track {
    CodecContextPtr codec;
    AVStream* stream = nullptr;
    int64_t nextPts = 0;  // movie time of the next frame or sample, in the codec's time base
    int64_t produced = 0; // frames or samples handed to the encoder so far
    int64_t total = 0;    // frames or samples the track holds
    bool finished = false;
    bool second = false;  // the second audio track
    int gap = 0;          // the next of the movie's gaps (first audio track)
    // AAC: the times of the frames sent to the encoder, and the packets
    // received, for placing each packet where its audio lies (the encoder
    // itself numbers its packets as if the audio had no pauses).
    std::deque<int64_t> framePts;
    int64_t packets = 0;

    // Converts to seconds so tracks with different time bases compare: video pts 15 at 1/30 and
    // audio pts 24000 at 1/48000 are both 0.5 s.
    double nextSeconds() const { return double(nextPts) * av_q2d(codec->time_base); }
};

class Writer {
public:
    // Any failure throws from here; members already constructed are released by their own
    // deleters.
    Writer(const QString& path, const SyntheticMovie& movie)
        : m_movie(movie)
        , m_packet(av_packet_alloc())
    {
        if (!m_packet)
            fail("out of memory");
        const QByteArray file = path.toUtf8();
        AVFormatContext* raw = nullptr;
        // The container is chosen from the file name's extension.
        check(avformat_alloc_output_context2(&raw, nullptr, nullptr, file.constData()), "choosing the container");
        m_output.reset(raw);
        if (movie.video)
            addVideo();
        if (movie.audio) {
            addAudio(m_audio);
            if (movie.secondAudioTrack) {
                m_second.second = true;
                addAudio(m_second);
            }
        }
        if (!movie.video && !movie.audio)
            fail("a movie needs a video or an audio track");
        // PCM audio with gaps is refused unless the muxer is Matroska.
        const bool matroska = std::strcmp(m_output->oformat->name, "matroska") == 0;
        if (movie.audio && !movie.gaps.isEmpty() && movie.audioCodec != SyntheticAudioCodec::aac && !matroska)
            fail("gaps in PCM audio need a Matroska file");

        check(avio_open(&m_output->pb, file.constData(), AVIO_FLAG_WRITE), "opening the output file");
        AVDictionary* options = nullptr;
        if (movie.headerFirst)
            av_dict_set(&options, "movflags", "+faststart", 0);
        if (movie.live)
            av_dict_set(&options, "live", "1", 0);
        // av_dict_set with no flags replaces an existing key, so when both headerFirst and
        // fragmented are set the fragmented movflags win.
        if (movie.fragmented)
            av_dict_set(&options, "movflags", "+frag_keyframe+empty_moov+default_base_moof", 0);
        // The dictionary is freed before the result is checked, so it is released on failure as
        // well.
        const int written = avformat_write_header(m_output.get(), &options);
        av_dict_free(&options);
        check(written, "writing the header");
    }

    void run()
    {
        if (m_movie.video) {
            // Video starts at frame round(videoStart × frameRate) and total counts frames after
            // it: 2 s at 30 fps from 0.5 s gives first 15 and total 45, never less than one.
            const int64_t first = std::llround(m_movie.videoStart * m_movie.frameRate);
            m_video.nextPts = first;
            m_video.total = std::max<int64_t>(1, std::llround(m_movie.duration * m_movie.frameRate) - first);
        }
        if (m_movie.audio) {
            m_audio.nextPts = std::llround(m_movie.audioStart * m_movie.sampleRate);
            // Supplied samples fix the length exactly; otherwise the audio runs from audioStart to
            // the end minus the gap samples: 3 s from 1 s at 48000 Hz with one 0.5 s gap is 96000
            // − 24000 = 72000 samples.
            if (!m_movie.samples.isEmpty()) {
                m_audio.total = m_movie.samples.size();
            } else {
                int64_t missing = 0;
                for (const AudioGap& gap : m_movie.gaps)
                    missing += std::llround(gap.seconds * m_movie.sampleRate);
                m_audio.total = std::max<int64_t>(
                    1, std::llround((m_movie.duration - m_movie.audioStart) * m_movie.sampleRate) - missing);
            }
            // The second track ignores audioStart and gaps and spans the whole duration; it is
            // computed even when unused, which the finished flag below covers.
            m_second.total = std::max<int64_t>(1, std::llround(m_movie.duration * m_movie.sampleRate));
        }
        m_video.finished = !m_movie.video;
        m_audio.finished = !m_movie.audio;
        m_second.finished = !(m_movie.audio && m_movie.secondAudioTrack);

        // Each pass serves the earliest unfinished track; only a strictly earlier time replaces
        // the choice, so ties go to video, then audio, then the second track. A track that has
        // produced its total gets a null frame to flush its encoder and is then finished.
        for (;;) {
            Track* next = nullptr;
            for (Track* track : {&m_video, &m_audio, &m_second}) {
                if (!track->finished && (!next || track->nextSeconds() < next->nextSeconds()))
                    next = track;
            }
            if (!next)
                break;
            if (next->produced >= next->total) {
                encode(*next, nullptr);
                next->finished = true;
            } else if (next == &m_video) {
                // produced, not pts, indexes the picture, so the pattern and frame code count from
                // the track's first frame.
                encode(m_video, videoFrame(m_video.nextPts, m_video.produced).get());
                m_video.nextPts += 1;
                m_video.produced += 1;
            } else {
                // audioCount may move nextPts past a gap before the frame is built, so the frame's
                // pts already lies after the gap.
                const int count = audioCount(*next);
                encode(*next, audioFrame(*next, count).get());
                next->nextPts += count;
                next->produced += count;
            }
        }
        check(av_write_trailer(m_output.get()), "writing the trailer");
    }

private:
    CodecContextPtr openEncoder(const AVCodec* encoder, const std::function<void(AVCodecContext*)>& configure,
                         AVDictionary** options)
    {
        CodecContextPtr codec(avcodec_alloc_context3(encoder));
        if (!codec)
            fail("out of memory");
        configure(codec.get());
        // The global-header flag must be set before avcodec_open2 for containers that want codec
        // headers in the stream description.
        if (m_output->oformat->flags & AVFMT_GLOBALHEADER)
            codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(codec.get(), encoder, options), "opening an encoder");
        return codec;
    }

    void addVideo()
    {
        // Both dimensions must be even because 4:2:0 chroma halves them.
        if (m_movie.size.width() <= 0 || m_movie.size.height() <= 0 || m_movie.size.width() % 2
            || m_movie.size.height() % 2)
            fail("the picture size must be positive and even");
        // The negated comparison also rejects NaN.
        if (!(m_movie.frameRate > 0))
            fail("the frame rate must be positive");
        if (!(m_movie.videoStart >= 0) || m_movie.videoStart >= m_movie.duration)
            fail("the video must start within the movie");
        const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
        if (!encoder)
            fail("libx264 is not available");
        const AVRational rate = av_d2q(m_movie.frameRate, 1001000);
        AVDictionary* options = nullptr;
        av_dict_set(&options, "preset", "ultrafast", 0);
        m_video.codec = openEncoder(
            encoder,
            [&](AVCodecContext* c) {
                c->width = m_movie.size.width();
                c->height = m_movie.size.height();
                c->pix_fmt = AV_PIX_FMT_YUV420P;
                // The time base is the inverse of the rate, so one pts step is one frame.
                c->time_base = av_inv_q(rate);
                c->framerate = rate;
                // A keyframe about once a second.
                c->gop_size = std::max(1, int(std::lround(m_movie.frameRate)));
                c->thread_count = 2;
            },
            &options);
        av_dict_free(&options);
        m_video.stream = newStream(m_video.codec.get());
        m_video.stream->avg_frame_rate = rate;
        if (m_movie.rotation % 360 != 0) {
            auto* matrix = reinterpret_cast<int32_t*>(
                av_stream_new_side_data(m_video.stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
            if (!matrix)
                fail("out of memory");
            // Set takes the clockwise angle (get answers the counter-clockwise one).
            av_display_rotation_set(matrix, double(m_movie.rotation));
        }
    }

    void addAudio(Track& track)
    {
        if (m_movie.sampleRate <= 0 || m_movie.channels <= 0)
            fail("the audio needs a sample rate and channels");
        // With supplied samples the audio may start at or after the duration; otherwise it must
        // start before it.
        if (!(m_movie.audioStart >= 0) || (m_movie.samples.isEmpty() && m_movie.audioStart >= m_movie.duration))
            fail("the audio must start within the movie");
        AVCodecID id = AV_CODEC_ID_AAC;
        AVSampleFormat format = AV_SAMPLE_FMT_FLTP;
        switch (m_movie.audioCodec) {
        case SyntheticAudioCodec::aac:
            break;
        case SyntheticAudioCodec::pcm16:
            id = AV_CODEC_ID_PCM_S16LE;
            format = AV_SAMPLE_FMT_S16;
            break;
        case SyntheticAudioCodec::pcmFloat:
            id = AV_CODEC_ID_PCM_F32LE;
            format = AV_SAMPLE_FMT_FLT;
            break;
        }
        const AVCodec* encoder = avcodec_find_encoder(id);
        if (!encoder)
            fail("no encoder for the audio codec");
        track.codec = openEncoder(
            encoder,
            [&](AVCodecContext* c) {
                c->sample_fmt = format;
                c->sample_rate = m_movie.sampleRate;
                av_channel_layout_default(&c->ch_layout, m_movie.channels);
                c->bit_rate = 64000 * m_movie.channels;
                // A time base of 1/sampleRate makes pts count samples, which the gap arithmetic
                // relies on.
                c->time_base = AVRational{1, m_movie.sampleRate};
            },
            nullptr);
        track.stream = newStream(track.codec.get());
    }

    AVStream* newStream(const AVCodecContext* codec)
    {
        AVStream* stream = avformat_new_stream(m_output.get(), nullptr);
        if (!stream)
            fail("out of memory");
        check(avcodec_parameters_from_context(stream->codecpar, codec), "describing a stream");
        // The muxer may change the stream time base when the header is written, so packets are
        // rescaled from the codec's time base when written.
        stream->time_base = codec->time_base;
        return stream;
    }

    // How many samples the next audio frame of `track` holds; passes a gap
    // of the first track that begins here.
    int audioCount(Track& track)
    {
        // A frame size of zero means the encoder takes any length; those frames use 1024 samples,
        // and the last frame is cut to what remains.
        const int size = track.codec->frame_size > 0 ? track.codec->frame_size : 1024;
        int64_t count = std::min<int64_t>(size, track.total - track.produced);
        if (track.second)
            return int(count);
        // Gaps are taken in list order: each gap whose start nextPts has reached is passed by
        // advancing nextPts by its length with no samples made; at 48000 Hz a 0.25 s gap at 1 s
        // moves nextPts from 48000 to 60000.
        while (track.gap < m_movie.gaps.size()) {
            const AudioGap& gap = m_movie.gaps[track.gap];
            const int64_t at = std::llround(gap.at * m_movie.sampleRate);
            // A fixed-size AAC frame may run past a gap's start; the gap is then passed before the
            // next frame.
            if (track.nextPts >= at) {
                track.nextPts += std::llround(gap.seconds * m_movie.sampleRate);
                track.gap += 1;
                continue;
            }
            // PCM frames may be of any length: end this one where the gap begins.
            if (m_movie.audioCodec != SyntheticAudioCodec::aac)
                count = std::min(count, at - track.nextPts);
            break;
        }
        return int(count);
    }

    FramePtr videoFrame(int64_t pts, int64_t index) const
    {
        FramePtr frame(av_frame_alloc());
        if (!frame)
            fail("out of memory");
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = m_movie.size.width();
        frame->height = m_movie.size.height();
        check(av_frame_get_buffer(frame.get(), 0), "allocating a picture");
        for (int y = 0; y < frame->height; ++y) {
            uint8_t* row = frame->data[0] + y * frame->linesize[0];
            for (int x = 0; x < frame->width; ++x)
                row[x] = uint8_t(syntheticLuma(x, y, int(index)));
        }
        if (m_movie.frameCode) {
            // Twelve equal blocks across the bottom rows, most significant bit at the left, 235
            // for one and 16 for zero; leftover columns join the last bit. Frame 5 reads
            // 000000000101, and bits above the twelfth are not drawn.
            const int block = frame->width / kFrameCodeBits;
            for (int y = frame->height - kFrameCodeRows; y < frame->height; ++y) {
                uint8_t* row = frame->data[0] + y * frame->linesize[0];
                for (int x = 0; x < frame->width; ++x) {
                    const int bit = std::min(x / block, kFrameCodeBits - 1);
                    row[x] = ((index >> (kFrameCodeBits - 1 - bit)) & 1) ? 235 : 16;
                }
            }
        }
        // Chroma 128 in both planes leaves the picture grey.
        for (int plane = 1; plane < 3; ++plane) {
            for (int y = 0; y < frame->height / 2; ++y)
                std::fill_n(frame->data[plane] + y * frame->linesize[plane], frame->width / 2, uint8_t(128));
        }
        frame->pts = pts;
        return frame;
    }

    float audioSample(const Track& track, int64_t offset) const
    {
        // t counts from the movie start, including audioStart and passed gaps, so the tone stays
        // in phase with the movie clock across gaps.
        const double t = double(track.nextPts + offset) / m_movie.sampleRate;
        if (track.second)
            return float(m_movie.toneAmplitude * std::sin(2 * std::numbers::pi * m_movie.secondToneFrequency * t));
        // Supplied samples are indexed by the count produced, so gaps and audioStart shift them in
        // time without skipping any.
        if (!m_movie.samples.isEmpty())
            return m_movie.samples[qsizetype(track.produced + offset)];
        return syntheticTone(m_movie, t);
    }

    FramePtr audioFrame(const Track& track, int count) const
    {
        FramePtr frame(av_frame_alloc());
        if (!frame)
            fail("out of memory");
        frame->format = track.codec->sample_fmt;
        frame->sample_rate = m_movie.sampleRate;
        frame->nb_samples = count;
        check(av_channel_layout_copy(&frame->ch_layout, &track.codec->ch_layout), "copying the channel layout");
        check(av_frame_get_buffer(frame.get(), 0), "allocating audio");
        const int channels = m_movie.channels;
        for (int i = 0; i < count; ++i) {
            const float sample = audioSample(track, i);
            for (int channel = 0; channel < channels; ++channel) {
                // A negative soundingChannel puts the sample on every channel; otherwise only that
                // channel sounds and the rest are silent.
                const float value =
                    m_movie.soundingChannel < 0 || channel == m_movie.soundingChannel ? sample : 0.0f;
                // FLTP keeps one plane per channel; FLT and S16 interleave the channels in
                // data[0].
                switch (track.codec->sample_fmt) {
                case AV_SAMPLE_FMT_FLTP:
                    reinterpret_cast<float*>(frame->extended_data[channel])[i] = value;
                    break;
                case AV_SAMPLE_FMT_FLT:
                    reinterpret_cast<float*>(frame->data[0])[i * channels + channel] = value;
                    break;
                default:
                    reinterpret_cast<int16_t*>(frame->data[0])[i * channels + channel] =
                        int16_t(std::lround(std::clamp(value, -1.0f, 1.0f) * 32767));
                    break;
                }
            }
        }
        frame->pts = track.nextPts;
        return frame;
    }

    void encode(Track& track, const AVFrame* frame)
    {
        // Each sent AAC frame's pts is queued so packets can be stamped with the time of the audio
        // they hold.
        const bool aac = track.codec->codec_id == AV_CODEC_ID_AAC;
        if (aac && frame)
            track.framePts.push_back(frame->pts);
        check(avcodec_send_frame(track.codec.get(), frame), "encoding");
        for (;;) {
            const int received = avcodec_receive_packet(track.codec.get(), m_packet.get());
            // EAGAIN means the encoder wants more input; EOF follows a drained flush.
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return;
            check(received, "encoding");
            // AAC lags one frame: its first packet is the priming before the
            // first frame, and packet k decodes to frame k - 1.
            if (aac && !track.framePts.empty()) {
                // The first packet goes one priming length before the first frame without popping
                // it: frame pts 48000 with 1024 padding gives 46976; each later packet takes and
                // pops the oldest queued time.
                const int64_t delay = track.codec->initial_padding > 0 ? track.codec->initial_padding : 1024;
                int64_t pts = track.framePts.front();
                if (track.packets == 0)
                    pts -= delay;
                else
                    track.framePts.pop_front();
                m_packet->pts = m_packet->dts = pts;
                track.packets += 1;
            }
            // Packet times are converted from the codec's time base to the stream's, which the
            // muxer may have changed.
            av_packet_rescale_ts(m_packet.get(), track.codec->time_base, track.stream->time_base);
            m_packet->stream_index = track.stream->index;
            // av_interleaved_write_frame takes the packet's data and resets it, so m_packet can be
            // reused for the next receive.
            check(av_interleaved_write_frame(m_output.get(), m_packet.get()), "writing a packet");
        }
    }

    SyntheticMovie m_movie;
    std::unique_ptr<AVFormatContext, OutputCloser> m_output;
    PacketPtr m_packet;
    Track m_video;
    Track m_audio;
    Track m_second;
};

// xorshift32: a fixed, seedable byte stream.
class Noise {
public:
    // A zero seed is replaced because xorshift started from zero stays at zero forever.
    explicit Noise(quint32 seed)
        : m_state(seed ? seed : 0x9e3779b9u)
    {
    }
    char next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        // Only the low byte of each new state is returned.
        return char(m_state & 0xff);
    }

private:
    quint32 m_state;
};

QByteArray readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw SyntheticMediaError("synthetic media: cannot read " + path.toStdString());
    return file.readAll();
}

void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // A short write counts as failure.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw SyntheticMediaError("synthetic media: cannot write " + path.toStdString());
}

} // namespace

int syntheticLuma(int x, int y, int index)
{
    // A diagonal ramp that moves 4 per frame and wraps every 220 steps within luma 16 to 235: x
    // 10, y 5 at frame 2 gives 16 + 23 = 39.
    return 16 + ((x + y + 4 * index) % 220);
}

// Reads the frame code back from a decoded luma plane; returns -1 when the picture is too small or
// any bit is ambiguous.
int syntheticFrameCode(const QByteArray& luma, int width, int height)
{
    const int block = width / kFrameCodeBits;
    // Blocks of at least 8 pixels keep the sampled middle non-empty after the 3-pixel insets, so
    // count is never zero.
    if (block < 8 || height < kFrameCodeRows || luma.size() < qsizetype(width) * height)
        return -1;
    int index = 0;
    for (int bit = 0; bit < kFrameCodeBits; ++bit) {
        // The middle of the block: its edges blur into the neighbours.
        long sum = 0;
        int count = 0;
        // Only the middle 8 rows of the code band are averaged, with columns inset 3 pixels from
        // each block edge.
        for (int y = height - kFrameCodeRows + 4; y < height - 4; ++y)
            for (int x = bit * block + 3; x < (bit + 1) * block - 3; ++x, ++count)
                sum += uchar(luma[qsizetype(y) * width + x]);
        const long mean = sum / count;
        // A mean of 160 or more reads as one, 90 or less as zero, anything between makes the code
        // unreadable; bits accumulate most significant first.
        if (mean >= 160)
            index = index * 2 + 1;
        else if (mean <= 90)
            index = index * 2;
        else
            return -1;
    }
    return index;
}

float syntheticTone(const SyntheticMovie& movie, double seconds)
{
    bool tone = true;
    double total = 0;
    // The pattern repeats with the sum of its non-negative lengths as period: for tone 1 s then
    // silence 0.5 s, 2.2 s maps to 0.7 and sounds, while 2.8 s maps to 1.3 and is silent.
    for (const AudioSegment& segment : movie.pattern)
        total += std::max(0.0, segment.seconds);
    if (!movie.pattern.isEmpty() && total > 0) {
        double t = std::fmod(seconds, total);
        // The last segment applies when rounding leaves t at or past the summed end.
        tone = movie.pattern.constLast().tone;
        for (const AudioSegment& segment : movie.pattern) {
            if (t < segment.seconds) {
                tone = segment.tone;
                break;
            }
            t -= std::max(0.0, segment.seconds);
        }
    }
    // The sine uses absolute seconds rather than t, so the wave stays continuous across repeats of
    // the pattern.
    return tone ? float(movie.toneAmplitude * std::sin(2 * std::numbers::pi * movie.toneFrequency * seconds)) : 0.0f;
}

void writeSyntheticMovie(const QString& path, const SyntheticMovie& movie)
{
    // Checked before the Writer opens anything, so no file is created for a non-positive duration.
    if (!(movie.duration > 0))
        fail("the duration must be positive");
    Writer writer(path, movie);
    writer.run();
}

void writeTruncatedCopy(const QString& source, const QString& destination, qint64 keepBytes)
{
    // A negative keepBytes gives an empty copy; one larger than the file copies all of it.
    writeAll(destination, readAll(source).left(std::max<qint64>(0, keepBytes)));
}

void writeCorruptCopy(const QString& source, const QString& destination, qint64 offset, qint64 length, quint32 seed)
{
    QByteArray bytes = readAll(source);
    Noise noise(seed);
    // The corrupted range is clipped to the file; a range wholly outside it leaves the copy
    // identical.
    const qint64 end = std::min<qint64>(bytes.size(), offset + length);
    for (qint64 i = std::max<qint64>(0, offset); i < end; ++i)
        bytes[i] = noise.next();
    writeAll(destination, bytes);
}

void writeRandomFile(const QString& path, qint64 size, quint32 seed)
{
    // A negative size writes an empty file.
    QByteArray bytes(std::max<qint64>(0, size), '\0');
    Noise noise(seed);
    for (char& byte : bytes)
        byte = noise.next();
    writeAll(path, bytes);
}

// Walks the top-level ISO BMFF boxes, each a 32-bit big-endian size then a four-character type,
// and returns the payload of the first mdat; a malformed size or no mdat gives an empty range.
ByteRange mediaDataRange(const QString& path)
{
    const QByteArray bytes = readAll(path);
    auto read32 = [&](qint64 at) {
        return (quint64(quint8(bytes[at])) << 24) | (quint64(quint8(bytes[at + 1])) << 16)
               | (quint64(quint8(bytes[at + 2])) << 8) | quint64(quint8(bytes[at + 3]));
    };
    qint64 at = 0;
    while (at + 8 <= bytes.size()) {
        quint64 size = read32(at);
        const QByteArray type = bytes.mid(at + 4, 4);
        qint64 header = 8;
        // Size 1 means a 64-bit size follows the type, making the header 16 bytes; size 0 means
        // the box runs to the end of the file.
        if (size == 1) {
            if (at + 16 > bytes.size())
                break;
            size = (read32(at + 8) << 32) | read32(at + 12);
            header = 16;
        } else if (size == 0) {
            size = quint64(bytes.size() - at);
        }
        // A size smaller than its own header or past the end stops the walk, which also keeps a
        // zero step from looping forever.
        if (size < quint64(header) || size > quint64(bytes.size() - at))
            break;
        if (type == "mdat")
            return {at + header, qint64(size) - header};
        at += qint64(size);
    }
    return {};
}

} // namespace kavro::testing
