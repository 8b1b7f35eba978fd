#include "media/FfmpegPreviewPlayer.h"

#include "base/Clock.h"
#include "media/FFmpegHandles.h"

#include <QtGui/QImage>
#include <QtGui/QTransform>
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
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

namespace kavro {

namespace {

constexpr AVRational kTickBase{1, int(kPlaybackTimescale)};
// Pictures decoded ahead of the clock; enough to cover the seek at a join
// between ranges that are not adjacent in the file.
constexpr size_t kQueuedFrames = 8;
constexpr int kTickIntervalMs = 4;

QString ffmpegMessage(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

struct DecodedFrame {
    uint64_t generation = 0;
    int64_t cutTime = 0;
    QVideoFrame frame;
};

} // namespace

// Shared between the main thread and the item's worker. Everything below the
// mutex is guarded by it.
struct FfmpegPreviewPlayer::Session {
    PlayableSource source;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    uint64_t requestGeneration = 0;
    int64_t requestTarget = 0;
    std::deque<DecodedFrame> frames;
    uint64_t endGeneration = 0;  // the seek whose pictures have all been queued
    bool failed = false;
    QString error;
    int64_t duration = 0;        // the length the worker found (ticks), 0 until known

    void run();

private:
    bool open();
    void play(uint64_t generation, int64_t target);
    bool stale(uint64_t generation);
    bool push(uint64_t generation, int64_t cutTime, const AVFrame* frame);
    void fail(const QString& message);
    void seekFile(int64_t sourceTicks);

    InputFormatPtr m_input;
    CodecContextPtr m_decoder;
    AVStream* m_stream = nullptr;
    QList<PlayableRange> m_ranges;
    SwsContext* m_scaler = nullptr;
};

void FfmpegPreviewPlayer::Session::fail(const QString& message)
{
    std::lock_guard lock(mutex);
    failed = true;
    error = message;
}

bool FfmpegPreviewPlayer::Session::stale(uint64_t generation)
{
    std::lock_guard lock(mutex);
    return stop || requestGeneration != generation;
}

bool FfmpegPreviewPlayer::Session::open()
{
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
        fail(ffmpegMessage(AVERROR(ENOMEM)));
        return false;
    }
    raw->interrupt_callback.opaque = this;
    raw->interrupt_callback.callback = [](void* opaque) {
        auto* session = static_cast<Session*>(opaque);
        std::lock_guard lock(session->mutex);
        return session->stop ? 1 : 0;
    };
    const QByteArray path = source.file.toUtf8();
    int result = avformat_open_input(&raw, path.constData(), nullptr, nullptr);
    if (result < 0) {
        fail(ffmpegMessage(result));
        return false;
    }
    m_input.reset(raw);
    if ((result = avformat_find_stream_info(raw, nullptr)) < 0) {
        fail(ffmpegMessage(result));
        return false;
    }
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
    if (!m_decoder || (result = avcodec_parameters_to_context(m_decoder.get(), m_stream->codecpar)) < 0
        || (result = avcodec_open2(m_decoder.get(), codec, nullptr)) < 0) {
        fail(ffmpegMessage(m_decoder ? result : AVERROR(ENOMEM)));
        return false;
    }

    m_ranges = source.videoRanges;
    int64_t length = source.cutDuration();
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
    std::lock_guard lock(mutex);
    duration = length;
    return true;
}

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

void FfmpegPreviewPlayer::Session::seekFile(int64_t sourceTicks)
{
    const int64_t timestamp = av_rescale_q(sourceTicks, kTickBase, m_stream->time_base);
    // Backward: the keyframe at or before the target, decoded forward from there.
    if (av_seek_frame(m_input.get(), m_stream->index, timestamp, AVSEEK_FLAG_BACKWARD) < 0)
        av_seek_frame(m_input.get(), m_stream->index, timestamp, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
    avcodec_flush_buffers(m_decoder.get());
}

void FfmpegPreviewPlayer::Session::play(uint64_t generation, int64_t target)
{
    auto finish = [&] {
        std::lock_guard lock(mutex);
        if (requestGeneration == generation)
            endGeneration = generation;
    };
    // The range the target falls in (the last one for a target at or past the end).
    qsizetype index = 0;
    while (index + 1 < m_ranges.size() && target >= m_ranges[index].cutStart + m_ranges[index].duration())
        ++index;
    const PlayableRange& first = m_ranges[index];
    target = std::clamp(target, first.cutStart, std::max(first.cutStart, first.cutStart + first.duration() - 1));
    int64_t from = first.sourceStart + (target - first.cutStart);
    seekFile(from);

    const int64_t nominalFrame = m_stream->avg_frame_rate.num > 0
        ? av_rescale_q(1, av_inv_q(m_stream->avg_frame_rate), kTickBase) : kPlaybackTimescale / 30;
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    bool draining = false;
    for (;;) {
        if (stale(generation))
            return;
        int result = avcodec_receive_frame(m_decoder.get(), frame.get());
        if (result == AVERROR(EAGAIN)) {
            if (draining)
                return finish();
            result = av_read_frame(m_input.get(), packet.get());
            if (result == AVERROR_EOF) {
                draining = true;
                avcodec_send_packet(m_decoder.get(), nullptr);
            } else if (result < 0) {
                if (stale(generation))
                    return;
                return fail(ffmpegMessage(result));
            } else {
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
        if (stamp == AV_NOPTS_VALUE)
            continue;
        const int64_t pts = av_rescale_q(stamp, m_stream->time_base, kTickBase);
        const int64_t length = frame->pkt_duration > 0 ? av_rescale_q(frame->pkt_duration, m_stream->time_base, kTickBase)
                                                   : nominalFrame;
        // A picture that ends before the position is decoded only to reach the next.
        if (pts + length <= from)
            continue;
        if (pts >= m_ranges[index].sourceEnd) {
            if (++index >= m_ranges.size())
                return finish();
            from = m_ranges[index].sourceStart;
            // The next range continues in this very picture (adjacent ranges);
            // otherwise go back to the keyframe before its start.
            if (!(pts <= from && from < pts + length)) {
                draining = false;
                seekFile(from);
                continue;
            }
        }
        const PlayableRange& range = m_ranges[index];
        if (!push(generation, range.cutStart + std::max<int64_t>(0, pts - range.sourceStart), frame.get()))
            return;
    }
}

bool FfmpegPreviewPlayer::Session::push(uint64_t generation, int64_t cutTime, const AVFrame* frame)
{
    const int width = frame->width, height = frame->height;
    m_scaler = sws_getCachedContext(m_scaler, width, height, AVPixelFormat(frame->format), width, height,
                                    AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!m_scaler) {
        fail(QStringLiteral("The picture format cannot be converted."));
        return false;
    }
    QImage image(width, height, QImage::Format_RGBA8888);
    uint8_t* planes[4] = {image.bits(), nullptr, nullptr, nullptr};
    int strides[4] = {int(image.bytesPerLine()), 0, 0, 0};
    sws_scale(m_scaler, frame->data, frame->linesize, 0, height, planes, strides);
    if (source.rotation % 360 != 0)
        image = image.transformed(QTransform().rotate(source.rotation));

    QVideoFrame video(QVideoFrameFormat(image.size(), QVideoFrameFormat::Format_RGBA8888));
    if (!video.map(QVideoFrame::WriteOnly)) {
        fail(QStringLiteral("No memory for a picture."));
        return false;
    }
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(video.bits(0) + y * video.bytesPerLine(0), image.constScanLine(y), size_t(image.width()) * 4);
    video.unmap();

    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return stop || requestGeneration != generation || frames.size() < kQueuedFrames; });
    if (stop || requestGeneration != generation)
        return false;
    frames.push_back({generation, cutTime, std::move(video)});
    return true;
}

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

void FfmpegPreviewPlayer::stopSession()
{
    m_timer.stop();
    if (!m_session)
        return;
    {
        std::lock_guard lock(m_session->mutex);
        m_session->stop = true;
    }
    m_session->wake.notify_all();
    m_session->thread.join();
    m_session.reset();
}

uint64_t FfmpegPreviewPlayer::setSource(std::optional<PlayableSource> source)
{
    stopSession();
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
    m_session->thread = std::thread([session] { session->run(); });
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

int64_t FfmpegPreviewPlayer::clockTicks() const
{
    if (!m_running)
        return m_position;
    return m_anchorPosition + playbackTicks(m_clock.uptime() - m_anchorUptime);
}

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
    setTimeControl(TimeControlStatus::playing);
}

void FfmpegPreviewPlayer::pause()
{
    m_position = clockTicks();
    m_running = false;
    m_wantsPlay = false;
    setTimeControl(TimeControlStatus::paused);
}

double FfmpegPreviewPlayer::rate() const
{
    return m_wantsPlay ? 1.0 : 0.0;
}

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

void FfmpegPreviewPlayer::startSeek(int64_t ticks)
{
    m_running = false;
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

void FfmpegPreviewPlayer::completeSeek(bool finished)
{
    if (!m_pendingCompletion)
        return;
    // Later, from the event loop: the caller is never re-entered.
    QTimer::singleShot(0, this, [completion = std::move(m_pendingCompletion), finished] { completion(finished); });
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

void FfmpegPreviewPlayer::setStatus(ItemStatus status, const QString& error)
{
    if (m_status == status)
        return;
    m_status = status;
    m_error = error;
    Q_EMIT itemStatusChanged(m_item);
}

void FfmpegPreviewPlayer::tick()
{
    if (!m_session)
        return;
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
            while (m_running && !frames.empty() && frames.front().cutTime <= now) {
                show = std::move(frames.front());
                frames.pop_front();
            }
        }
        endQueued = frames.empty() && m_session->endGeneration == m_seekGeneration;
        failed = m_session->failed;
        error = m_session->error;
        length = m_session->duration;
    }
    m_session->wake.notify_all();

    if (failed) {
        m_timer.stop();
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
    if (m_seeking && (show || endQueued)) {
        m_seeking = false;
        setStatus(ItemStatus::readyToPlay);
        completeSeek(true);
        if (m_wantsPlay)
            play();
        return;
    }
    if (m_running && endQueued && (length <= 0 || clockTicks() >= length)) {
        m_position = length > 0 ? length : std::max<int64_t>(m_presentedTime, 0);
        m_running = false;
        m_wantsPlay = false;
        m_ended = true;
        setTimeControl(TimeControlStatus::paused);
        Q_EMIT itemDidPlayToEnd(m_item);
    }
}

} // namespace kavro
