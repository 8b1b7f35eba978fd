/*
 * Plays a preview of a source's cut with FFmpeg, handing pictures to a Qt video sink and sound to
 * a Qt audio sink. The main thread owns FfmpegPreviewPlayer and a Session it shares with up to two
 * workers. The picture worker decodes the video ranges in cut order into a short frame queue. The
 * sound worker reads the audio ranges through its own opening of the file into a chunk queue in
 * the sink's format. Each request (seek, play, pause) raises a generation number under the
 * session's mutex, which makes older work stale, and a precise timer calls tick to feed the sink,
 * show due pictures and settle seeks, failures and the end.
 */
#include "media/FfmpegPreviewPlayer.h"

#include "base/Clock.h"
#include "media/FFmpegHandles.h"

#include <QtCore/QThreadPool>
#include <QtGui/QImage>
#include <QtGui/QTransform>
#include <QtMultimedia/QAudioSink>
#include <QtMultimedia/QVideoFrame>
#include <QtMultimedia/QVideoFrameFormat>
#include <QtMultimedia/QVideoSink>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace kavro {

namespace {

// The time base of cut and source ticks, used with av_rescale_q to move stream timestamps to ticks
// and back.
constexpr AVRational kTickBase{1, int(kPlaybackTimescale)};
// Pictures decoded ahead of the clock; enough to cover the seek at a join
// between ranges that are not adjacent in the file.
constexpr size_t kQueuedFrames = 8;
constexpr int kTickIntervalMs = 4;
// Sound decoded ahead of the sink, and the sink's own buffer (seconds).
constexpr double kQueuedSound = 0.5;
constexpr double kSinkBuffer = 0.1;
// Sound stamps that differ from the running count by less than this (seconds)
// are taken as continuous: rounding, not a hole in the track.
constexpr double kSoundSlack = 0.01;

// Turns an FFmpeg error code into the text av_strerror gives for it, read as UTF-8.
QString ffmpegMessage(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

// A converted picture tagged with the seek generation it was decoded for; tick drops any whose
// generation is not the current seek's. cutTime is its start on the cut's timeline, in ticks.
struct DecodedFrame {
    uint64_t generation = 0;
    int64_t cutTime = 0;
    QVideoFrame frame;
};

// The sink's sample format in FFmpeg's terms (rate 0: no sound).
struct SoundFormat {
    int rate = 0;
    int channels = 0;
    AVSampleFormat format = AV_SAMPLE_FMT_NONE;
    // Bytes of one sample frame across all channels, so a byte count divided by this gives sample
    // frames.
    int bytesPerFrame = 0;
};

// A block of sink-format bytes tagged with the sound generation it was made for.
struct SoundChunk {
    uint64_t generation = 0;
    QByteArray bytes;
};

// Maps the sink's sample format to the packed FFmpeg format the resampler writes; any other gives
// AV_SAMPLE_FMT_NONE, which setSource takes as no sound.
AVSampleFormat sampleFormat(QAudioFormat::SampleFormat format)
{
    switch (format) {
    case QAudioFormat::UInt8: return AV_SAMPLE_FMT_U8;
    case QAudioFormat::Int16: return AV_SAMPLE_FMT_S16;
    case QAudioFormat::Int32: return AV_SAMPLE_FMT_S32;
    case QAudioFormat::Float: return AV_SAMPLE_FMT_FLT;
    default: return AV_SAMPLE_FMT_NONE;
    }
}

// Opens `file` for reading with an interrupt that follows `stop`.
int openInput(const QString& file, InputFormatPtr& input, int (*interrupt)(void*), void* opaque)
{
    // The context is allocated first so the interrupt callback is in place before
    // avformat_open_input starts reading; a blocking open or probe ends once the callback returns
    // nonzero.
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw)
        return AVERROR(ENOMEM);
    raw->interrupt_callback.opaque = opaque;
    raw->interrupt_callback.callback = interrupt;
    const QByteArray path = file.toUtf8();
    int result = avformat_open_input(&raw, path.constData(), nullptr, nullptr);
    if (result < 0)
        return result; // avformat_open_input frees the context on failure
    // Owned from here on, so a failed stream probe still frees it; the caller gets the probe's
    // result, negative on failure.
    input.reset(raw);
    return avformat_find_stream_info(raw, nullptr);
}

} // namespace

// Shared between the main thread and the item's worker. Everything below the
// mutex is guarded by it.
struct FfmpegPreviewPlayer::Session {
    PlayableSource source;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    // Raised by each seek; the picture worker serves only the latest value and drops work for any
    // older one.
    uint64_t requestGeneration = 0;
    int64_t requestTarget = 0;
    // Pictures waiting for tick, at most kQueuedFrames; push blocks while it is full.
    std::deque<DecodedFrame> frames;
    uint64_t endGeneration = 0;  // the seek whose pictures have all been queued
    bool failed = false;
    QString error;
    int64_t duration = 0;        // the length the worker found (ticks), 0 until known

    // Sound, on a worker of its own with its own reading of the file.
    SoundFormat sound;
    std::thread soundThread;
    // Raised by each start and stop of the sound; the sound worker serves only the latest value.
    uint64_t soundGeneration = 0;
    int64_t soundTarget = -1;    // the cut time the sound starts at; -1: none wanted
    std::deque<SoundChunk> soundChunks;
    int64_t soundQueued = 0;     // sample frames in soundChunks
    // Set by the sound worker when it cannot open or decode; the main thread then drops the sound
    // and runs on the monotonic clock.
    bool soundFailed = false;

    void run();
    void runSound();
    // The interrupt callback for both workers' inputs: it returns 1 once stop is set, so a
    // blocking read or open gives up early.
    static int interrupt(void* opaque);

private:
    bool open();
    void play(uint64_t generation, int64_t target);
    bool stale(uint64_t generation);
    bool push(uint64_t generation, int64_t cutTime, int64_t length, const AVFrame* frame);
    void fail(const QString& message);
    void seekFile(int64_t sourceTicks);

    InputFormatPtr m_input;
    CodecContextPtr m_decoder;
    AVStream* m_stream = nullptr;
    QList<PlayableRange> m_ranges;
    // sws_getCachedContext reuses it while the picture size and format stay the same; freed when
    // run ends, on the worker thread that uses it.
    SwsContext* m_scaler = nullptr;
};

// Records a failure for tick to report; play returns after it, run ends, and tick stops the timer
// and marks the item failed.
void FfmpegPreviewPlayer::Session::fail(const QString& message)
{
    std::lock_guard lock(mutex);
    failed = true;
    error = message;
}

// True when the current request should be dropped: the session is stopping or a newer seek has
// come.
bool FfmpegPreviewPlayer::Session::stale(uint64_t generation)
{
    std::lock_guard lock(mutex);
    return stop || requestGeneration != generation;
}

int FfmpegPreviewPlayer::Session::interrupt(void* opaque)
{
    auto* session = static_cast<Session*>(opaque);
    std::lock_guard lock(session->mutex);
    return session->stop ? 1 : 0;
}

// Opens the file and the video decoder and settles the ranges and length; any failure goes through
// fail and gives false.
bool FfmpegPreviewPlayer::Session::open()
{
    int result = openInput(source.file, m_input, &Session::interrupt, this);
    if (result < 0) {
        fail(ffmpegMessage(result));
        return false;
    }
    AVFormatContext* raw = m_input.get();
    // Rejects an index out of range, or one naming a non-video stream, before it is used to index
    // streams.
    if (source.videoStream < 0 || source.videoStream >= int(raw->nb_streams)
        || raw->streams[source.videoStream]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
        fail(QStringLiteral("The file has no video stream at index %1.").arg(source.videoStream));
        return false;
    }
    m_stream = raw->streams[source.videoStream];
    const AVCodec* codec = avcodec_find_decoder(m_stream->codecpar->codec_id);
    if (!codec) {
        fail(ffmpegMessage(AVERROR_DECODER_NOT_FOUND));
        return false;
    }
    m_decoder.reset(avcodec_alloc_context3(codec));
    if (m_decoder) {
        // As many decoding threads as the process may use cores: a 1080p
        // picture takes longer than a frame interval on one.
        m_decoder->thread_count = 0;
    }
    // The steps are chained so the first failing step's code becomes the message; a failed
    // allocation reports ENOMEM.
    if (!m_decoder || (result = avcodec_parameters_to_context(m_decoder.get(), m_stream->codecpar)) < 0
        || (result = avcodec_open2(m_decoder.get(), codec, nullptr)) < 0) {
        fail(ffmpegMessage(m_decoder ? result : AVERROR(ENOMEM)));
        return false;
    }

    m_ranges = source.videoRanges;
    int64_t length = source.cutDuration();
    // Without ranges the whole stream plays: the length comes from the stream's start plus
    // duration, else from the container duration in AV_TIME_BASE units. When neither is known, the
    // single range runs to the largest tick and the reported length stays 0.
    if (m_ranges.isEmpty()) {
        int64_t end = 0;
        if (m_stream->duration > 0) {
            const int64_t start = m_stream->start_time == AV_NOPTS_VALUE ? 0 : m_stream->start_time;
            end = av_rescale_q(start + m_stream->duration, m_stream->time_base, kTickBase);
        } else if (raw->duration > 0) {
            end = av_rescale_q(raw->duration, AVRational{1, AV_TIME_BASE}, kTickBase);
        }
        length = end;
        m_ranges = {{0, end > 0 ? end : std::numeric_limits<int64_t>::max(), 0}};
    }
    // Published under the mutex; tick takes it as the item's duration once it is positive.
    std::lock_guard lock(mutex);
    duration = length;
    return true;
}

// The picture worker's loop: waits for an unhandled seek generation, plays from its target until
// done or stale, and repeats; stop or a failure ends it.
void FfmpegPreviewPlayer::Session::run()
{
    if (!open())
        return;
    uint64_t handled = 0;
    for (;;) {
        uint64_t generation;
        int64_t target;
        {
            std::unique_lock lock(mutex);
            // Seeks made while play was busy collapse into the latest, since only the current
            // generation and target are read.
            wake.wait(lock, [&] { return stop || requestGeneration != handled; });
            if (stop)
                break;
            generation = handled = requestGeneration;
            target = requestTarget;
        }
        play(generation, target);
        std::lock_guard lock(mutex);
        if (failed)
            break;
    }
    sws_freeContext(m_scaler);
    m_scaler = nullptr;
}

// Seeks the video stream to a source time in ticks and flushes the decoder, so nothing decoded
// before the seek comes out after it.
void FfmpegPreviewPlayer::Session::seekFile(int64_t sourceTicks)
{
    const int64_t timestamp = av_rescale_q(sourceTicks, kTickBase, m_stream->time_base);
    // Backward: the keyframe at or before the target, decoded forward from there.
    if (av_seek_frame(m_input.get(), m_stream->index, timestamp, AVSEEK_FLAG_BACKWARD) < 0)
        av_seek_frame(m_input.get(), m_stream->index, timestamp, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
    avcodec_flush_buffers(m_decoder.get());
}

// Decodes from cut time target on, maps each picture through the ranges to its cut time and queues
// it, until the last range is done, the request goes stale or decoding fails.
void FfmpegPreviewPlayer::Session::play(uint64_t generation, int64_t target)
{
    // Marks the end only when no newer seek has come, so tick never takes an older request's end
    // for the current one.
    auto finish = [&] {
        std::lock_guard lock(mutex);
        if (requestGeneration == generation)
            endGeneration = generation;
    };
    // The range the target falls in (the last one for a target at or past the end).
    qsizetype index = 0;
    // E.g. with cut ranges [0,100) and [100,250), a target of 180 gives index 1; a target of 300
    // stops at the last range.
    while (index + 1 < m_ranges.size() && target >= m_ranges[index].cutStart + m_ranges[index].duration())
        ++index;
    const PlayableRange& first = m_ranges[index];
    // The target is kept inside its range. With cutStart 100 and duration 150, a target of 300
    // becomes 249. A range of duration 0 keeps cutStart as the upper bound.
    target = std::clamp(target, first.cutStart, std::max(first.cutStart, first.cutStart + first.duration() - 1));
    // The source time of the target: with sourceStart 1000, cut 249 maps to 1149.
    int64_t from = first.sourceStart + (target - first.cutStart);
    seekFile(from);

    // One frame's length in ticks from the average frame rate, used when a frame carries no
    // duration; without a rate, a thirtieth of a second.
    const int64_t nominalFrame = m_stream->avg_frame_rate.num > 0
        ? av_rescale_q(1, av_inv_q(m_stream->avg_frame_rate), kTickBase) : kPlaybackTimescale / 30;
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    bool draining = false;
    for (;;) {
        if (stale(generation))
            return;
        int result = avcodec_receive_frame(m_decoder.get(), frame.get());
        // EAGAIN asks for input; while draining it means all frames are out, so this request is
        // done.
        if (result == AVERROR(EAGAIN)) {
            if (draining)
                return finish();
            result = av_read_frame(m_input.get(), packet.get());
            // A null packet at end of file makes the decoder give up the frames it holds, after
            // which it reports EOF.
            if (result == AVERROR_EOF) {
                draining = true;
                avcodec_send_packet(m_decoder.get(), nullptr);
            } else if (result < 0) {
                // A read ended by the interrupt, or belonging to an outdated request, is not
                // reported as a failure.
                if (stale(generation))
                    return;
                return fail(ffmpegMessage(result));
            } else {
                // Packets of other streams are only released.
                if (packet->stream_index == m_stream->index)
                    avcodec_send_packet(m_decoder.get(), packet.get()); // damaged packets are skipped
                av_packet_unref(packet.get());
            }
            continue;
        }
        if (result == AVERROR_EOF)
            return finish();
        if (result < 0)
            return fail(ffmpegMessage(result));

        const int64_t stamp = frame->best_effort_timestamp;
        // A picture with no timestamp cannot be placed on the cut and is dropped.
        if (stamp == AV_NOPTS_VALUE)
            continue;
        const int64_t pts = av_rescale_q(stamp, m_stream->time_base, kTickBase);
        const int64_t length = frame->pkt_duration > 0 ? av_rescale_q(frame->pkt_duration, m_stream->time_base, kTickBase)
                                                   : nominalFrame;
        // A picture that ends before the position is decoded only to reach the next.
        if (pts + length <= from)
            continue;
        // A picture at or past the current range's source end moves on to the next range; past the
        // last range the request is complete.
        if (pts >= m_ranges[index].sourceEnd) {
            if (++index >= m_ranges.size())
                return finish();
            from = m_ranges[index].sourceStart;
            // The next range continues in this very picture (adjacent ranges);
            // otherwise go back to the keyframe before its start.
            if (!(pts <= from && from < pts + length)) {
                // The decoder is fed again after the new seek even if end of file had started
                // draining it.
                draining = false;
                seekFile(from);
                continue;
            }
        }
        const PlayableRange& range = m_ranges[index];
        // E.g. cutStart 100 and sourceStart 1000: a picture at 1040 goes at cut 140, and one at
        // 990 that reaches into the range goes at 100.
        if (!push(generation, range.cutStart + std::max<int64_t>(0, pts - range.sourceStart), length, frame.get()))
            return;
    }
}

// Converts the picture to RGBA, rotates it if the source asks, stamps its cut times and waits for
// room in the queue. It gives false when the request went stale or conversion failed, which ends
// play.
bool FfmpegPreviewPlayer::Session::push(uint64_t generation, int64_t cutTime, int64_t length, const AVFrame* frame)
{
    const int width = frame->width, height = frame->height;
    m_scaler = sws_getCachedContext(m_scaler, width, height, AVPixelFormat(frame->format), width, height,
                                    AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!m_scaler) {
        fail(QStringLiteral("The picture format cannot be converted."));
        return false;
    }
    const bool turned = source.rotation % 360 != 0;
    // Rotation 90 or 270 swaps width and height; 180 keeps the size but still takes the rotated
    // path.
    const QSize size = turned && source.rotation % 180 != 0 ? QSize(height, width) : QSize(width, height);
    QVideoFrame video(QVideoFrameFormat(size, QVideoFrameFormat::Format_RGBA8888));
    if (!video.map(QVideoFrame::WriteOnly)) {
        fail(QStringLiteral("No memory for a picture."));
        return false;
    }
    if (!turned) {
        // Straight into the frame: no copy in between.
        uint8_t* planes[4] = {video.bits(0), nullptr, nullptr, nullptr};
        int strides[4] = {video.bytesPerLine(0), 0, 0, 0};
        sws_scale(m_scaler, frame->data, frame->linesize, 0, height, planes, strides);
    } else {
        // A rotated picture is converted into an image first, turned, then copied row by row,
        // since the frame's line stride can differ from the image's.
        QImage image(width, height, QImage::Format_RGBA8888);
        uint8_t* planes[4] = {image.bits(), nullptr, nullptr, nullptr};
        int strides[4] = {int(image.bytesPerLine()), 0, 0, 0};
        sws_scale(m_scaler, frame->data, frame->linesize, 0, height, planes, strides);
        image = image.transformed(QTransform().rotate(source.rotation));
        for (int y = 0; y < image.height(); ++y)
            std::memcpy(video.bits(0) + y * video.bytesPerLine(0), image.constScanLine(y), size_t(image.width()) * 4);
    }
    video.unmap();
    // The cut time the picture is due at (and until), in microseconds.
    video.setStartTime(av_rescale(cutTime, 1000000, kPlaybackTimescale));
    video.setEndTime(av_rescale(cutTime + length, 1000000, kPlaybackTimescale));

    std::unique_lock lock(mutex);
    // Blocks while the queue is full; a tick that takes pictures, a newer seek or stop wakes it.
    wake.wait(lock, [&] { return stop || requestGeneration != generation || frames.size() < kQueuedFrames; });
    if (stop || requestGeneration != generation)
        return false;
    frames.push_back({generation, cutTime, std::move(video)});
    return true;
}

namespace {

// Decodes the sound of a session's audio ranges in cut order into its chunk
// queue, in the sink's format, one request (a start in cut time) at a time.
class SoundWorker {
public:
    using Session = FfmpegPreviewPlayer::Session;
    // Keeps its own copy of the sound format, which setSource fills before starting this thread.
    explicit SoundWorker(Session& session) : m_session(session), m_out(session.sound) {}
    ~SoundWorker() { swr_free(&m_resampler); }

    // Waits for each new sound generation. A target of -1, set by stopAudio, does nothing, and any
    // other plays from it. A failed open or decode sets soundFailed and ends the worker, after
    // which startAudio no longer starts the sink.
    void run()
    {
        if (!open()) {
            std::lock_guard lock(m_session.mutex);
            m_session.soundFailed = true;
            return;
        }
        uint64_t handled = 0;
        for (;;) {
            uint64_t generation;
            int64_t target;
            {
                std::unique_lock lock(m_session.mutex);
                m_session.wake.wait(lock, [&] { return m_session.stop || m_session.soundGeneration != handled; });
                if (m_session.stop)
                    return;
                generation = handled = m_session.soundGeneration;
                target = m_session.soundTarget;
            }
            if (target >= 0 && !play(generation, target)) {
                std::lock_guard lock(m_session.mutex);
                m_session.soundFailed = true;
                return;
            }
        }
    }

private:
    // Opens its own context on the same file with the same interrupt, so its seeks and reads never
    // move the picture worker's position.
    bool open()
    {
        const int index = m_session.source.audioStream.value_or(-1);
        if (openInput(m_session.source.file, m_input, &Session::interrupt, &m_session) < 0 || index < 0
            || index >= int(m_input->nb_streams) || m_input->streams[index]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
            return false;
        m_stream = m_input->streams[index];
        const AVCodec* codec = avcodec_find_decoder(m_stream->codecpar->codec_id);
        if (!codec)
            return false;
        m_decoder.reset(avcodec_alloc_context3(codec));
        if (!m_decoder || avcodec_parameters_to_context(m_decoder.get(), m_stream->codecpar) < 0
            || avcodec_open2(m_decoder.get(), codec, nullptr) < 0)
            return false;
        m_ranges = m_session.source.audioRanges;
        // The original plays its whole track.
        if (!m_session.source.isCut())
            m_ranges = {{0, std::numeric_limits<int64_t>::max() / 2, 0}};
        // Sorted by cut start, because play takes the first range whose end lies past the next
        // sample frame.
        std::sort(m_ranges.begin(), m_ranges.end(),
                  [](const PlayableRange& a, const PlayableRange& b) { return a.cutStart < b.cutStart; });
        return true;
    }

    // Cut ticks to a sample frame index on the sink's rate, and back.
    int64_t frameAt(int64_t ticks) const { return av_rescale(ticks, m_out.rate, kPlaybackTimescale); }
    // E.g. at a 48000 Hz sink, one second of ticks is sample frame 48000, and ticksAt(48000) gives
    // the second back; av_rescale rounds to nearest.
    int64_t ticksAt(int64_t frame) const { return av_rescale(frame, kPlaybackTimescale, m_out.rate); }

    bool stale(uint64_t generation)
    {
        std::lock_guard lock(m_session.mutex);
        return m_session.stop || m_session.soundGeneration != generation;
    }

    // Queues `frames` sample frames (silence when `data` is null); false when
    // the request went stale meanwhile.
    bool push(uint64_t generation, const uint8_t* data, int64_t frames)
    {
        // Queue limit of half a second, 24000 frames at 48000 Hz. Chunks are a fiftieth of a
        // second, 960 frames, so 2000 frames go as 960, 960 and 80.
        const int64_t limit = int64_t(kQueuedSound * m_out.rate);
        while (frames > 0) {
            const int64_t count = std::min<int64_t>(frames, m_out.rate / 50);
            QByteArray bytes(int(count * m_out.bytesPerFrame), Qt::Uninitialized);
            if (data) {
                std::memcpy(bytes.data(), data, size_t(bytes.size()));
                data += bytes.size();
            } else {
                uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(bytes.data())};
                // Silence is written in the sink's sample format into the single packed plane, so
                // an unsigned 8-bit format gets its midpoint value, not zero bytes.
                av_samples_set_silence(planes, 0, int(count), m_out.channels, m_out.format);
            }
            std::unique_lock lock(m_session.mutex);
            // Waits while half a second is queued; feedAudio's notify after taking chunks, a new
            // generation or stop wakes it.
            m_session.wake.wait(lock, [&] {
                return m_session.stop || m_session.soundGeneration != generation || m_session.soundQueued < limit;
            });
            if (m_session.stop || m_session.soundGeneration != generation)
                return false;
            m_session.soundChunks.push_back({generation, std::move(bytes)});
            m_session.soundQueued += count;
            frames -= count;
        }
        return true;
    }

    // Rebuilds the resampler from the frame's rate, format and channels to the sink's rate and
    // format, with a default layout of its channel count. A frame layout with no order gets the
    // default one for its count. The stored input values make any later change trigger another
    // rebuild.
    bool resetResampler(const AVFrame* frame)
    {
        swr_free(&m_resampler);
        AVChannelLayout in{}, out{};
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&in, frame->ch_layout.nb_channels);
        else
            av_channel_layout_copy(&in, &frame->ch_layout);
        av_channel_layout_default(&out, m_out.channels);
        int result = swr_alloc_set_opts2(&m_resampler, &out, m_out.format, m_out.rate, &in,
                                         AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&in);
        av_channel_layout_uninit(&out);
        if (result >= 0)
            result = swr_init(m_resampler);
        m_inRate = frame->sample_rate;
        m_inFormat = frame->format;
        m_inChannels = frame->ch_layout.nb_channels;
        return result >= 0;
    }

    // Plays the ranges from cut time `target` on; past the last range the
    // sound goes on as silence, so that the sink's clock keeps running to the
    // end of the cut.
    bool play(uint64_t generation, int64_t target)
    {
        int64_t next = frameAt(target); // the next sample frame of the cut to queue
        PacketPtr packet(av_packet_alloc());
        FramePtr frame(av_frame_alloc());
        QByteArray converted;
        for (;;) {
            const PlayableRange* range = nullptr;
            // The first range, in cut order, that is not finished at next; when none is left, the
            // cut's sound is done.
            for (const PlayableRange& candidate : std::as_const(m_ranges)) {
                if (frameAt(candidate.cutStart + candidate.duration()) > next) {
                    range = &candidate;
                    break;
                }
            }
            if (!range) {
                // Silence a tenth of a second at a time (4800 frames at 48000 Hz) until the
                // request goes stale; the wait in push paces it to the sink.
                while (push(generation, nullptr, m_out.rate / 10)) {
                }
                return true;
            }
            const int64_t rangeStart = frameAt(range->cutStart);
            const int64_t rangeEnd = frameAt(range->cutStart + range->duration());
            // A gap on the cut before the range starts is filled with silence.
            if (next < rangeStart) {
                if (!push(generation, nullptr, rangeStart - next))
                    return true;
                next = rangeStart;
            }
            // To the packet before the start, decoded forward from there.
            const int64_t from = range->sourceStart + ticksAt(next) - range->cutStart;
            // E.g. cutStart 100, sourceStart 1000 and next at cut 130 seek the source to 1030.
            const int64_t timestamp = av_rescale_q(from, kTickBase, m_stream->time_base);
            av_seek_frame(m_input.get(), m_stream->index, timestamp, AVSEEK_FLAG_BACKWARD);
            avcodec_flush_buffers(m_decoder.get());
            // Freed after each seek so samples buffered before it are not carried into the new
            // position.
            swr_free(&m_resampler);
            std::optional<int64_t> running; // the cut frame the resampler's output continues at
            bool draining = false;
            while (next < rangeEnd) {
                if (stale(generation))
                    return true;
                int result = avcodec_receive_frame(m_decoder.get(), frame.get());
                // Input is read only while not draining; a read error also starts draining. Once
                // draining, EAGAIN or EOF falls to the break below.
                if (result == AVERROR(EAGAIN) && !draining) {
                    result = av_read_frame(m_input.get(), packet.get());
                    if (result < 0) {
                        draining = true;
                        avcodec_send_packet(m_decoder.get(), nullptr);
                    } else {
                        if (packet->stream_index == m_stream->index)
                            avcodec_send_packet(m_decoder.get(), packet.get()); // damaged packets are skipped
                        av_packet_unref(packet.get());
                    }
                    continue;
                }
                if (result < 0) // the end of the track (or what is left of it): silence to the range's end
                    break;
                const int64_t stamp = frame->best_effort_timestamp;
                // A frame without a stamp is placed only when it continues earlier output.
                if (stamp == AV_NOPTS_VALUE && !running)
                    continue;
                if (!m_resampler || frame->sample_rate != m_inRate || frame->format != m_inFormat
                    || frame->ch_layout.nb_channels != m_inChannels) {
                    if (!resetResampler(frame.get()))
                        return false;
                    running.reset();
                }
                int64_t at = running.value_or(0);
                if (stamp != AV_NOPTS_VALUE) {
                    const int64_t stamped = frameAt(range->cutStart + av_rescale_q(stamp, m_stream->time_base, kTickBase)
                                                    - range->sourceStart);
                    // Output follows the stamp after a seek or rebuild, or when the stamp strays
                    // from the running count by more than kSoundSlack (480 frames at 48000 Hz).
                    // Otherwise it continues the running count, so rounding leaves no gaps or
                    // overlaps.
                    if (!running || std::abs(stamped - *running) > int64_t(kSoundSlack * m_out.rate))
                        at = stamped;
                }
                // Room for this frame's samples plus what the resampler still holds.
                const int capacity = swr_get_out_samples(m_resampler, frame->nb_samples);
                converted.resize(qsizetype(capacity) * m_out.bytesPerFrame);
                uint8_t* out[1] = {reinterpret_cast<uint8_t*>(converted.data())};
                const int made = swr_convert(m_resampler, out, capacity, const_cast<const uint8_t**>(frame->extended_data),
                                             frame->nb_samples);
                if (made < 0)
                    return false;
                running = at + made;
                // Only what falls in [next, rangeEnd) is heard; a hole before it is silence.
                const int64_t first = std::max(at, next);
                // E.g. output at 1000 with 960 made covers [1000,1960). With next 1200 and
                // rangeEnd 1900, the 700 frames from 1200 are pushed, starting 200 frames into the
                // buffer, and next becomes 1900.
                const int64_t last = std::min(at + made, rangeEnd);
                if (first >= last)
                    continue;
                // A stamp ahead of next leaves a hole, which is filled with silence before the
                // samples.
                if (first > next && !push(generation, nullptr, first - next))
                    return true;
                if (!push(generation, out[0] + (first - at) * m_out.bytesPerFrame, last - first))
                    return true;
                next = last;
            }
            // A track that ends early leaves the rest of the range as silence, so the cut's timing
            // holds.
            if (next < rangeEnd) {
                if (!push(generation, nullptr, rangeEnd - next))
                    return true;
                next = rangeEnd;
            }
        }
    }

    Session& m_session;
    const SoundFormat m_out;
    InputFormatPtr m_input;
    CodecContextPtr m_decoder;
    AVStream* m_stream = nullptr;
    QList<PlayableRange> m_ranges;
    SwrContext* m_resampler = nullptr;
    int m_inRate = 0;
    int m_inFormat = -1;
    int m_inChannels = 0;
};

} // namespace

// Runs on soundThread; the worker lives on this thread's stack until run returns.
void FfmpegPreviewPlayer::Session::runSound()
{
    SoundWorker(*this).run();
}

// Each timeout of the precise 4 ms timer calls tick; setSource starts it.
FfmpegPreviewPlayer::FfmpegPreviewPlayer(const Clock& clock, QObject* parent)
    : PreviewPlayer(parent), m_clock(clock)
{
    m_timer.setInterval(kTickIntervalMs);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &FfmpegPreviewPlayer::tick);
}

FfmpegPreviewPlayer::~FfmpegPreviewPlayer()
{
    stopSession();
}

// Stops the timer and sound, tells both workers to stop, and hands the session to a pool thread
// that joins them before the session is freed; m_session is null afterward.
void FfmpegPreviewPlayer::stopSession()
{
    m_timer.stop();
    stopAudio();
    m_audioSink.reset();
    if (!m_session)
        return;
    {
        std::lock_guard lock(m_session->mutex);
        m_session->stop = true;
    }
    m_session->wake.notify_all();
    // The workers end at their next check, but a read or a decode under way
    // finishes first (tens of milliseconds for a large picture): a pool
    // worker waits for them and frees the session, never the window thread.
    // The session's threads use nothing but the session.
    std::shared_ptr<Session> ending(m_session.release());
    QThreadPool::globalInstance()->start([ending] {
        ending->thread.join();
        // The sound thread exists only when setSource found a usable audio format.
        if (ending->soundThread.joinable())
            ending->soundThread.join();
    });
}

// Ends any current session and resets every playback state. For a source it starts a new session:
// the sound worker when there is an audio stream and a device, then the picture worker, a seek to
// 0 and the timer. It returns the new item number, or 0 without a source.
uint64_t FfmpegPreviewPlayer::setSource(std::optional<PlayableSource> source)
{
    stopSession();
    // A seek still pending is reported as unfinished.
    completeSeek(false);
    m_seeking = false;
    m_running = false;
    m_wantsPlay = false;
    m_ended = false;
    m_position = 0;
    m_duration = source ? source->cutDuration() : 0;
    m_presentedTime = -1;
    m_status = ItemStatus::unknown;
    m_error.clear();
    setTimeControl(TimeControlStatus::paused);
    if (!source) {
        m_item = 0;
        return 0;
    }
    m_item = ++m_lastItem;
    m_session = std::make_unique<Session>();
    m_session->source = std::move(*source);
    Session* session = m_session.get();
    if (session->source.audioStream && !m_audioDevice.isNull()) {
        // The sink's format as near the device's own as it takes, in at
        // most two channels.
        QAudioFormat format = m_audioDevice.preferredFormat();
        // E.g. six preferred channels become 2 and mono stays 1. When the device refuses 16-bit,
        // its own preferred format is used as it is, channels included.
        format.setChannelCount(std::clamp(format.channelCount(), 1, 2));
        format.setSampleFormat(QAudioFormat::Int16);
        if (!m_audioDevice.isFormatSupported(format))
            format = m_audioDevice.preferredFormat();
        const AVSampleFormat sample = sampleFormat(format.sampleFormat());
        // Only a format with a sample type the resampler can write, a rate and channels gets a
        // sink and a sound worker; otherwise pictures play on the monotonic clock.
        if (sample != AV_SAMPLE_FMT_NONE && format.sampleRate() > 0 && format.channelCount() > 0) {
            m_audioFormat = format;
            session->sound = {format.sampleRate(), format.channelCount(), sample, format.bytesPerFrame()};
            m_audioSink = std::make_unique<QAudioSink>(m_audioDevice, format);
            // The sink buffer in bytes: 19200 at 48000 Hz stereo 16-bit.
            m_audioSink->setBufferSize(format.bytesForDuration(qint64(kSinkBuffer * 1e6)));
            session->soundThread = std::thread([session] { session->runSound(); });
        }
    }
    m_session->thread = std::thread([session] { session->run(); });
    // The first picture is sought at once, so the item becomes ready with a frame shown.
    startSeek(0);
    m_timer.start();
    return m_item;
}

QVideoSink* FfmpegPreviewPlayer::videoSink() const
{
    return m_sink;
}

void FfmpegPreviewPlayer::setVideoSink(QVideoSink* sink)
{
    m_sink = sink;
}

void FfmpegPreviewPlayer::setAudioOutput(const QAudioDevice& device)
{
    m_audioDevice = device;
}

// While paused it is the stored position; while playing, the anchor position plus the time since
// play, counted by the sink's processed audio when sound runs, else by the monotonic clock.
int64_t FfmpegPreviewPlayer::clockTicks() const
{
    if (!m_running)
        return m_position;
    if (m_audioIO)
        return m_anchorPosition + playbackTicks(double(m_audioSink->processedUSecs()) / 1e6);
    return m_anchorPosition + playbackTicks(m_clock.uptime() - m_anchorUptime);
}

// Restarts the sound at the current position: a new generation with the position as target,
// emptied queues, then the sink. If the sink does not start, stopAudio withdraws the request and
// the clock stays monotonic.
void FfmpegPreviewPlayer::startAudio()
{
    if (!m_audioSink || !m_session)
        return;
    {
        std::lock_guard lock(m_session->mutex);
        if (m_session->soundFailed)
            return;
        ++m_session->soundGeneration;
        m_session->soundTarget = m_position;
        m_session->soundChunks.clear();
        m_session->soundQueued = 0;
        m_audioGeneration = m_session->soundGeneration;
    }
    m_session->wake.notify_all();
    m_audioPending.clear();
    // Without a device that opens, the monotonic clock goes on alone.
    m_audioIO = m_audioSink->start();
    // A start that returns a device but sets an error counts as none.
    if (m_audioIO && m_audioSink->error() != QAudio::NoError) {
        m_audioSink->stop();
        m_audioIO = nullptr;
    }
    if (!m_audioIO)
        stopAudio();
}

// Stops the sink and, with a new generation and target -1, tells the sound worker to drop its
// work; emptied queues keep old sound from playing later.
void FfmpegPreviewPlayer::stopAudio()
{
    if (m_audioIO) {
        m_audioIO = nullptr;
        m_audioSink->stop();
    }
    m_audioPending.clear();
    if (!m_session)
        return;
    {
        std::lock_guard lock(m_session->mutex);
        ++m_session->soundGeneration;
        m_session->soundTarget = -1;
        m_session->soundChunks.clear();
        m_session->soundQueued = 0;
        m_audioGeneration = m_session->soundGeneration;
    }
    m_session->wake.notify_all();
}

// Writes queued chunks into the sink while it has room, taking one chunk at a time under the mutex
// and keeping a partly written one in m_audioPending for the next tick.
void FfmpegPreviewPlayer::feedAudio()
{
    if (!m_audioIO)
        return;
    bool failed = false;
    for (qsizetype free = m_audioSink->bytesFree(); free > 0;) {
        if (m_audioPending.isEmpty()) {
            std::lock_guard lock(m_session->mutex);
            failed = m_session->soundFailed;
            auto& chunks = m_session->soundChunks;
            if (chunks.empty() || failed)
                break;
            m_audioPending = std::move(chunks.front().bytes);
            // The count goes back in sample frames, so the worker's wait for room below half a
            // second can end.
            m_session->soundQueued -= m_audioPending.size() / m_audioFormat.bytesPerFrame();
            chunks.pop_front();
        }
        const qint64 written = m_audioIO->write(m_audioPending.constData(), std::min<qsizetype>(free, m_audioPending.size()));
        if (written <= 0)
            break;
        m_audioPending.remove(0, written);
        free -= written;
    }
    m_session->wake.notify_all();
    // After a worker failure or a sink error the clock is read before stopping, then re-anchored
    // on the monotonic clock at that position, so the pictures do not jump.
    if (failed || m_audioSink->error() == QAudio::FatalError || m_audioSink->error() == QAudio::IOError) {
        // The sound stops; the pictures go on from here on the monotonic clock.
        const int64_t now = clockTicks();
        stopAudio();
        m_audioSink.reset();
        m_anchorPosition = now;
        m_anchorUptime = m_clock.uptime();
    }
}

// Does nothing without an item, after a failure or at the end. While seeking or not ready it
// records the wish and shows waitingToPlay, and tick calls play again when the seek lands.
void FfmpegPreviewPlayer::play()
{
    if (!m_item || m_status == ItemStatus::failed || m_ended)
        return;
    m_wantsPlay = true;
    if (m_seeking || m_status != ItemStatus::readyToPlay) {
        setTimeControl(TimeControlStatus::waitingToPlay);
        return;
    }
    m_running = true;
    m_anchorUptime = m_clock.uptime();
    m_anchorPosition = m_position;
    startAudio();
    setTimeControl(TimeControlStatus::playing);
}

void FfmpegPreviewPlayer::pause()
{
    // The clock is read before m_running is cleared, so the position keeps the time played.
    m_position = clockTicks();
    m_running = false;
    stopAudio();
    m_wantsPlay = false;
    setTimeControl(TimeControlStatus::paused);
}

double FfmpegPreviewPlayer::rate() const
{
    return m_wantsPlay ? 1.0 : 0.0;
}

// Negative targets become 0. Without an item, or after a failure, the completion gets false from
// the event loop. Otherwise an earlier pending completion gets false, and this one waits for the
// new seek to land.
void FfmpegPreviewPlayer::seek(int64_t ticks, SeekCompletion completion)
{
    if (!m_item || m_status == ItemStatus::failed) {
        if (completion)
            QTimer::singleShot(0, this, [completion] { completion(false); });
        return;
    }
    completeSeek(false);
    m_pendingCompletion = std::move(completion);
    m_ended = false;
    startSeek(std::max<int64_t>(0, ticks));
}

// Stops the clock and sound, raises the seek generation and empties the picture queue under the
// mutex, then wakes the worker; m_seekGeneration lets tick drop pictures of older seeks.
void FfmpegPreviewPlayer::startSeek(int64_t ticks)
{
    m_running = false;
    stopAudio();
    m_seeking = true;
    m_position = ticks;
    {
        std::lock_guard lock(m_session->mutex);
        m_seekGeneration = ++m_session->requestGeneration;
        m_session->requestTarget = ticks;
        m_session->frames.clear();
    }
    m_session->wake.notify_all();
    if (m_wantsPlay)
        setTimeControl(TimeControlStatus::waitingToPlay);
}

void FfmpegPreviewPlayer::cancelPendingSeeks()
{
    completeSeek(false);
}

// Calls the pending completion once with finished, then clears it; nothing happens when none is
// pending.
void FfmpegPreviewPlayer::completeSeek(bool finished)
{
    if (!m_pendingCompletion)
        return;
    // Later, from the event loop: the caller is never re-entered.
    QTimer::singleShot(0, this, [completion = std::move(m_pendingCompletion), finished] { completion(finished); });
    // Cleared explicitly, since a moved-from std::function is left in an unspecified state.
    m_pendingCompletion = nullptr;
}

double FfmpegPreviewPlayer::currentTime() const
{
    return m_item ? playbackSeconds(clockTicks()) : 0.0;
}

double FfmpegPreviewPlayer::duration() const
{
    return m_item ? playbackSeconds(m_duration) : 0.0;
}

void FfmpegPreviewPlayer::setTimeControl(TimeControlStatus status)
{
    if (m_timeControl == status)
        return;
    m_timeControl = status;
    Q_EMIT timeControlStatusChanged();
}

// Emits only on a change of status, and the error text changes only along with it.
void FfmpegPreviewPlayer::setStatus(ItemStatus status, const QString& error)
{
    if (m_status == status)
        return;
    m_status = status;
    m_error = error;
    Q_EMIT itemStatusChanged(m_item);
}

// Feeds the sink, then under the mutex drops pictures of older seeks and takes the one to show:
// the first queued while seeking, else the last one due. Outside the lock it shows the picture,
// lands a seek and stops at the end of the cut.
void FfmpegPreviewPlayer::tick()
{
    if (!m_session)
        return;
    feedAudio();
    std::optional<DecodedFrame> show;
    bool endQueued = false;
    bool failed = false;
    QString error;
    int64_t length = 0;
    {
        std::lock_guard lock(m_session->mutex);
        auto& frames = m_session->frames;
        while (!frames.empty() && frames.front().generation != m_seekGeneration)
            frames.pop_front();
        if (m_seeking) {
            if (!frames.empty()) {
                show = std::move(frames.front());
                frames.pop_front();
            }
        } else {
            const int64_t now = clockTicks();
            // Due pictures are taken in order and only the last is shown, so a late tick skips
            // ahead. E.g. with the clock at 500 and pictures at 400, 450 and 520, 450 is shown and
            // 520 waits.
            while (m_running && !frames.empty() && frames.front().cutTime <= now) {
                show = std::move(frames.front());
                frames.pop_front();
            }
        }
        // The end counts only when the worker finished this very seek and none of its pictures are
        // left.
        endQueued = frames.empty() && m_session->endGeneration == m_seekGeneration;
        failed = m_session->failed;
        error = m_session->error;
        length = m_session->duration;
    }
    // Wakes a picture worker that is waiting for room after pictures were taken.
    m_session->wake.notify_all();

    if (failed) {
        m_timer.stop();
        stopAudio();
        m_running = false;
        m_wantsPlay = false;
        completeSeek(false);
        setTimeControl(TimeControlStatus::paused);
        setStatus(ItemStatus::failed, error);
        return;
    }
    if (length > 0)
        m_duration = length;
    if (show) {
        m_presentedTime = show->cutTime;
        if (m_sink)
            m_sink->setVideoFrame(show->frame);
    }
    // A seek lands on its first picture, or on its end when it gave none; a wanted play then
    // starts from the sought position.
    if (m_seeking && (show || endQueued)) {
        m_seeking = false;
        setStatus(ItemStatus::readyToPlay);
        completeSeek(true);
        if (m_wantsPlay)
            play();
        return;
    }
    // The end comes once every picture is shown and the clock has reached the length, or at once
    // when no length is known.
    if (m_running && endQueued && (length <= 0 || clockTicks() >= length)) {
        // The last shown picture's time stands in for an unknown length, and is never below 0.
        m_position = length > 0 ? length : std::max<int64_t>(m_presentedTime, 0);
        m_running = false;
        stopAudio();
        m_wantsPlay = false;
        m_ended = true;
        setTimeControl(TimeControlStatus::paused);
        Q_EMIT itemDidPlayToEnd(m_item);
    }
}

} // namespace kavro
