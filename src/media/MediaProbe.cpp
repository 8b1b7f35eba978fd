#include "media/MediaProbe.h"
#include "media/FFmpegHandles.h"
#include "media/MovieInput.h"

#include "base/Async.h"
#include "base/UserFolderCall.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QtEndian>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>

namespace kavro {

bool MediaProbeResult::hasAudio() const
{
    return std::any_of(tracks.cbegin(), tracks.cend(),
                       [](const MediaTrack& track) { return track.kind == MediaTrack::Kind::audio; });
}

QString MediaProbeError::sentence(Kind kind)
{
    switch (kind) {
    case Kind::missingFile:
        return QStringLiteral("The movie file could not be found.");
    case Kind::unreadable:
        return QStringLiteral("The movie file could not be opened for reading.");
    case Kind::notAMovie:
        return QStringLiteral("The file is not a movie that can be read.");
    case Kind::noDuration:
        return QStringLiteral("The movie has no playable duration.");
    case Kind::noVideoTrack:
        return QStringLiteral("The movie has no video track.");
    case Kind::noDecoder:
        return QStringLiteral("The movie's video format is not supported.");
    case Kind::undecodable:
        return QStringLiteral("The movie's video could not be decoded.");
    case Kind::timedOut:
        return QStringLiteral("Reading the movie took too long.");
    }
    return QStringLiteral("The file is not a movie that can be read.");
}

MediaProbeError::MediaProbeError(Kind kind, QString underlying)
    : Error(sentence(kind), QStringLiteral("KavroVrel.MediaProbe"), std::move(underlying))
    , m_kind(kind)
{
}

} // namespace kavro

namespace kavro {

int streamRotation(const AVStream* stream)
{
    size_t size = 0;
    const uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!data || size < 9 * sizeof(int32_t))
        return 0;
    const double counterClockwise = av_display_rotation_get(reinterpret_cast<const int32_t*>(data));
    if (!std::isfinite(counterClockwise))
        return 0;
    const long quarterTurns = std::lround(-counterClockwise / 90.0);
    return int(((quarterTurns % 4) + 4) % 4) * 90;
}

namespace {

using Clock = std::chrono::steady_clock;

// Packets read while looking for the first picture before giving up: a movie
// whose first picture needs more is not one we can use.
constexpr int kMaxPacketsForFirstFrame = 4096;

QString ffmpegMessage(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

// When a probe stops: at its deadline; or, for a movie in a user's folder,
// once the call it runs in was given up (no progress for that call's limit,
// or Cancel). There every turn FFmpeg takes (it asks before each read of the
// file) and every read of ours is progress of the call: a probe that reads
// slowly goes on, one whose read never returns notes nothing.
struct Deadline {
    std::optional<Clock::time_point> end; // none in a user's folder
    mutable bool givenUp = false;

    bool passed() const
    {
        if (end)
            return Clock::now() >= *end;
        if (!givenUp && !userfolder::progressed())
            givenUp = true;
        return givenUp;
    }
    static int interrupt(void* opaque) { return static_cast<const Deadline*>(opaque)->passed() ? 1 : 0; }
};


double seconds(int64_t value, AVRational timeBase)
{
    if (value == AV_NOPTS_VALUE || timeBase.den == 0)
        return 0;
    return double(value) * av_q2d(timeBase);
}

double frameRateOf(const AVStream* stream)
{
    for (const AVRational rate : {stream->avg_frame_rate, stream->r_frame_rate}) {
        if (rate.num > 0 && rate.den > 0) {
            const double value = av_q2d(rate);
            if (std::isfinite(value) && value > 0)
                return value;
        }
    }
    return 0;
}

bool isAttachedPicture(const AVStream* stream)
{
    return (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
}

MediaTrack trackOf(const AVStream* stream)
{
    const AVCodecParameters* parameters = stream->codecpar;
    MediaTrack track;
    track.index = stream->index;
    track.codecName = QString::fromUtf8(avcodec_get_name(parameters->codec_id));
    track.duration = std::max(0.0, seconds(stream->duration, stream->time_base));
    switch (parameters->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        // Cover art is a still picture carried as a stream, not a video track.
        if (isAttachedPicture(stream))
            break;
        track.kind = MediaTrack::Kind::video;
        track.dimensions = QSize(parameters->width, parameters->height);
        track.frameRate = frameRateOf(stream);
        track.rotation = streamRotation(stream);
        break;
    case AVMEDIA_TYPE_AUDIO:
        track.kind = MediaTrack::Kind::audio;
        track.sampleRate = parameters->sample_rate;
        track.channels = parameters->ch_layout.nb_channels;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        track.kind = MediaTrack::Kind::subtitle;
        break;
    case AVMEDIA_TYPE_DATA:
        track.kind = MediaTrack::Kind::data;
        break;
    default:
        break;
    }
    return track;
}

// From the earliest packet's time to the end of the latest one, over every
// stream.
struct PacketSpan {
    double first = std::numeric_limits<double>::infinity();
    double last = -std::numeric_limits<double>::infinity();

    void add(const AVPacket* packet, const AVStream* stream)
    {
        const int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (time == AV_NOPTS_VALUE || stream->time_base.den == 0)
            return;
        // In floating point: a hostile file's time plus duration may pass the
        // largest 64-bit integer.
        const double unit = av_q2d(stream->time_base);
        const double start = double(time) * unit;
        const double end = start + double(std::max<int64_t>(0, packet->duration)) * unit;
        if (std::isfinite(start) && std::isfinite(end)) {
            first = std::min(first, start);
            last = std::max(last, end);
        }
    }
    double seconds() const { return last - first; }
};

// Where the whole fragments of a fragmented ISO/QuickTime movie end, when its
// last top-level box is cut short (what a crash or a power loss leaves of a
// movie written live): everything after is left out of the reading, so the
// movie opens and measures as what plays. A fragment ("moof") counts only with
// the media data that follows it. Nothing for a whole file, one that is not
// fragmented, or one whose boxes cannot be followed.
std::optional<qint64> wholeFragmentsEnd(const QString& path, const Deadline& limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const qint64 size = file.size();
    qint64 offset = 0;
    qint64 wholeEnd = 0;
    bool fragmented = false;
    bool moofPending = false;
    while (offset < size) {
        uchar header[16];
        if (limit.passed() || !file.seek(offset))
            return std::nullopt;
        const qint64 read = file.read(reinterpret_cast<char*>(header), sizeof header);
        if (read < 8)
            break; // a box header cut short
        quint64 boxSize = qFromBigEndian<quint32>(header);
        const QByteArray type(reinterpret_cast<const char*>(header + 4), 4);
        if (boxSize == 1) {
            if (read < 16)
                break;
            boxSize = qFromBigEndian<quint64>(header + 8);
        } else if (boxSize == 0) {
            boxSize = quint64(size - offset); // to the end of the file
        }
        if (boxSize < 8)
            return std::nullopt;
        if (type == "moof") {
            fragmented = true;
            moofPending = true;
        }
        if (boxSize > quint64(size - offset))
            break; // cut inside this box
        offset += qint64(boxSize);
        if (type == "moof")
            continue;
        if (type == "mdat")
            moofPending = false;
        if (!moofPending)
            wholeEnd = offset;
    }
    if (!fragmented || (offset == size && !moofPending))
        return std::nullopt;
    return wholeEnd;
}

// Reads a file as if it ended at `limit`.
class LimitedFileInput {
public:
    LimitedFileInput(const QString& path, qint64 limit, const Deadline& deadline)
        : m_file(path)
        , m_limit(limit)
        , m_deadline(deadline)
    {
    }
    ~LimitedFileInput()
    {
        if (m_io) {
            av_freep(&m_io->buffer);
            avio_context_free(&m_io);
        }
    }
    LimitedFileInput(const LimitedFileInput&) = delete;
    LimitedFileInput& operator=(const LimitedFileInput&) = delete;

    // The reading context, or null when the file cannot be opened.
    AVIOContext* open()
    {
        constexpr int kBufferSize = 1 << 16;
        if (!m_file.open(QIODevice::ReadOnly))
            return nullptr;
        auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
        if (!buffer)
            return nullptr;
        m_io = avio_alloc_context(buffer, kBufferSize, 0, this, &LimitedFileInput::read, nullptr, &LimitedFileInput::seek);
        if (!m_io)
            av_free(buffer);
        return m_io;
    }

private:
    static int read(void* opaque, uint8_t* data, int size)
    {
        auto* self = static_cast<LimitedFileInput*>(opaque);
        // Custom reading is never asked about by FFmpeg's own interrupt check.
        if (self->m_deadline.passed())
            return AVERROR_EXIT;
        const qint64 left = self->m_limit - self->m_file.pos();
        if (left <= 0)
            return AVERROR_EOF;
        const qint64 got = self->m_file.read(reinterpret_cast<char*>(data), std::min<qint64>(size, left));
        if (got < 0)
            return AVERROR(EIO);
        return got == 0 ? AVERROR_EOF : int(got);
    }

    static int64_t seek(void* opaque, int64_t offset, int whence)
    {
        auto* self = static_cast<LimitedFileInput*>(opaque);
        if (whence == AVSEEK_SIZE)
            return self->m_limit;
        qint64 target = 0;
        switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET:
            target = offset;
            break;
        case SEEK_CUR:
            target = self->m_file.pos() + offset;
            break;
        case SEEK_END:
            target = self->m_limit + offset;
            break;
        default:
            return AVERROR(EINVAL);
        }
        if (target < 0 || target > self->m_limit || !self->m_file.seek(target))
            return AVERROR(EINVAL);
        return target;
    }

    QFile m_file;
    const qint64 m_limit;
    const Deadline& m_deadline;
    AVIOContext* m_io = nullptr;
};

double containerDuration(const AVFormatContext* format)
{
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        return double(format->duration) / AV_TIME_BASE;
    double longest = 0;
    for (unsigned i = 0; i < format->nb_streams; ++i)
        longest = std::max(longest, seconds(format->streams[i]->duration, format->streams[i]->time_base));
    return longest;
}

MediaProbeResult probe(const QString& path, const Deadline& limit)
{
    auto failure = [&limit](MediaProbeError::Kind kind, int code = 0) {
        // A call given up is abandoned: nobody hears what it found.
        if (limit.givenUp)
            throw CancellationError();
        // Whatever failed after the deadline passed failed because of it.
        if (limit.passed())
            return MediaProbeError(MediaProbeError::Kind::timedOut, code ? ffmpegMessage(code) : QString());
        return MediaProbeError(kind, code ? ffmpegMessage(code) : QString());
    };

    // A directory, a FIFO or a device is never a movie; a FIFO without a
    // writer would also block the open below, where no deadline reaches.
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists() || !info.isFile())
        throw MediaProbeError(MediaProbeError::Kind::missingFile);
    if (info.size() == 0)
        throw MediaProbeError(MediaProbeError::Kind::notAMovie, QStringLiteral("empty file"));

    // A movie cut inside its last fragment is read up to its whole ones.
    const std::optional<qint64> cut = wholeFragmentsEnd(path, limit);
    std::optional<LimitedFileInput> limited;
    if (cut)
        limited.emplace(path, *cut, limit);

    AVFormatContext* raw = avformat_alloc_context();
    if (!raw)
        throw MediaProbeError(MediaProbeError::Kind::notAMovie, QStringLiteral("out of memory"));
    raw->interrupt_callback.callback = &Deadline::interrupt;
    raw->interrupt_callback.opaque = const_cast<Deadline*>(&limit);
    if (limited) {
        raw->pb = limited->open();
        if (!raw->pb) {
            avformat_free_context(raw);
            throw MediaProbeError(MediaProbeError::Kind::unreadable);
        }
        raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    }

    const int opened = openMovieInput(&raw, path, movieFormats, cut.value_or(-1));
    if (opened < 0) {
        // avformat_open_input frees the context on failure.
        if (opened == AVERROR(EACCES) || opened == AVERROR(EPERM))
            throw failure(MediaProbeError::Kind::unreadable, opened);
        if (opened == AVERROR(ENOENT))
            throw failure(MediaProbeError::Kind::missingFile, opened);
        throw failure(MediaProbeError::Kind::notAMovie, opened);
    }
    const InputFormatPtr format(raw);

    const int found = avformat_find_stream_info(format.get(), nullptr);
    if (found < 0)
        throw failure(MediaProbeError::Kind::notAMovie, found);

    MediaProbeResult result;
    result.duration = containerDuration(format.get());
    for (unsigned i = 0; i < format->nb_streams; ++i)
        result.tracks.append(trackOf(format->streams[i]));

    // A movie whose writer never finished (a crash, a live stream cut off)
    // may carry no duration, or one its cut fragments no longer hold; it then
    // runs to the end of its last packet.
    const bool durationFromPackets = cut || !std::isfinite(result.duration) || result.duration <= 0;

    // The video track: the container's best one, else the first one.
    int streamIndex = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (streamIndex < 0 || isAttachedPicture(format->streams[streamIndex])) {
        streamIndex = -1;
        for (const MediaTrack& track : std::as_const(result.tracks)) {
            if (track.kind == MediaTrack::Kind::video) {
                streamIndex = track.index;
                break;
            }
        }
    }
    if (streamIndex < 0)
        throw failure(durationFromPackets ? MediaProbeError::Kind::noDuration : MediaProbeError::Kind::noVideoTrack);
    result.videoTrack = streamIndex;
    const MediaTrack& video = result.tracks.at(streamIndex);
    result.dimensions = video.dimensions;
    result.frameRate = video.frameRate;
    result.rotation = video.rotation;

    const AVStream* stream = format->streams[streamIndex];
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder)
        throw failure(MediaProbeError::Kind::noDecoder);
    const CodecContextPtr codec(avcodec_alloc_context3(decoder));
    if (!codec)
        throw failure(MediaProbeError::Kind::undecodable);
    int status = avcodec_parameters_to_context(codec.get(), stream->codecpar);
    if (status < 0)
        throw failure(MediaProbeError::Kind::undecodable, status);
    // One thread gives the first picture as soon as it is decoded; frame
    // threads would hold it back until several packets are in.
    codec->thread_count = 1;
    codec->pkt_timebase = stream->time_base;
    status = avcodec_open2(codec.get(), decoder, nullptr);
    if (status < 0)
        throw failure(MediaProbeError::Kind::undecodable, status);

    const PacketPtr packet(av_packet_alloc());
    const FramePtr frame(av_frame_alloc());
    if (!packet || !frame)
        throw failure(MediaProbeError::Kind::undecodable);

    // True once a whole, undamaged picture came out of the decoder.
    auto receivedPicture = [&]() {
        for (;;) {
            const int received = avcodec_receive_frame(codec.get(), frame.get());
            if (received < 0)
                return false;
            const bool whole = frame->width > 0 && frame->height > 0 && frame->decode_error_flags == 0
                               && !(frame->flags & AV_FRAME_FLAG_CORRUPT);
            av_frame_unref(frame.get());
            if (whole)
                return true;
        }
    };

    PacketSpan span;
    auto finish = [&]() {
        if (durationFromPackets) {
            result.duration = span.seconds();
            if (!std::isfinite(result.duration) || result.duration <= 0)
                throw failure(MediaProbeError::Kind::noDuration);
        }
        return result;
    };

    int lastError = 0;
    bool pictureFound = false;
    bool endOfFile = false;
    for (int packets = 0; !pictureFound && packets < kMaxPacketsForFirstFrame; ++packets) {
        if (limit.passed())
            throw failure(MediaProbeError::Kind::timedOut);
        const int read = av_read_frame(format.get(), packet.get());
        if (read < 0) {
            if (read != AVERROR_EOF)
                lastError = read;
            endOfFile = true;
            break;
        }
        span.add(packet.get(), format->streams[packet->stream_index]);
        if (packet->stream_index == streamIndex) {
            const int sent = avcodec_send_packet(codec.get(), packet.get());
            if (sent < 0 && sent != AVERROR(EAGAIN))
                lastError = sent;
        }
        av_packet_unref(packet.get());
        pictureFound = receivedPicture();
    }
    // Pictures the decoder still holds at the end of the file.
    if (!pictureFound)
        pictureFound = avcodec_send_packet(codec.get(), nullptr) >= 0 && receivedPicture();
    if (!pictureFound)
        throw failure(MediaProbeError::Kind::undecodable, lastError);
    if (durationFromPackets) {
        while (!endOfFile) {
            if (limit.passed())
                throw failure(MediaProbeError::Kind::timedOut);
            const int read = av_read_frame(format.get(), packet.get());
            if (read < 0)
                break;
            span.add(packet.get(), format->streams[packet->stream_index]);
            av_packet_unref(packet.get());
        }
    }
    return finish();
}

} // namespace

MediaProbeResult probePlayableMovie(const QString& path, std::chrono::milliseconds deadline)
{
    return probe(path, Deadline{Clock::now() + deadline});
}

MediaProbeResult probePlayableMovieInUserFolder(const QString& path)
{
    return probe(path, Deadline{});
}

QCoro::Task<MediaProbeResult> probePlayableMovieOffMain(QString path, std::chrono::milliseconds deadline)
{
    // A plain function handing back the worker's task: g++ 12 destroys a
    // temporary inside `co_await` twice when the awaited task throws.
    return runOnWorker([path = std::move(path), deadline] { return probePlayableMovie(path, deadline); });
}

} // namespace kavro
