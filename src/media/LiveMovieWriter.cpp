/*
 * Records a live movie into a fragmented QuickTime (mov) file from pictures and PCM sound that
 * callers on any thread hand in. Callers queue items under one mutex, bounded by a picture count
 * and by seconds of sound. The single writer thread started by start() pops the items, straightens
 * their timestamps, encodes H.264 with libx264 and AAC, and muxes them into fragments. The
 * fragments go through a write callback to a file opened with O_EXCL, and each one is synced to
 * disk as it closes. stop() lets the queue drain; the writer then flushes, writes the trailer and
 * reports through the finished event.
 */
#include "media/LiveMovieWriter.h"
#include "media/FFmpegHandles.h"

#include "base/Files.h"
#include "media/H264Encoder.h"
#include "media/PixelBufferScaler.h"
#include "media/VideoFrameConverter.h"

#include <QtCore/QFile>
#include <QtMultimedia/QVideoFrame>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kavro {

namespace {

// Picture times reach the encoder in 90 kHz ticks, rescaled from the callers' microseconds.
constexpr AVRational kVideoTimeBase{1, 90000};
constexpr AVRational kMicroseconds{1, 1000000};
// Sound this close to where the written sound ends counts as continuing it.
constexpr qint64 kAudioToleranceUs = 40000;
// The block size libavformat gathers before each call to writeToFile.
constexpr int kIoBufferSize = 1 << 16;

QString ffmpegMessage(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

QString systemMessage(int errorNumber)
{
    return QString::fromStdString(std::generic_category().message(errorNumber));
}

// The user-facing sentences that can end a recording; the finished event carries one of them, or
// nothing on success.
QString sentenceExists()
{
    return QStringLiteral("A file already exists where the movie was to be recorded; it was left untouched.");
}
QString sentenceCreate(const QString& why)
{
    return QStringLiteral("The movie file could not be created: %1.").arg(why);
}
QString sentenceWrite(const QString& why)
{
    return QStringLiteral("The movie could not be written to disk: %1.").arg(why);
}
QString sentenceEncode(const QString& why)
{
    return QStringLiteral("The movie could not be encoded: %1.").arg(why);
}
QString sentenceSettings()
{
    return QStringLiteral("The movie cannot be recorded with these settings.");
}
QString sentenceNoPicture()
{
    return QStringLiteral("The recording ended before the camera delivered a picture.");
}


// Picture times as they may be written: strictly increasing, and without
// jumps. A picture out of line (behind the last one, or too far ahead) is
// dropped; when kTimestampResyncCount of them in a row advance among
// themselves, the source's clock has moved for good, and the timeline is
// shifted so that writing continues one frame interval after the last one.
class VideoTimeline {
public:
    // intervalUs is the nominal frame interval, used to place the first picture after a resync.
    explicit VideoTimeline(qint64 intervalUs)
        : m_interval(intervalUs)
    {
    }

    // Returns the time to write the picture at, or nothing to drop it.
    std::optional<qint64> accept(qint64 timestamp)
    {
        // Compared in shifted time, with the shift from earlier resyncs taken off.
        const qint64 t = timestamp - m_shift;
        // The first picture is always accepted and sets the line.
        if (!m_last) {
            m_last = t;
            return t;
        }
        const qint64 maxJump = LiveMovieWriter::kMaxTimestampJump.count();
        // In line means strictly later and at most kMaxTimestampJump ahead; any in-line picture
        // ends a run of outliers.
        if (t > *m_last && t - *m_last <= maxJump) {
            m_outliers = 0;
            m_last = t;
            return t;
        }
        // Outliers are compared with each other in raw source time, since they follow the source's
        // new clock. A run continues only while each one is later than the previous outlier by at
        // most the maximum jump; otherwise it restarts at one.
        const bool continues = m_outliers > 0 && timestamp > m_lastOutlier && timestamp - m_lastOutlier <= maxJump;
        m_outliers = continues ? m_outliers + 1 : 1;
        m_lastOutlier = timestamp;
        if (m_outliers < LiveMovieWriter::kTimestampResyncCount)
            return std::nullopt;
        m_outliers = 0;
        // Say the last written time is 10 000 000, the interval is 33 333, and a resync comes on a
        // raw 50 066 666 with the shift at 0 (and 40 s over kMaxTimestampJump). The shift becomes
        // 40 033 333 and this picture is written at 10 033 333. A next raw 50 099 999 then maps to
        // 10 066 666 and passes normally.
        m_shift += t - (*m_last + m_interval);
        m_last = *m_last + m_interval;
        return m_last;
    }

private:
    qint64 m_interval;
    qint64 m_shift = 0;
    std::optional<qint64> m_last;
    int m_outliers = 0;
    qint64 m_lastOutlier = 0;
};

// One item for the writer thread: a picture when video is true, else PCM samples with their format
// and their length in seconds, which counts against audioQueueSeconds.
struct QueueItem {
    bool video = true;
    PixelBuffer picture;
    QByteArray samples;
    LivePcmFormat format;
    qint64 timestamp = 0;
    double seconds = 0; // of sound
};

} // namespace

class LiveMovieWriter::Impl {
public:
    // The pool holds queueCapacity plus two pictures, so conversion and scaling can still take
    // buffers while the queue is full; the max(2, …) keeps it constructible with invalid sizes. An
    // invalid frame rate gives the timeline 33333 µs (30 fps), and begin() then fails on the
    // settings anyway.
    Impl(QString path, LiveMovieSettings settings, LiveMovieEvents events)
        : m_path(std::move(path))
        , m_settings(settings)
        , m_events(std::move(events))
        , m_pool(std::max(2, settings.videoSize.width()), std::max(2, settings.videoSize.height()), 2,
                 std::max(1, settings.queueCapacity) + 2)
        , m_videoTimeline(settingsValid() ? qint64(std::llround(1e6 / settings.frameRate)) : 33333)
    {
    }

    // Stops and joins, so the writer thread drains the queue and ends the file before the Impl
    // goes away; the finished event runs on the writer thread during this wait.
    ~Impl()
    {
        stop();
        if (m_thread.joinable())
            m_thread.join();
    }

    // ---- caller side -------------------------------------------------------

    void start()
    {
        std::lock_guard lock(m_mutex);
        // Only the first call starts a thread; later calls, even after the movie ended, do
        // nothing.
        if (m_started)
            return;
        m_started = true;
        m_accepting = true;
        m_state = LiveMovieState::starting;
        m_thread = std::thread([this] { run(); });
    }

    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_accepting = false;
            m_stopRequested = true;
            // A stop before start() leaves the state idle.
            if (m_state != LiveMovieState::idle)
                m_state = LiveMovieState::finishing;
        }
        m_wake.notify_all();
    }

    void waitUntilFinished()
    {
        std::unique_lock lock(m_mutex);
        if (!m_started)
            return;
        // m_finished is set only after the finished event has returned, so a waiter sees the
        // event's effects.
        m_done.wait(lock, [this] { return m_finished; });
    }

    bool isFinished() const
    {
        std::lock_guard lock(m_mutex);
        return m_finished;
    }

    LiveMovieState state() const
    {
        std::lock_guard lock(m_mutex);
        return m_state;
    }

    bool hasRoomForVideo()
    {
        std::lock_guard lock(m_mutex);
        return hasRoomForVideoLocked();
    }

    // With m_mutex held; counts the picture a full queue turns away.
    bool hasRoomForVideoLocked()
    {
        if (!m_accepting)
            return false;
        // A queueCapacity below 1 counts as 1.
        if (m_queuedVideo >= std::max(1, m_settings.queueCapacity)) {
            ++m_stats.droppedQueueFull;
            return false;
        }
        return true;
    }

    bool appendVideo(const PixelBuffer& picture, qint64 timestamp)
    {
        if (picture.isNull())
            return false;
        {
            std::lock_guard lock(m_mutex);
            if (!hasRoomForVideoLocked())
                return false;
            QueueItem item;
            item.video = true;
            item.picture = picture;
            item.timestamp = timestamp;
            m_queue.push_back(std::move(item));
            ++m_queuedVideo;
        }
        m_wake.notify_one();
        return true;
    }

    // Room is checked first so no conversion is spent on a picture the queue would refuse. The
    // PixelBuffer overload checks again, since other callers may fill the queue in between.
    // m_convertMutex serialises callers on the one converter.
    bool appendVideo(const QVideoFrame& frame, qint64 timestamp)
    {
        if (!hasRoomForVideo())
            return false;
        PixelBuffer picture;
        {
            std::lock_guard lock(m_convertMutex);
            if (!VideoFrameConverter::canConvert(frame.pixelFormat())) {
                std::lock_guard counters(m_mutex);
                ++m_stats.droppedUnconvertible;
                return false;
            }
            picture = m_pool.take();
            // An empty pool means every buffer is still queued or in use; the drop counts as a
            // full queue.
            if (picture.isNull()) {
                std::lock_guard counters(m_mutex);
                ++m_stats.droppedQueueFull;
                return false;
            }
            if (!m_converter.convert(frame, picture)) {
                std::lock_guard counters(m_mutex);
                ++m_stats.droppedUnconvertible;
                return false;
            }
        }
        return appendVideo(picture, timestamp);
    }

    bool appendAudio(const QByteArray& samples, const LivePcmFormat& format, qint64 timestamp)
    {
        if (!m_settings.audio)
            return false;
        // Accepted: 8 kHz to 384 kHz, 1 to 8 channels, non-empty, a whole number of frames. For
        // example, at 4 bytes a frame and 48 kHz, 19200 bytes are 4800 frames, 0.1 s.
        const bool valid = format.sampleRate >= 8000 && format.sampleRate <= 384000 && format.channels >= 1
                           && format.channels <= 8 && !samples.isEmpty() && samples.size() % format.bytesPerFrame() == 0;
        std::lock_guard lock(m_mutex);
        if (!m_accepting)
            return false;
        // Refusals while not accepting are not counted; invalid sound that arrives while accepting
        // is counted.
        if (!valid) {
            ++m_stats.droppedUnconvertible;
            return false;
        }
        const double seconds = double(samples.size() / format.bytesPerFrame()) / format.sampleRate;
        // Sound is bounded by queued seconds rather than by item count.
        if (m_queuedAudioSeconds + seconds > m_settings.audioQueueSeconds) {
            ++m_stats.droppedQueueFull;
            return false;
        }
        QueueItem item;
        item.video = false;
        item.samples = samples;
        item.format = format;
        item.timestamp = timestamp;
        item.seconds = seconds;
        m_queue.push_back(std::move(item));
        m_queuedAudioSeconds += seconds;
        m_wake.notify_one();
        return true;
    }

    LiveMovieStatistics statistics() const
    {
        std::lock_guard lock(m_mutex);
        return m_stats;
    }

    const QString& path() const { return m_path; }

private:
    // Even sides for 4:2:0 chroma, at most 8192, 1 to 240 fps, rotation in quarter turns, mono or
    // stereo. The channel count is checked even when audio is off.
    bool settingsValid() const
    {
        const QSize size = m_settings.videoSize;
        return size.width() > 0 && size.height() > 0 && size.width() % 2 == 0 && size.height() % 2 == 0
               && size.width() <= 8192 && size.height() <= 8192 && std::isfinite(m_settings.frameRate)
               && m_settings.frameRate >= 1 && m_settings.frameRate <= 240 && m_settings.rotationDegrees % 90 == 0
               && (m_settings.audioChannels == 1 || m_settings.audioChannels == 2);
    }

    // ---- writer thread -----------------------------------------------------

    void run()
    {
        pthread_setname_np(pthread_self(), "kavro-movie");
        std::optional<QString> error = begin();
        if (!error) {
            for (;;) {
                QueueItem item;
                {
                    std::unique_lock lock(m_mutex);
                    // Items keep being taken after a stop until the queue is empty, so a stop
                    // still writes what was queued.
                    m_wake.wait(lock, [this] { return !m_queue.empty() || m_stopRequested; });
                    if (m_queue.empty())
                        break;
                    item = std::move(m_queue.front());
                    m_queue.pop_front();
                    if (item.video)
                        --m_queuedVideo;
                    else
                        m_queuedAudioSeconds -= item.seconds;
                }
                // A write failure stops accepting at once; the remaining items are cleared below
                // and the file is abandoned without a trailer.
                error = item.video ? writeVideo(item) : writeAudio(item);
                if (error) {
                    std::lock_guard lock(m_mutex);
                    m_accepting = false;
                    m_state = LiveMovieState::finishing;
                    break;
                }
            }
        }
        // end() runs only when everything so far succeeded. Any error from begin, writing or end
        // abandons the file.
        if (!error)
            error = end();
        if (error)
            abandon();
        // Frees every libav object and closes the descriptor if it is still open, on every path.
        release();
        {
            std::lock_guard lock(m_mutex);
            m_accepting = false;
            m_queue.clear();
            m_queuedVideo = 0;
            m_queuedAudioSeconds = 0;
            // Before the event, so that an answer to it finds the movie ended.
            m_state = LiveMovieState::idle;
        }
        // Called with m_mutex not held, so the handler may call back into the writer;
        // waitUntilFinished returns only after it.
        if (m_events.finished)
            m_events.finished(m_path, error);
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
    }

    // Order matters: encoders, then muxer and streams, then the file, so a failure before the file
    // exists leaves nothing on disk. run() abandons and releases whatever was made.
    std::optional<QString> begin()
    {
        if (!settingsValid())
            return sentenceSettings();
        if (auto error = openVideoEncoder())
            return error;
        if (m_settings.audio) {
            if (auto error = openAudioEncoder())
                return error;
        }

        AVFormatContext* format = nullptr;
        int status = avformat_alloc_output_context2(&format, nullptr, "mov", nullptr);
        if (status < 0 || !format)
            return sentenceEncode(ffmpegMessage(status));
        m_format = format;

        m_videoStream = avformat_new_stream(m_format, nullptr);
        if (!m_videoStream)
            return sentenceEncode(QStringLiteral("out of memory"));
        // The stream takes the encoder's parameters, including the extradata that
        // AV_CODEC_FLAG_GLOBAL_HEADER makes it produce.
        avcodec_parameters_from_context(m_videoStream->codecpar, m_video.get());
        m_videoStream->time_base = m_video->time_base;
        m_videoStream->avg_frame_rate = m_video->framerate;
        if (m_settings.rotationDegrees % 360 != 0) {
            auto* matrix = reinterpret_cast<int32_t*>(
                av_stream_new_side_data(m_videoStream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
            if (!matrix)
                return sentenceEncode(QStringLiteral("out of memory"));
            // Takes the clockwise angle, as the movie probe reads it back.
            av_display_rotation_set(matrix, double(m_settings.rotationDegrees));
        }
        if (m_audio) {
            m_audioStream = avformat_new_stream(m_format, nullptr);
            if (!m_audioStream)
                return sentenceEncode(QStringLiteral("out of memory"));
            avcodec_parameters_from_context(m_audioStream->codecpar, m_audio.get());
            m_audioStream->time_base = m_audio->time_base;
        }

        // Create the file only now, so that a failure above leaves nothing
        // behind. O_EXCL: an existing file (or link) is never replaced.
        const QByteArray name = QFile::encodeName(m_path);
        // A non-zero FileSystemFaults::check result is treated as an errno value and fails
        // creation with it.
        if (const int injected = FileSystemFaults::check(FileOperation::write, m_path))
            return sentenceCreate(systemMessage(injected));
        m_fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (m_fd < 0)
            return errno == EEXIST ? sentenceExists() : sentenceCreate(systemMessage(errno));

        auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
        if (!buffer)
            return sentenceEncode(QStringLiteral("out of memory"));
        // write_flag 1 and writeToFile as the only callback: the output cannot be read or seeked.
        // The fragment flags below let the mov muxer write strictly forward.
        m_io = avio_alloc_context(buffer, kIoBufferSize, 1, this, nullptr, &Impl::writeToFile, nullptr);
        if (!m_io) {
            av_free(buffer);
            return sentenceEncode(QStringLiteral("out of memory"));
        }
        m_format->pb = m_io;
        // Marks pb as the caller's, so libavformat does not close it; release() frees it.
        m_format->flags |= AVFMT_FLAG_CUSTOM_IO;

        AVDictionary* options = nullptr;
        // Fragments behind an empty initial "moov", closed by closeFragment():
        // everything up to the last whole fragment survives a crash.
        av_dict_set(&options, "movflags", "+frag_custom+empty_moov+default_base_moof", 0);
        status = avformat_write_header(m_format, &options);
        av_dict_free(&options);
        // Any failure writing the header, whether I/O or muxer, ends the recording before any
        // picture.
        if (auto error = flushedAfter(status))
            return error;

        m_packet.reset(av_packet_alloc());
        m_frame.reset(av_frame_alloc());
        if (!m_packet || !m_frame)
            return sentenceEncode(QStringLiteral("out of memory"));
        return std::nullopt;
    }

    std::optional<QString> openVideoEncoder()
    {
        const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
        if (!encoder)
            return sentenceEncode(QStringLiteral("no H.264 encoder"));
        m_video.reset(avcodec_alloc_context3(encoder));
        if (!m_video)
            return sentenceEncode(QStringLiteral("out of memory"));
        m_video->width = m_settings.videoSize.width();
        m_video->height = m_settings.videoSize.height();
        m_video->pix_fmt = AV_PIX_FMT_NV12;
        m_video->time_base = kVideoTimeBase;
        // Rational frame rate with a denominator of at most 100000; 29.97 gives 2997/100.
        m_video->framerate = av_d2q(m_settings.frameRate, 100000);
        // Key frames every kKeyFrameIntervalSeconds' worth of frames, at least 1; 2 s at 30 fps
        // would give 60.
        m_video->gop_size = std::max(1, int(std::lround(kKeyFrameIntervalSeconds * m_settings.frameRate)));
        // Tagged as the pictures were converted (VideoFrameConverter).
        const H264ColourTags colour = H264ColourTags::forSize(m_video->width, m_video->height);
        m_video->color_range = AVCOL_RANGE_MPEG;
        m_video->color_primaries = static_cast<AVColorPrimaries>(colour.primaries);
        m_video->color_trc = static_cast<AVColorTransferCharacteristic>(colour.transfer);
        m_video->colorspace = static_cast<AVColorSpace>(colour.matrix);
        // 0 lets libavcodec choose the thread count; negative settings become 0.
        m_video->thread_count = std::max(0, m_settings.encoderThreads);
        m_video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        // veryfast preset at constant quality 18, with no bit-rate target, so the file size
        // follows the scene.
        av_dict_set(&options, "preset", "veryfast", 0);
        av_dict_set(&options, "crf", "18", 0);
        const int status = avcodec_open2(m_video.get(), encoder, &options);
        av_dict_free(&options);
        if (status < 0)
            return sentenceEncode(ffmpegMessage(status));
        return std::nullopt;
    }

    // AAC at 96 kbit/s per channel, planar float at kAudioSampleRate. The FIFO holds resampled
    // sound until a whole encoder frame is ready; its initial one second of room grows as writes
    // need.
    std::optional<QString> openAudioEncoder()
    {
        const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!encoder)
            return sentenceEncode(QStringLiteral("no AAC encoder"));
        m_audio.reset(avcodec_alloc_context3(encoder));
        if (!m_audio)
            return sentenceEncode(QStringLiteral("out of memory"));
        m_audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
        m_audio->sample_rate = kAudioSampleRate;
        av_channel_layout_default(&m_audio->ch_layout, m_settings.audioChannels);
        m_audio->bit_rate = 96000 * m_settings.audioChannels;
        m_audio->time_base = AVRational{1, kAudioSampleRate};
        m_audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        const int status = avcodec_open2(m_audio.get(), encoder, nullptr);
        if (status < 0)
            return sentenceEncode(ffmpegMessage(status));
        m_fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, m_settings.audioChannels, kAudioSampleRate));
        if (!m_fifo)
            return sentenceEncode(QStringLiteral("out of memory"));
        return std::nullopt;
    }

    // Writes the whole block, retrying after EINTR and after short writes. The first error is
    // latched in m_ioErrno, and every later call fails with it, so nothing is written after a
    // failed block. A zero-byte write counts as EIO.
    static int writeToFile(void* opaque, uint8_t* data, int size)
    {
        auto* self = static_cast<Impl*>(opaque);
        if (self->m_ioErrno)
            return AVERROR(self->m_ioErrno);
        if (const int injected = FileSystemFaults::check(FileOperation::write, self->m_path)) {
            self->m_ioErrno = injected;
            return AVERROR(injected);
        }
        int done = 0;
        while (done < size) {
            const ssize_t written = ::write(self->m_fd, data + done, size_t(size - done));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                self->m_ioErrno = errno;
                return AVERROR(errno);
            }
            if (written == 0) {
                self->m_ioErrno = EIO;
                return AVERROR(EIO);
            }
            done += int(written);
        }
        return size;
    }

    std::optional<QString> ioError() const
    {
        // The latched errno comes first, as it says more than the AVIO context's code.
        if (m_ioErrno)
            return sentenceWrite(systemMessage(m_ioErrno));
        if (m_io && m_io->error < 0)
            return sentenceWrite(ffmpegMessage(m_io->error));
        return std::nullopt;
    }

    // After the header or the trailer: the write's own failure, else the
    // muxer's, then everything it buffered pushed to the file.
    std::optional<QString> flushedAfter(int status)
    {
        if (auto error = ioError())
            return error;
        if (status < 0)
            return sentenceEncode(ffmpegMessage(status));
        avio_flush(m_io);
        return ioError();
    }

    // Moves every packet the codec has ready into the muxer. EAGAIN (needs more input) and EOF
    // (fully flushed) both end the loop normally.
    std::optional<QString> mux(AVCodecContext* codec, AVStream* stream)
    {
        for (;;) {
            const int received = avcodec_receive_packet(codec, m_packet.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return std::nullopt;
            if (received < 0)
                return sentenceEncode(ffmpegMessage(received));
            const bool video = stream == m_videoStream;
            // A video packet without a duration gets one frame's worth, at least 1 tick: 3000
            // ticks at 30 fps.
            if (video && m_packet->duration <= 0)
                m_packet->duration = std::max<int64_t>(1, std::llround(kVideoTimeBase.den / m_settings.frameRate));
            // The fragment is closed before this packet reaches the muxer, so a key frame opens
            // the next fragment.
            if (video && fragmentEndsBefore(*m_packet)) {
                if (auto error = closeFragment())
                    return error;
            }
            // avformat_write_header may have changed the stream's time base from the encoder's,
            // hence the rescale.
            av_packet_rescale_ts(m_packet.get(), codec->time_base, stream->time_base);
            m_packet->stream_index = stream->index;
            const int written = av_interleaved_write_frame(m_format, m_packet.get());
            av_packet_unref(m_packet.get());
            // The latched I/O error is checked first, as it explains a failed write better than
            // the muxer's status.
            if (auto error = ioError())
                return error;
            if (written < 0)
                return sentenceEncode(ffmpegMessage(written));
            if (video)
                m_fragmentHasVideo = true;
            // The first muxed video packet fires started once, outside the mutex. The state moves
            // to recording only if a stop has not already set finishing.
            if (video && !m_startedFired) {
                m_startedFired = true;
                {
                    std::lock_guard lock(m_mutex);
                    if (m_state == LiveMovieState::starting)
                        m_state = LiveMovieState::recording;
                }
                if (m_events.started)
                    m_events.started(m_path);
            }
        }
    }

    // Whether the fragment being gathered ends before this video packet (in
    // the encoder's time base): at every key frame, and once early, so that
    // the first pictures of a take reach the disk moments after its start.
    bool fragmentEndsBefore(const AVPacket& packet)
    {
        const int64_t time = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
        // The first packet fixes the take's start time and never closes a fragment.
        if (!m_firstVideoTime) {
            m_firstVideoTime = time;
            return false;
        }
        // A fragment with no video yet is never closed, so each fragment holds at least one
        // picture.
        if (!m_fragmentHasVideo)
            return false;
        if (packet.flags & AV_PKT_FLAG_KEY)
            return true;
        // kFirstFragmentDuration in encoder ticks; 500 ms would be 45000.
        const int64_t early = av_rescale_q(kFirstFragmentDuration.count(), kMicroseconds, kVideoTimeBase);
        return !m_firstFragmentClosed && time != AV_NOPTS_VALUE && time - *m_firstVideoTime >= early;
    }

    // What the interleaving has passed to the muxer (the pictures before this
    // one, the sound up to them) becomes one whole fragment on disk.
    std::optional<QString> closeFragment()
    {
        // A null packet flushes the muxer; with frag_custom this writes what it holds as one
        // fragment.
        const int status = av_write_frame(m_format, nullptr);
        if (auto error = flushedAfter(status))
            return error;
        m_firstFragmentClosed = true;
        m_fragmentHasVideo = false;
        // On the disk before the next one is gathered: a power loss loses at
        // most the fragment in the making.
        return syncToDisk(::fdatasync);
    }

    std::optional<QString> syncToDisk(int (*sync)(int))
    {
        if (const int injected = FileSystemFaults::check(FileOperation::sync, m_path))
            return sentenceWrite(systemMessage(injected));
        if (sync(m_fd) != 0)
            return sentenceWrite(systemMessage(errno));
        return std::nullopt;
    }

    std::optional<QString> writeVideo(const QueueItem& item)
    {
        // Timeline drops are counted and skipped; they never end the recording.
        const std::optional<qint64> time = m_videoTimeline.accept(item.timestamp);
        if (!time) {
            countTimestampDrop();
            return std::nullopt;
        }
        // The first accepted picture fixes the movie's zero. The sound held in m_earlyAudio is
        // then written against it, and writeAudio cuts any of it that lies wholly before zero.
        if (!m_origin) {
            m_origin = *time;
            // Sound that came before the first picture starts the sound track.
            std::deque<QueueItem> early;
            // Swapped out first because writeAudio appends to m_earlyAudio while m_origin is
            // unset; m_origin is set now, so nothing is pushed back.
            early.swap(m_earlyAudio);
            for (const QueueItem& sound : early) {
                if (auto error = writeAudio(sound))
                    return error;
            }
        }
        // A picture 100 ms after the first becomes 100000 µs and then 9000 ticks.
        const int64_t pts = av_rescale_q(*time - *m_origin, kMicroseconds, kVideoTimeBase);
        // Times are strictly increasing in µs, but one tick is about 11 µs, so two close times can
        // round to the same tick; the later picture is dropped.
        if (m_lastVideoPts && pts <= *m_lastVideoPts) {
            countTimestampDrop();
            return std::nullopt;
        }

        PixelBuffer picture = item.picture;
        // Pictures of another size are scaled into a pool buffer; a failure drops the picture
        // without ending the recording.
        if (picture.width() != m_video->width || picture.height() != m_video->height) {
            PixelBuffer scaled = m_pool.take();
            if (scaled.isNull() || !m_scaler.scale(picture, scaled)) {
                std::lock_guard lock(m_mutex);
                ++m_stats.droppedUnconvertible;
                return std::nullopt;
            }
            picture = scaled;
        }
        m_lastVideoPts = pts;

        av_frame_unref(m_frame.get());
        int status = av_frame_ref(m_frame.get(), picture.avFrame());
        if (status < 0)
            return sentenceEncode(ffmpegMessage(status));
        m_frame->pts = pts;
        // No picture type is forced, so key frames follow the encoder's own interval.
        m_frame->pict_type = AV_PICTURE_TYPE_NONE;
        m_frame->color_range = AVCOL_RANGE_MPEG;
        status = avcodec_send_frame(m_video.get(), m_frame.get());
        av_frame_unref(m_frame.get());
        if (status < 0)
            return sentenceEncode(ffmpegMessage(status));
        {
            std::lock_guard lock(m_mutex);
            // Counted when the picture is handed to the encoder, before it yields a packet.
            ++m_stats.videoFramesWritten;
        }
        return mux(m_video.get(), m_videoStream);
    }

    void countTimestampDrop()
    {
        std::lock_guard lock(m_mutex);
        ++m_stats.droppedTimestamp;
    }

    std::optional<QString> writeAudio(const QueueItem& item)
    {
        if (!m_audio)
            return std::nullopt;
        // Before the first picture, sound is held, trimmed from the oldest end to
        // audioQueueSeconds.
        if (!m_origin) {
            m_earlyAudio.push_back(item);
            double held = 0;
            for (const QueueItem& sound : m_earlyAudio)
                held += sound.seconds;
            while (!m_earlyAudio.empty() && held > m_settings.audioQueueSeconds) {
                held -= m_earlyAudio.front().seconds;
                m_earlyAudio.pop_front();
            }
            return std::nullopt;
        }

        const LivePcmFormat& format = item.format;
        const qint64 frames = item.samples.size() / format.bytesPerFrame();
        const qint64 durationUs = frames * 1000000 / format.sampleRate;
        // Where the written sound ends, in µs since the movie's zero.
        const qint64 expectedUs = m_audioSamplesOut * 1000000 / kAudioSampleRate;
        // Where this item belongs on the movie's timeline, with any audio resync shift taken off.
        qint64 startUs = item.timestamp - *m_origin - m_audioShift;

        // Before anything is written, sound from before the first picture is
        // simply cut; afterwards sound out of line is dropped, until it stays
        // out of line long enough to show the clock moved.
        const bool preRoll = m_audioSamplesOut == 0 && startUs + durationUs <= 0;
        if (preRoll)
            return std::nullopt;
        const qint64 maxJump = kMaxTimestampJump.count();
        // Behind: the whole item ends more than 40 ms before the written sound ends. Jumped: it
        // starts more than kMaxTimestampJump after it.
        const bool behind = startUs + durationUs <= expectedUs - kAudioToleranceUs;
        const bool jumped = startUs > expectedUs + maxJump;
        if (behind || jumped) {
            // Unlike the video timeline, any out-of-line items in a row count, whatever their
            // spacing. At kTimestampResyncCount the shift takes up the gap, and the item is
            // written where the sound ends.
            if (++m_audioOutliers < kTimestampResyncCount) {
                countTimestampDrop();
                return std::nullopt;
            }
            m_audioShift += startUs - expectedUs;
            startUs = expectedUs;
        }
        m_audioOutliers = 0;

        qint64 skipFrames = 0;
        // A gap of more than 40 ms is filled with silence, and an overlap of more than 40 ms cuts
        // the item's head; smaller jitter passes as is. With kAudioSampleRate 48000, starting 60
        // ms late writes 2880 silent samples. An item at 44100 Hz starting 50 ms early skips 2205
        // frames.
        if (startUs > expectedUs + kAudioToleranceUs) {
            if (auto error = writeSilence((startUs - expectedUs) * kAudioSampleRate / 1000000))
                return error;
        } else if (startUs < expectedUs - kAudioToleranceUs) {
            skipFrames = std::min(frames, (expectedUs - startUs) * format.sampleRate / 1000000);
        }
        // An item lying wholly inside sound already written is dropped.
        if (skipFrames >= frames)
            return std::nullopt;

        if (auto error = prepareResampler(format))
            return error;
        const uint8_t* input = reinterpret_cast<const uint8_t*>(item.samples.constData()) + skipFrames * format.bytesPerFrame();
        return resample(&input, int(frames - skipFrames));
    }

    std::optional<QString> prepareResampler(const LivePcmFormat& format)
    {
        // The resampler is kept while rate, channel count and sample type stay the same. On a
        // change, the old one is drained into the FIFO first so its buffered sound is not lost.
        if (m_resampler && m_resamplerFormat && m_resamplerFormat->sampleRate == format.sampleRate
            && m_resamplerFormat->channels == format.channels && m_resamplerFormat->floatSamples == format.floatSamples)
            return std::nullopt;
        // Sound already inside the old resampler is let out first.
        if (m_resampler) {
            if (auto error = resample(nullptr, 0))
                return error;
        }
        AVChannelLayout in;
        av_channel_layout_default(&in, format.channels);
        SwrContext* context = nullptr;
        // Interleaved 16-bit or float input becomes planar float at kAudioSampleRate in the
        // encoder's channel layout.
        int status = swr_alloc_set_opts2(&context, &m_audio->ch_layout, AV_SAMPLE_FMT_FLTP, kAudioSampleRate, &in,
                                         format.floatSamples ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16, format.sampleRate,
                                         0, nullptr);
        av_channel_layout_uninit(&in);
        if (status < 0 || !context)
            return sentenceEncode(ffmpegMessage(status));
        // Owned before swr_init, so release() frees it even when init fails.
        m_resampler.reset(context);
        status = swr_init(context);
        if (status < 0)
            return sentenceEncode(ffmpegMessage(status));
        m_resamplerFormat = format;
        return std::nullopt;
    }

    // Converts `count` input frames (none, with null, to drain) into the FIFO
    // and encodes every whole AAC frame.
    std::optional<QString> resample(const uint8_t** input, int count)
    {
        // An upper bound for this input plus whatever the resampler still holds; the scratch
        // planes are sized to it.
        const int capacity = swr_get_out_samples(m_resampler.get(), count);
        if (capacity < 0)
            return sentenceEncode(ffmpegMessage(capacity));
        if (capacity > 0) {
            const int channels = m_settings.audioChannels;
            m_planes.resize(size_t(channels));
            for (auto& plane : m_planes)
                plane.resize(size_t(capacity));
            // The second pointer is null for mono.
            uint8_t* output[2] = {reinterpret_cast<uint8_t*>(m_planes[0].data()),
                                  channels > 1 ? reinterpret_cast<uint8_t*>(m_planes[1].data()) : nullptr};
            const int converted = swr_convert(m_resampler.get(), output, capacity, input, count);
            if (converted < 0)
                return sentenceEncode(ffmpegMessage(converted));
            if (converted > 0 && av_audio_fifo_write(m_fifo.get(), reinterpret_cast<void**>(output), converted) < converted)
                return sentenceEncode(QStringLiteral("out of memory"));
            // Counts output samples, the basis of expectedUs in writeAudio.
            m_audioSamplesOut += converted;
        }
        return encodeAudio(false);
    }

    std::optional<QString> writeSilence(qint64 samples)
    {
        // Zeros go straight into the FIFO, bypassing the resampler, in chunks of at most one
        // second. Both channel pointers share the one zero buffer, which is only read.
        std::vector<float> zeros(size_t(std::min<qint64>(samples, kAudioSampleRate)), 0.0f);
        void* planes[2] = {zeros.data(), zeros.data()};
        while (samples > 0) {
            const int chunk = int(std::min<qint64>(samples, qint64(zeros.size())));
            if (av_audio_fifo_write(m_fifo.get(), planes, chunk) < chunk)
                return sentenceEncode(QStringLiteral("out of memory"));
            m_audioSamplesOut += chunk;
            samples -= chunk;
            if (auto error = encodeAudio(false))
                return error;
        }
        return std::nullopt;
    }

    // Encodes whole frames from the FIFO; at the end also the last, shorter one.
    std::optional<QString> encodeAudio(bool last)
    {
        // A frame_size of 0 means the encoder takes any size; 1024 samples are used then.
        const int frameSize = m_audio->frame_size > 0 ? m_audio->frame_size : 1024;
        while (av_audio_fifo_size(m_fifo.get()) >= frameSize || (last && av_audio_fifo_size(m_fifo.get()) > 0)) {
            const int count = std::min(frameSize, av_audio_fifo_size(m_fifo.get()));
            av_frame_unref(m_frame.get());
            m_frame->nb_samples = count;
            m_frame->format = AV_SAMPLE_FMT_FLTP;
            m_frame->sample_rate = kAudioSampleRate;
            if (av_channel_layout_copy(&m_frame->ch_layout, &m_audio->ch_layout) < 0
                || av_frame_get_buffer(m_frame.get(), 0) < 0)
                return sentenceEncode(QStringLiteral("out of memory"));
            if (av_audio_fifo_read(m_fifo.get(), reinterpret_cast<void**>(m_frame->data), count) < count)
                return sentenceEncode(QStringLiteral("sound buffer underrun"));
            // Audio pts counts samples from 0 whenever the sound began; gaps show in the track
            // only as written silence.
            m_frame->pts = m_audioPts;
            m_audioPts += count;
            const int status = avcodec_send_frame(m_audio.get(), m_frame.get());
            av_frame_unref(m_frame.get());
            if (status < 0)
                return sentenceEncode(ffmpegMessage(status));
            {
                std::lock_guard lock(m_mutex);
                m_stats.audioSamplesWritten += count;
            }
            if (auto error = mux(m_audio.get(), m_audioStream))
                return error;
        }
        return std::nullopt;
    }

    std::optional<QString> end()
    {
        // Flush order: the video encoder, then the resampler's tail, the FIFO's last short frame
        // and the audio encoder, then the trailer, fsync and close. AVERROR_EOF means the encoder
        // is already flushed and is accepted.
        int status = avcodec_send_frame(m_video.get(), nullptr);
        if (status < 0 && status != AVERROR_EOF)
            return sentenceEncode(ffmpegMessage(status));
        if (auto error = mux(m_video.get(), m_videoStream))
            return error;
        if (m_audio) {
            if (m_resampler) {
                if (auto error = resample(nullptr, 0))
                    return error;
            }
            if (auto error = encodeAudio(true))
                return error;
            status = avcodec_send_frame(m_audio.get(), nullptr);
            if (status < 0 && status != AVERROR_EOF)
                return sentenceEncode(ffmpegMessage(status));
            if (auto error = mux(m_audio.get(), m_audioStream))
                return error;
        }
        status = av_write_trailer(m_format);
        if (auto error = flushedAfter(status))
            return error;
        if (auto error = syncToDisk(::fsync))
            return error;
        // m_fd becomes -1 before close, so neither abandon nor release closes it again, even when
        // close fails.
        const int fd = std::exchange(m_fd, -1);
        if (::close(fd) != 0)
            return sentenceWrite(systemMessage(errno));
        // A take with no muxed picture still ends as a complete file but reports this sentence;
        // abandon() then finds the file already closed.
        if (!m_startedFired)
            return sentenceNoPicture();
        return std::nullopt;
    }

    // After a failure: what reached the file stays (its whole fragments still
    // play); the file is closed without a trailer.
    void abandon()
    {
        // The fsync result is ignored, as the recording has already failed with its own message.
        if (m_fd >= 0) {
            ::fsync(m_fd);
            ::close(std::exchange(m_fd, -1));
        }
    }

    void release()
    {
        if (m_format) {
            // Detached so that only the lines below free the AVIO context, together with the
            // buffer it holds then.
            m_format->pb = nullptr;
            avformat_free_context(m_format);
            m_format = nullptr;
        }
        if (m_io) {
            av_freep(&m_io->buffer);
            avio_context_free(&m_io);
        }
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
        m_video.reset();
        m_audio.reset();
        m_resampler.reset();
        m_fifo.reset();
        m_frame.reset();
        m_packet.reset();
    }

    const QString m_path;
    const LiveMovieSettings m_settings;
    const LiveMovieEvents m_events;

    // Shared with callers.
    mutable std::mutex m_mutex;
    // The writer waits on m_wake for items or a stop; m_done wakes waitUntilFinished.
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<QueueItem> m_queue;
    // What is queued, for the two limits; the writer subtracts as it pops.
    int m_queuedVideo = 0;
    double m_queuedAudioSeconds = 0;
    bool m_started = false;
    // True from start() until a stop or a write failure; appends are refused otherwise.
    bool m_accepting = false;
    bool m_stopRequested = false;
    bool m_finished = false;
    LiveMovieState m_state = LiveMovieState::idle;
    LiveMovieStatistics m_stats;
    std::thread m_thread;

    // Serialises the conversion of QVideoFrames by caller threads.
    std::mutex m_convertMutex;
    VideoFrameConverter m_converter;
    PixelBufferPool m_pool;

    // The writer thread's own.
    int m_fd = -1;
    // The first write errno; once it is set, every write fails.
    int m_ioErrno = 0;
    AVFormatContext* m_format = nullptr;
    AVIOContext* m_io = nullptr;
    AVStream* m_videoStream = nullptr;
    AVStream* m_audioStream = nullptr;
    CodecContextPtr m_video;
    CodecContextPtr m_audio;
    PacketPtr m_packet;
    FramePtr m_frame;
    ResamplerPtr m_resampler;
    std::optional<LivePcmFormat> m_resamplerFormat;
    AudioFifoPtr m_fifo;
    std::vector<std::vector<float>> m_planes;
    PixelBufferScaler m_scaler;
    VideoTimeline m_videoTimeline;
    std::optional<qint64> m_origin;        // the first picture's time: the movie's zero
    std::optional<int64_t> m_lastVideoPts;
    // Sound that arrived before the first picture, waiting for m_origin.
    std::deque<QueueItem> m_earlyAudio;
    qint64 m_audioSamplesOut = 0;          // at 48 kHz, since the movie's zero
    // The next audio frame's pts in samples; it advances only as frames leave the FIFO.
    int64_t m_audioPts = 0;
    // The total shift from audio resyncs, in µs.
    qint64 m_audioShift = 0;
    int m_audioOutliers = 0;
    // Set by the first muxed video packet; it decides whether started has fired and whether end()
    // reports no picture.
    bool m_startedFired = false;
    std::optional<int64_t> m_firstVideoTime; // of the first video packet, in the encoder's time base
    bool m_fragmentHasVideo = false;
    bool m_firstFragmentClosed = false;
};

// Every public call is forwarded to Impl, which holds all state; destroying the writer stops it
// and joins its thread.
LiveMovieWriter::LiveMovieWriter(QString path, LiveMovieSettings settings, LiveMovieEvents events)
    : m_impl(std::make_unique<Impl>(std::move(path), settings, std::move(events)))
{
}

LiveMovieWriter::~LiveMovieWriter() = default;

const QString& LiveMovieWriter::path() const
{
    return m_impl->path();
}

void LiveMovieWriter::start()
{
    m_impl->start();
}

void LiveMovieWriter::stop()
{
    m_impl->stop();
}

void LiveMovieWriter::waitUntilFinished()
{
    m_impl->waitUntilFinished();
}

bool LiveMovieWriter::isFinished() const
{
    return m_impl->isFinished();
}

LiveMovieState LiveMovieWriter::state() const
{
    return m_impl->state();
}

bool LiveMovieWriter::appendVideo(const PixelBuffer& picture, qint64 timestampUs)
{
    return m_impl->appendVideo(picture, timestampUs);
}

bool LiveMovieWriter::appendVideo(const QVideoFrame& frame, qint64 timestampUs)
{
    return m_impl->appendVideo(frame, timestampUs);
}

bool LiveMovieWriter::appendAudio(const QByteArray& samples, const LivePcmFormat& format, qint64 timestampUs)
{
    return m_impl->appendAudio(samples, format, timestampUs);
}

LiveMovieStatistics LiveMovieWriter::statistics() const
{
    return m_impl->statistics();
}

} // namespace kavro
