/*
 * Reads the first audio track of a movie and hands it out as interleaved 32-bit float samples at
 * one rate and channel layout, in buffers timed in movie seconds. The constructor runs
 * State::open, which checks the path, opens the container, picks the track, fixes the time origin,
 * opens the decoder and seeks to an optional start. Each read() then pulls frames through decode,
 * converts them with a resampler that is rebuilt whenever the input format, rate or layout
 * changes, and trims samples before the start. Cancellation is checked in every loop and, during
 * blocking I/O, through the demuxer's interrupt callback. A returned buffer points into State's
 * sample storage, so it is only valid until the next read.
 */
#include "media/MovieAudioReader.h"

#include "media/FFmpegHandles.h"
#include "media/MovieInput.h"

#include <QtCore/QFileInfo>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace kavro {

namespace {

// Turns a negative FFmpeg status into its text; the zero-filled buffer keeps the result
// terminated.
QString ffmpegMessage(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

// The text used when an error carries no FFmpeg message.
QString defaultSentence(MovieAudioReaderError::Kind kind)
{
    switch (kind) {
    case MovieAudioReaderError::Kind::unreadable:
        return QStringLiteral("The movie could not be opened for reading its audio.");
    case MovieAudioReaderError::Kind::noAudio:
        return QStringLiteral("The movie has no audio track.");
    case MovieAudioReaderError::Kind::unsupportedFormat:
        return QStringLiteral("The movie's audio format cannot be decoded.");
    case MovieAudioReaderError::Kind::failed:
        return QStringLiteral("The movie's audio could not be read.");
    }
    return {};
}

// Owns one AVChannelLayout and uninits it when destroyed; copying is deleted so that no two owners
// free the same layout.
struct ChannelLayout {
    AVChannelLayout layout{};
    ChannelLayout() = default;
    ChannelLayout(const ChannelLayout&) = delete;
    ChannelLayout& operator=(const ChannelLayout&) = delete;
    ~ChannelLayout() { av_channel_layout_uninit(&layout); }
};

// A frame's layout, with an unnamed layout (only a channel count) taken as the
// default layout of that count, so that mixing down has names to go by.
void namedLayout(const AVChannelLayout& from, AVChannelLayout& to)
{
    // The target is uninit first because it may already hold a layout, as the input layout does
    // each time the converter is rebuilt.
    av_channel_layout_uninit(&to);
    if (from.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&to, from.nb_channels);
    else
        av_channel_layout_copy(&to, &from);
}

} // namespace

// The FFmpeg message, when there is one, is the error's text; otherwise the kind's default
// sentence is used.
MovieAudioReaderError::MovieAudioReaderError(Kind kind, QString ffmpegMessage)
    : Error(ffmpegMessage.isEmpty() ? defaultSentence(kind) : ffmpegMessage, QStringLiteral("FFmpeg"), ffmpegMessage)
    , m_kind(kind)
{
}

struct MovieAudioReader::State {
    Options options;
    InputFormatPtr format;
    const AVStream* stream = nullptr;
    CodecContextPtr decoder;
    PacketPtr packet{av_packet_alloc()};
    FramePtr frame{av_frame_alloc()};
    double origin = 0; // the container's time that is movie time 0

    // The converter and the input it was set up for.
    ResamplerPtr resampler;
    // The layout, sample format and rate the current resampler was built for; each frame is
    // compared with them to decide whether to rebuild.
    ChannelLayout input;
    int inputFormat = -1;
    int inputRate = 0;
    // The output, fixed by the first frame.
    ChannelLayout output;
    // 0 until the first frame; prepareResampler then fixes the rate and layout from the options,
    // or from that frame when the options give none.
    int outputRate = 0;
    // Interleaved float output of the latest conversion; buffers handed to the caller point into
    // it.
    std::vector<float> samples;

    // Movie time just past the last samples produced; it stands in for the time of a frame without
    // one and of the final flush.
    double nextTime = std::numeric_limits<double>::quiet_NaN();
    bool draining = false;   // the demuxer reached its end; the decoder is being emptied
    // decoderDone means decode has returned false; finished means the converter was flushed too,
    // so read returns false from then on.
    bool decoderDone = false;
    bool finished = false;

    // FFmpeg calls this while it blocks on I/O; returning 1 aborts that call, so a stalled read
    // still ends on cancel.
    static int interrupt(void* opaque)
    {
        return static_cast<const State*>(opaque)->options.cancellation.isCancelled() ? 1 : 0;
    }

    // When cancelled it always throws CancellationError, even if the failure came from an aborted
    // I/O, so a cancel is never reported as a broken file.
    [[noreturn]] void fail(MovieAudioReaderError::Kind kind, int code = 0) const
    {
        if (options.cancellation.isCancelled())
            throw CancellationError();
        throw MovieAudioReaderError(kind, code < 0 ? ffmpegMessage(code) : QString());
    }

    void open(const QString& path)
    {
        // The packet and frame were allocated in the member initialisers and may be null.
        if (!packet || !frame)
            fail(MovieAudioReaderError::Kind::failed, AVERROR(ENOMEM));
        // A FIFO without a writer would block the open; a directory is no movie.
        const QFileInfo info(path);
        if (path.isEmpty() || !info.isFile())
            fail(MovieAudioReaderError::Kind::unreadable, AVERROR(ENOENT));

        // The context is allocated first so that the interrupt callback is set before any I/O
        // starts.
        AVFormatContext* raw = avformat_alloc_context();
        if (!raw)
            fail(MovieAudioReaderError::Kind::unreadable, AVERROR(ENOMEM));
        raw->interrupt_callback.callback = &State::interrupt;
        raw->interrupt_callback.opaque = this;
        const int opened = openMovieInput(&raw, path, movieAndAudioWorkFileFormats);
        if (opened < 0)
            fail(MovieAudioReaderError::Kind::unreadable, opened);
        // The context is owned by `format` only once the open succeeded.
        format.reset(raw);

        // Only the first audio track is read; the demuxer skips the others.
        int audio = -1;
        // Example: streams video, audio, audio give audio = 1, and streams 0 and 2 are discarded.
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            AVStream* candidate = format->streams[i];
            if (audio < 0 && candidate->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
                audio = int(i);
            else
                candidate->discard = AVDISCARD_ALL;
        }
        if (audio < 0)
            fail(MovieAudioReaderError::Kind::noAudio);
        // Fills in codec parameters that the header alone may not give.
        const int found = avformat_find_stream_info(format.get(), nullptr);
        if (found < 0)
            fail(MovieAudioReaderError::Kind::unreadable, found);
        stream = format->streams[audio];

        // Program streams carry an arbitrary clock: the movie starts where
        // the container does. ISO/QuickTime and Matroska times are movie time.
        const char* name = format->iformat ? format->iformat->name : "";
        // Example: a transport stream with start_time 10,000,000 (10 s in AV_TIME_BASE units)
        // gives origin 10, so a frame at 12 s of container time is at 2 s of movie time.
        if ((!std::strcmp(name, "mpegts") || !std::strcmp(name, "mpeg")) && format->start_time != AV_NOPTS_VALUE)
            origin = double(format->start_time) / AV_TIME_BASE;

        const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
        if (!codec)
            fail(MovieAudioReaderError::Kind::unsupportedFormat);
        decoder.reset(avcodec_alloc_context3(codec));
        if (!decoder)
            fail(MovieAudioReaderError::Kind::failed, AVERROR(ENOMEM));
        int status = avcodec_parameters_to_context(decoder.get(), stream->codecpar);
        if (status < 0)
            fail(MovieAudioReaderError::Kind::unsupportedFormat, status);
        // Lets the decoder move the times of the samples it trims (encoder
        // priming) along with them.
        decoder->pkt_timebase = stream->time_base;
        status = avcodec_open2(decoder.get(), codec, nullptr);
        if (status < 0)
            fail(MovieAudioReaderError::Kind::unsupportedFormat, status);

        // Example: start 5 s, origin 10 s and time base 1/90000 give target floor(15 × 90000) =
        // 1,350,000; the backward flag lands at or before it, and read trims the excess.
        if (options.start && std::isfinite(*options.start) && *options.start > 0) {
            const int64_t target = int64_t(std::floor((*options.start + origin) / av_q2d(stream->time_base)));
            // A failed seek reads from the start; the samples before the
            // start are dropped either way.
            if (av_seek_frame(format.get(), stream->index, target, AVSEEK_FLAG_BACKWARD) >= 0)
                avcodec_flush_buffers(decoder.get());
        }
    }

    // Prefers best_effort_timestamp over pts, returns NaN when neither is set, and shifts by the
    // origin into movie seconds.
    double frameTime() const
    {
        int64_t pts = frame->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE)
            pts = frame->pts;
        if (pts == AV_NOPTS_VALUE)
            return std::numeric_limits<double>::quiet_NaN();
        return double(pts) * av_q2d(stream->time_base) - origin;
    }

    void prepareResampler()
    {
        if (frame->ch_layout.nb_channels <= 0 || frame->sample_rate <= 0)
            fail(MovieAudioReaderError::Kind::unsupportedFormat);
        // The output is fixed once; later frames are converted to it whatever their own format.
        if (outputRate == 0) {
            outputRate = options.sampleRate > 0 ? options.sampleRate : frame->sample_rate;
            if (options.channels > 0)
                av_channel_layout_default(&output.layout, options.channels);
            else
                namedLayout(frame->ch_layout, output.layout);
        }
        // A frame whose format, rate and layout match the last ones keeps the current converter
        // and the samples it still holds.
        ChannelLayout layout;
        namedLayout(frame->ch_layout, layout.layout);
        if (resampler && frame->format == inputFormat && frame->sample_rate == inputRate
            && !av_channel_layout_compare(&layout.layout, &input.layout))
            return;

        SwrContext* raw = nullptr;
        int status = swr_alloc_set_opts2(&raw, &output.layout, AV_SAMPLE_FMT_FLT, outputRate, &layout.layout,
                                         AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
        // Wrapped at once so that the context is freed if swr_init fails.
        ResamplerPtr created(raw);
        if (status >= 0)
            status = swr_init(created.get());
        if (status < 0)
            fail(MovieAudioReaderError::Kind::unsupportedFormat, status);
        resampler = std::move(created);
        namedLayout(layout.layout, input.layout);
        inputFormat = frame->format;
        inputRate = frame->sample_rate;
    }

    // Converts the decoded frame (or, with none, what the converter still
    // holds) into `samples`; returns the frames produced and their time.
    qint64 convert(const AVFrame* source, double& time)
    {
        // A null source flushes the samples the converter still holds.
        const int inputFrames = source ? source->nb_samples : 0;
        // An upper bound on output frames, counting the samples already buffered inside the
        // converter.
        const int capacity = swr_get_out_samples(resampler.get(), inputFrames);
        if (capacity < 0)
            fail(MovieAudioReaderError::Kind::failed, capacity);
        if (capacity == 0)
            return 0;
        const int channels = output.layout.nb_channels;
        samples.resize(size_t(capacity) * size_t(channels));
        // What the converter still holds comes out first: it was fed before
        // this frame.
        const int64_t delay = swr_get_delay(resampler.get(), outputRate);
        uint8_t* out = reinterpret_cast<uint8_t*>(samples.data());
        const int converted = swr_convert(resampler.get(), &out, capacity,
                                          source ? const_cast<const uint8_t**>(source->extended_data) : nullptr,
                                          inputFrames);
        if (converted < 0)
            fail(MovieAudioReaderError::Kind::failed, converted);
        if (source) {
            const double at = frameTime();
            // Example: a frame at 2.0 s with 480 samples still buffered at 48000 Hz gives 2.0 −
            // 480/48000 = 1.99 s, the time of the first sample that comes out.
            time = std::isfinite(at) ? at - double(delay) / outputRate : nextTime;
        } else {
            time = nextTime;
        }
        return converted;
    }

    // The next decoded frame into `frame`; false once the decoder is empty.
    bool decode()
    {
        // Alternates between taking frames from the decoder and feeding it packets until a frame
        // comes out or the decoder is empty.
        for (;;) {
            options.cancellation.throwIfCancelled();
            const int received = avcodec_receive_frame(decoder.get(), frame.get());
            if (received >= 0)
                return true;
            if (received == AVERROR_EOF)
                return false;
            // EAGAIN means the decoder needs another packet; invalid data is skipped, and any
            // other error fails.
            if (received != AVERROR(EAGAIN) && received != AVERROR_INVALIDDATA)
                fail(MovieAudioReaderError::Kind::failed, received);
            if (received == AVERROR_INVALIDDATA)
                continue;
            if (draining) {
                // Should not happen after a flush packet; end rather than spin.
                return false;
            }
            const int read = av_read_frame(format.get(), packet.get());
            // At the end of input, a null packet puts the decoder into draining, so it returns
            // what it holds and then EOF.
            if (read == AVERROR_EOF) {
                draining = true;
                const int flushed = avcodec_send_packet(decoder.get(), nullptr);
                if (flushed < 0 && flushed != AVERROR_EOF)
                    fail(MovieAudioReaderError::Kind::failed, flushed);
                continue;
            }
            if (read < 0)
                fail(MovieAudioReaderError::Kind::failed, read);
            // Packets of other streams are dropped without being decoded.
            if (packet->stream_index == stream->index) {
                const int sent = avcodec_send_packet(decoder.get(), packet.get());
                // A damaged packet is skipped, as players do.
                if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN))
                    fail(MovieAudioReaderError::Kind::failed, sent);
            }
            // Each packet is released so that av_read_frame fills a clean one on the next pass.
            av_packet_unref(packet.get());
        }
    }

    // Returns true with a buffer of at least one frame, or false once the decoder and the
    // converter are both empty.
    bool read(MovieAudioBuffer& buffer)
    {
        while (!finished) {
            options.cancellation.throwIfCancelled();
            double time = std::numeric_limits<double>::quiet_NaN();
            qint64 frames = 0;
            if (!decoderDone && decode()) {
                // Empty frames are skipped before they can rebuild the converter.
                if (frame->nb_samples <= 0) {
                    av_frame_unref(frame.get());
                    continue;
                }
                prepareResampler();
                frames = convert(frame.get(), time);
                av_frame_unref(frame.get());
            } else {
                // Reached once the decoder is empty: the converter is flushed a single time and
                // reading ends.
                decoderDone = true;
                finished = true;
                if (resampler)
                    frames = convert(nullptr, time);
            }
            // A conversion that yields nothing yet, because the converter is still filling, loops
            // for more input.
            if (frames <= 0)
                continue;

            const int channels = output.layout.nb_channels;
            const float* first = samples.data();
            // Example: start 5.0 s, a buffer at 4.99 s, 48000 Hz and 1024 frames give drop =
            // round(0.01 × 48000) = 480, leaving 544 frames at 5.0 s. A buffer with no time is not
            // trimmed.
            if (options.start && std::isfinite(time) && time < *options.start) {
                const qint64 drop = std::min<qint64>(frames, std::llround((*options.start - time) * outputRate));
                first += drop * channels;
                frames -= drop;
                time += double(drop) / outputRate;
            }
            // nextTime advances only on a known time, so an untimed buffer carries the previous
            // end forward.
            nextTime = std::isfinite(time) ? time + double(frames) / outputRate : nextTime;
            if (frames <= 0)
                continue;
            buffer.time = time;
            buffer.samples = first;
            buffer.frames = frames;
            buffer.channels = channels;
            buffer.sampleRate = outputRate;
            return true;
        }
        return false;
    }
};

// The options are set before open because the interrupt callback and fail read them during
// opening.
MovieAudioReader::MovieAudioReader(const QString& path, Options options)
    : d(std::make_unique<State>())
{
    d->options = std::move(options);
    d->open(path);
}

MovieAudioReader::MovieAudioReader(const QString& path)
    : MovieAudioReader(path, Options{})
{
}

MovieAudioReader::~MovieAudioReader() = default;

bool MovieAudioReader::read(MovieAudioBuffer& buffer)
{
    return d->read(buffer);
}

} // namespace kavro
