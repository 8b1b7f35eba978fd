/*
 * Turns a source movie and a list of kept sections into one H.264/AAC MP4, decoding and
 * re-encoding in process with FFmpeg. exportBlocking converts the clip bounds from seconds into
 * PlacedRanges on the 1/60000 s clock. It then drives a Renderer, which opens the source, sets up
 * decoders, encoders and the output, renders the ranges in order and flushes everything. The movie
 * is written under a staging name held in a process-wide LiveFileNames set, then probed, synced
 * and renamed to its final name, or removed on any failure. removeStaleStaging sweeps unregistered
 * staging files, and export_ and saveToPhotos run the blocking work away from the caller.
 */
#include "editor/VideoExport.h"

#include "base/Async.h"
#include "base/FileDigest.h"
#include "base/Files.h"
#include "base/UserFolderCall.h"
#include "editor/KavroExportDestinationStore.h"
#include "editor/LiveFileNames.h"
#include "media/FFmpegHandles.h"
#include "media/MediaProbe.h"
#include "media/MovieInput.h"
#include "platform/StandardFolders.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUuid>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace kavro {

namespace {

using Kind = VideoExport::ExportError::Kind;

// The encoder's and output video stream's time base: one unit is 1/60000 s, so at 30 fps a picture
// lasts 2000 units.
constexpr AVRational kUnits{1, VideoExport::kTimeScale};

// The zero-initialised buffer is sized by FFmpeg's own maximum for error text, and av_strerror
// writes the message into it.
QString ffmpegMessage(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE]{};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

// Every FFmpeg failure becomes an ExportError of kind unavailable whose detail names the step. A
// negative code adds FFmpeg's message, so fail("seek", AVERROR(EIO)) gives "seek: " followed by
// the I/O error text. The default code of 0 adds nothing.
[[noreturn]] void fail(const char* step, int code = 0)
{
    QString detail = QString::fromUtf8(step);
    if (code < 0)
        detail += QStringLiteral(": ") + ffmpegMessage(code);
    throw VideoExport::ExportError(Kind::unavailable, detail);
}

// Only negative results are errors; zero and positive results (counts on success) pass.
void check(int code, const char* step)
{
    if (code < 0)
        fail(step, code);
}

// Closes the file handle first, if avio_open got as far as opening one, then frees the context
// with its streams. Resetting m_out therefore also closes the file, which closeOutput relies on.
struct OutputFormatFree {
    void operator()(AVFormatContext* context) const
    {
        if (context->pb)
            avio_closep(&context->pb);
        avformat_free_context(context);
    }
};
using OutputFormatPtr = std::unique_ptr<AVFormatContext, OutputFormatFree>;

// Lets the scaler live in a unique_ptr, with sws_freeContext as the matching release.
struct ScalerFree {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};

qint64 toUnits(double seconds) { return std::llround(seconds * VideoExport::kTimeScale); }

// The staging files renders of this process are writing.
LiveFileNames& liveStaging()
{
    // A function-local static is built once, thread-safely, on first use. exportBlocking's entries
    // and removeStaleStaging's sweep therefore share one set and one mutex.
    static LiveFileNames paths;
    return paths;
}

// Flushes a finished movie to the disk before it takes its final name, so a
// power cut cannot leave an empty file under that name.
void syncToDisk(const QString& path)
{
    // O_NOFOLLOW makes the open fail if the staging path is a symbolic link, so only the file
    // itself is synced.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        fail("output sync", AVERROR(errno));
    const int synced = ::fsync(fd);
    // errno is saved before close, which may overwrite it, so the reported error is fsync's own.
    const int error = errno;
    ::close(fd);
    if (synced != 0)
        fail("output sync", AVERROR(error));
}

// A range placed in the output: its source bounds and its output start, in units.
struct PlacedRange {
    // start and end are source bounds; cursor is where start lands in the output. Clips of 2, 3
    // and 1 s get cursors 0, 120000 and 300000.
    qint64 start = 0;
    qint64 end = 0;
    qint64 cursor = 0;
};

// The colour description the output carries: the source's, or for an
// untagged source the usual one of its size (HD and above BT.709, below BT.601).
struct Colour {
    AVColorSpace space;
    AVColorPrimaries primaries;
    AVColorTransferCharacteristic transfer;
    AVColorRange range;
};

Colour colourOf(const AVCodecParameters& p)
{
    const bool hd = p.width >= 1280 && p.height >= 720;
    Colour c{p.color_space, p.color_primaries, p.color_trc, p.color_range};
    if (c.space == AVCOL_SPC_UNSPECIFIED || c.space == AVCOL_SPC_RESERVED)
        c.space = hd ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
    if (c.primaries == AVCOL_PRI_UNSPECIFIED || c.primaries == AVCOL_PRI_RESERVED0 || c.primaries == AVCOL_PRI_RESERVED)
        c.primaries = hd ? AVCOL_PRI_BT709 : AVCOL_PRI_SMPTE170M;
    if (c.transfer == AVCOL_TRC_UNSPECIFIED || c.transfer == AVCOL_TRC_RESERVED0 || c.transfer == AVCOL_TRC_RESERVED)
        c.transfer = hd ? AVCOL_TRC_BT709 : AVCOL_TRC_SMPTE170M;
    if (c.range == AVCOL_RANGE_UNSPECIFIED)
        c.range = (p.format == AV_PIX_FMT_YUVJ420P || p.format == AV_PIX_FMT_YUVJ422P || p.format == AV_PIX_FMT_YUVJ444P)
            ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    return c;
}

// Returns the index of the first stream of the type that is not an attached picture (cover art
// stored as a video stream), or -1 when there is none.
int firstStream(const AVFormatContext& in, AVMediaType type)
{
    for (unsigned i = 0; i < in.nb_streams; ++i) {
        const AVStream* s = in.streams[i];
        if (s->codecpar->codec_type == type && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return int(i);
    }
    return -1;
}

// pkt_timebase tells the decoder which time base the packets' timestamps are in. A codec with no
// decoder fails as unavailable before anything is allocated.
CodecContextPtr openDecoder(const AVStream& stream)
{
    const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
    if (!codec)
        fail("no decoder for the source's track");
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context)
        fail("decoder allocation", AVERROR(ENOMEM));
    check(avcodec_parameters_to_context(context.get(), stream.codecpar), "decoder parameters");
    context->pkt_timebase = stream.time_base;
    context->thread_count = 0;  // decode on as many worker threads as there are cores
    check(avcodec_open2(context.get(), codec, nullptr), "decoder open");
    return context;
}

// Everything of one export: the source, its decoders, the encoders and the
// output file. Blocking; `run` checks cancellation between packets.
class Renderer {
public:
    // Only stores the paths and token; nothing is opened until openSource, which must come before
    // run.
    Renderer(const QString& source, const QString& output, const CancellationToken& cancel)
        : m_sourcePath(source), m_outputPath(output), m_cancel(cancel)
    {
    }

    // Stream info is read so codec parameters, frame rates and side data are filled before
    // openOutput uses them. A source without video throws noVideo. A missing audio track leaves
    // m_audioIndex at -1, and the output then has no audio stream.
    void openSource()
    {
        // Only a movie file: no playlist or list that names further files or URLs.
        AVFormatContext* raw = nullptr;
        check(openMovieInput(&raw, m_sourcePath), "source open");
        m_in.reset(raw);
        check(avformat_find_stream_info(m_in.get(), nullptr), "source stream info");
        m_videoIndex = firstStream(*m_in, AVMEDIA_TYPE_VIDEO);
        if (m_videoIndex < 0)
            throw VideoExport::ExportError(Kind::noVideo);
        m_audioIndex = firstStream(*m_in, AVMEDIA_TYPE_AUDIO);
    }

    // All encoders and the header exist before the first range, and each range is written
    // completely before the next one seeks.
    void run(const QList<PlacedRange>& ranges, qint64 totalUnits)
    {
        openOutput();
        for (const PlacedRange& range : ranges)
            renderRange(range);
        finish(totalUnits);
    }

private:
    // The video stream is created first and becomes index 0, and audio becomes index 1; encode's
    // streamIndex values depend on this order. The file is opened and the header written only
    // after both encoders have opened.
    void openOutput()
    {
        const AVStream* inVideo = m_in->streams[m_videoIndex];
        m_videoDecoder = openDecoder(*inVideo);
        if (m_audioIndex >= 0)
            m_audioDecoder = openDecoder(*m_in->streams[m_audioIndex]);

        AVFormatContext* raw = nullptr;
        check(avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr), "output format");
        m_out.reset(raw);

        // Video: H.264 High, 8-bit 4:2:0, the source's size and rate. The
        // encoder is the slowest stage of the whole job: on a camera's noisy
        // picture x264's fastest preset at CRF 19 matches the luma PSNR of
        // "medium" at CRF 17 at about four times its speed, for a file about
        // 1.4 times the size (bench_video_export measures all three). That
        // preset alone leaves out every High-profile tool; the 8x8 transform
        // keeps the stream High and costs little.
        const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
        if (!h264)
            fail("no H.264 encoder");
        m_videoEncoder.reset(avcodec_alloc_context3(h264));
        AVCodecContext& ve = *m_videoEncoder;
        ve.width = inVideo->codecpar->width;
        ve.height = inVideo->codecpar->height;
        ve.sample_aspect_ratio = inVideo->codecpar->sample_aspect_ratio;
        ve.pix_fmt = AV_PIX_FMT_YUV420P;
        ve.time_base = kUnits;
        // Prefers the average frame rate, falls back to r_frame_rate, then to 30/1 when neither
        // has a positive numerator and denominator.
        AVRational rate = inVideo->avg_frame_rate.num > 0 ? inVideo->avg_frame_rate : inVideo->r_frame_rate;
        if (rate.num <= 0 || rate.den <= 0)
            rate = {30, 1};
        ve.framerate = rate;
        // Nominal picture length in units, used where a frame or packet carries no duration: 30
        // fps gives 2000, 30000/1001 gives 2002 and 24 gives 2500. It is never less than 1.
        m_frameUnits = std::max<qint64>(1, std::llround(VideoExport::kTimeScale / av_q2d(rate)));
        m_colour = colourOf(*inVideo->codecpar);
        ve.colorspace = m_colour.space;
        ve.color_primaries = m_colour.primaries;
        ve.color_trc = m_colour.transfer;
        ve.color_range = m_colour.range;
        ve.profile = FF_PROFILE_H264_HIGH;
        // MP4 keeps codec headers in the container, so the encoder must put them in extradata
        // rather than in the stream.
        if (m_out->oformat->flags & AVFMT_GLOBALHEADER)
            ve.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        ve.thread_count = 0;  // encode on as many worker threads as there are cores
        av_opt_set(ve.priv_data, "preset", "ultrafast", 0);
        av_opt_set(ve.priv_data, "crf", "19", 0);
        av_opt_set(ve.priv_data, "x264-params", "8x8dct=1", 0);
        av_opt_set(ve.priv_data, "profile", "high", 0);
        check(avcodec_open2(&ve, h264, nullptr), "video encoder open");
        AVStream* outVideo = avformat_new_stream(m_out.get(), nullptr);
        if (!outVideo)
            fail("video stream", AVERROR(ENOMEM));
        check(avcodec_parameters_from_context(outVideo->codecpar, &ve), "video stream parameters");
        outVideo->time_base = kUnits;
        // The recorded orientation travels as the display matrix.
        size_t matrixSize = 0;
        // Side data is copied byte for byte; a source without a display matrix leaves the output
        // without one.
        if (const uint8_t* matrix = av_stream_get_side_data(inVideo, AV_PKT_DATA_DISPLAYMATRIX, &matrixSize)) {
            uint8_t* copy = av_stream_new_side_data(outVideo, AV_PKT_DATA_DISPLAYMATRIX, matrixSize);
            if (!copy)
                fail("display matrix", AVERROR(ENOMEM));
            std::memcpy(copy, matrix, matrixSize);
        }

        if (m_audioDecoder) {
            // Audio: AAC-LC at the source's rate and layout, 96 kb/s a channel.
            const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
            if (!aac)
                fail("no AAC encoder");
            m_audioEncoder.reset(avcodec_alloc_context3(aac));
            AVCodecContext& ae = *m_audioEncoder;
            const AVCodecContext& ad = *m_audioDecoder;
            ae.sample_rate = ad.sample_rate;
            // An unknown-order or empty layout becomes the default layout for its channel count,
            // at least mono; otherwise the decoder's layout is copied as is.
            if (ad.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || ad.ch_layout.nb_channels <= 0)
                av_channel_layout_default(&ae.ch_layout, std::max(1, ad.ch_layout.nb_channels));
            else
                check(av_channel_layout_copy(&ae.ch_layout, &ad.ch_layout), "channel layout");
            ae.sample_fmt = AV_SAMPLE_FMT_FLTP;
            // Stereo gets 192000 b/s and mono 96000.
            ae.bit_rate = 96000LL * ae.ch_layout.nb_channels;
            // A time base of 1/sample_rate makes each tick one sample, which is what
            // m_audioEncoded counts.
            ae.time_base = {1, ae.sample_rate};
            ae.profile = FF_PROFILE_AAC_LOW;
            if (m_out->oformat->flags & AVFMT_GLOBALHEADER)
                ae.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            check(avcodec_open2(&ae, aac, nullptr), "audio encoder open");
            AVStream* outAudio = avformat_new_stream(m_out.get(), nullptr);
            if (!outAudio)
                fail("audio stream", AVERROR(ENOMEM));
            check(avcodec_parameters_from_context(outAudio->codecpar, &ae), "audio stream parameters");
            outAudio->time_base = ae.time_base;
            SwrContext* swr = nullptr;
            // Converts from the decoder's layout and sample format to the encoder's planar float.
            // Both rates are the same, so no rate conversion takes place.
            check(swr_alloc_set_opts2(&swr, &ae.ch_layout, ae.sample_fmt, ae.sample_rate, &m_audioDecoder->ch_layout,
                                      ad.sample_fmt, ad.sample_rate, 0, nullptr),
                  "resampler");
            m_resampler.reset(swr);
            check(swr_init(swr), "resampler init");
            // Gathers samples into whole encoder frames; the size given is only the initial
            // capacity, and 1024 is used when the encoder reports no frame size.
            m_fifo.reset(av_audio_fifo_alloc(ae.sample_fmt, ae.ch_layout.nb_channels, ae.frame_size > 0 ? ae.frame_size : 1024));
            if (!m_fifo)
                fail("audio buffer", AVERROR(ENOMEM));
        }

        // The file is opened only after both encoders opened, so an unsupported setup fails before
        // anything exists on disk.
        check(avio_open(&m_out->pb, QFile::encodeName(m_outputPath).constData(), AVIO_FLAG_WRITE), "output open");
        check(avformat_write_header(m_out.get(), nullptr), "output header");
        m_packet.reset(av_packet_alloc());
        m_encoded.reset(av_packet_alloc());
        m_frame.reset(av_frame_alloc());
        if (!m_packet || !m_encoded || !m_frame)
            fail("buffers", AVERROR(ENOMEM));
    }

    void renderRange(const PlacedRange& range)
    {
        m_cancel.throwIfCancelled();
        // Converts the start to AV_TIME_BASE microseconds, the base av_seek_frame uses with stream
        // index -1: 90000 units (1.5 s) becomes 1500000.
        const qint64 seekTo = av_rescale_q(range.start, kUnits, AV_TIME_BASE_Q);
        // To the keyframe at or before the start; a failed seek at the very
        // beginning reads from where the file begins.
        if (av_seek_frame(m_in.get(), -1, seekTo, AVSEEK_FLAG_BACKWARD) < 0 && range.start > 0)
            check(avformat_seek_file(m_in.get(), -1, INT64_MIN, seekTo, seekTo, 0), "seek");
        // Drops frames queued from the previous position. This also reopens a decoder drained at
        // end of file, so nothing from before the seek leaks into this range.
        avcodec_flush_buffers(m_videoDecoder.get());
        if (m_audioDecoder)
            avcodec_flush_buffers(m_audioDecoder.get());
        m_videoDone = false;
        // Without an audio decoder the audio side counts as done from the start, so the loop waits
        // only for video.
        m_audioDone = !m_audioDecoder;
        // Ends when both sides have passed the range end, or at end of file after both decoders
        // are drained.
        while (!(m_videoDone && m_audioDone)) {
            m_cancel.throwIfCancelled();
            const int read = av_read_frame(m_in.get(), m_packet.get());
            if (read == AVERROR_EOF) {
                // A null packet puts the decoder into drain mode, and decode collects its buffered
                // frames until AVERROR_EOF.
                decode(m_videoDecoder.get(), nullptr, range);
                if (m_audioDecoder)
                    decode(m_audioDecoder.get(), nullptr, range);
                break;
            }
            check(read, "source read");
            // Packets of other streams, and packets of a side already past the range end, are
            // unreferenced without decoding.
            if (m_packet->stream_index == m_videoIndex && !m_videoDone)
                decode(m_videoDecoder.get(), m_packet.get(), range);
            else if (m_packet->stream_index == m_audioIndex && !m_audioDone)
                decode(m_audioDecoder.get(), m_packet.get(), range);
            av_packet_unref(m_packet.get());
        }
        if (m_audioEncoder) {
            // Sound ends exactly where the range ends in the output, so the
            // next range's sound starts with its picture.
            const qint64 endSample = toSamples(range.cursor + range.end - range.start);
            // Silence fills any gap left where the source's sound stops before the range does.
            padSilenceTo(endSample);
            // Only whole frames are encoded here; a partial frame stays in the FIFO and is joined
            // by the next range's samples.
            encodeAudio(false);
        }
        // Lets takeVideo recognise a range that continues exactly where this one stopped.
        m_previousEnd = range.end;
    }

    // av_rescale rounds to nearest: 2002 units at 44100 Hz are 1471.47 samples, giving 1471.
    qint64 toSamples(qint64 units) const { return av_rescale(units, m_audioEncoder->sample_rate, VideoExport::kTimeScale); }

    void decode(AVCodecContext* decoder, const AVPacket* packet, const PlacedRange& range)
    {
        // EAGAIN and AVERROR_EOF from send are tolerated, and the receive loop below drains
        // whatever frames are ready.
        const int sent = avcodec_send_packet(decoder, packet);
        if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF)
            fail("source decode", sent);
        for (;;) {
            const int got = avcodec_receive_frame(decoder, m_frame.get());
            // EAGAIN means the decoder needs more input and EOF that a drained decoder is empty;
            // both end this call.
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
                return;
            check(got, "source decode");
            if (decoder == m_videoDecoder.get())
                takeVideo(range);
            else
                takeAudio(range);
            // m_frame is reused for every frame, so its buffers are released before the next
            // receive.
            av_frame_unref(m_frame.get());
        }
    }

    void takeVideo(const PlacedRange& range)
    {
        const AVStream* stream = m_in->streams[m_videoIndex];
        // A frame without a timestamp cannot be placed and is skipped.
        if (m_frame->best_effort_timestamp == AV_NOPTS_VALUE)
            return;
        const qint64 at = av_rescale_q(m_frame->best_effort_timestamp, stream->time_base, kUnits);
        // Uses the frame's own duration when known, else the nominal m_frameUnits.
        const qint64 lasts = m_frame->pkt_duration > 0 ? av_rescale_q(m_frame->pkt_duration, stream->time_base, kUnits) : m_frameUnits;
        // A picture at or past the range end marks video done, and no later picture of this range
        // is taken.
        if (at >= range.end) {
            m_videoDone = true;
            return;
        }
        // A picture ending at or before the start is not on screen there. With 2000-unit pictures
        // and start 10000, the picture at 8000 is skipped, but the one at 9000 (shown until 11000)
        // is kept.
        if (at + lasts <= range.start)
            return;
        // A range that starts where the one before it ended, between two
        // pictures, shares the picture on screen at the join: it was encoded
        // as that range's last and shows on, rather than being encoded twice.
        if (at < range.start && range.start == m_previousEnd && at == m_lastPictureAt)
            return;
        // The picture on screen at the start opens the range at its cursor.
        const qint64 pts = range.cursor + std::max<qint64>(0, at - range.start);
        // Pts must rise strictly. A picture mapping onto or before the last one encoded is
        // dropped, such as a second picture before the start that also maps to the cursor.
        if (pts <= m_lastVideoPts)
            return;
        m_lastVideoPts = pts;
        m_lastPictureAt = at;
        FramePtr picture = toEncoderPicture();
        picture->pts = pts;
        // NONE lets the encoder choose the frame type rather than taking the decoder's.
        picture->pict_type = AV_PICTURE_TYPE_NONE;
        encode(m_videoEncoder.get(), picture.get(), 0);
    }

    FramePtr toEncoderPicture()
    {
        const AVFrame& source = *m_frame;
        FramePtr picture(av_frame_alloc());
        if (!picture)
            fail("picture", AVERROR(ENOMEM));
        // An 8-bit 4:2:0 picture already at the encoder's size is shared by reference rather than
        // converted.
        if (source.format == AV_PIX_FMT_YUV420P && source.width == m_videoEncoder->width && source.height == m_videoEncoder->height) {
            check(av_frame_ref(picture.get(), &source), "picture");
        } else {
            // Other depths and subsamplings go to 8-bit 4:2:0 with the matrix
            // the picture is tagged with, so colours keep their values.
            if (!m_scaler || m_scalerFormat != source.format) {
                m_scaler.reset(sws_getContext(source.width, source.height, AVPixelFormat(source.format), m_videoEncoder->width,
                                              m_videoEncoder->height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
                if (!m_scaler)
                    fail("picture conversion");
                const int* coefficients = sws_getCoefficients(m_colour.space);
                const int full = m_colour.range == AVCOL_RANGE_JPEG ? 1 : 0;
                // The same coefficients and range are used on both sides, with brightness 0 and
                // contrast and saturation at 1.0 in 16.16 fixed point. Only the sampling changes,
                // not the colour values.
                sws_setColorspaceDetails(m_scaler.get(), coefficients, full, coefficients, full, 0, 1 << 16, 1 << 16);
                m_scalerFormat = source.format;
            }
            picture->format = AV_PIX_FMT_YUV420P;
            picture->width = m_videoEncoder->width;
            picture->height = m_videoEncoder->height;
            check(av_frame_get_buffer(picture.get(), 0), "picture");
            // Converts every row, from 0 to the source height, into the freshly allocated planes.
            sws_scale(m_scaler.get(), source.data, source.linesize, 0, source.height, picture->data, picture->linesize);
        }
        // Tags every picture, including shared ones, with the same colour description as the
        // encoder.
        picture->color_range = m_colour.range;
        picture->colorspace = m_colour.space;
        picture->color_primaries = m_colour.primaries;
        picture->color_trc = m_colour.transfer;
        return picture;
    }

    void takeAudio(const PlacedRange& range)
    {
        const AVStream* stream = m_in->streams[m_audioIndex];
        // Without an encoder there is no audio output, and a frame without a timestamp cannot be
        // placed.
        if (m_frame->best_effort_timestamp == AV_NOPTS_VALUE || !m_audioEncoder)
            return;
        const int rate = m_audioEncoder->sample_rate;
        // The range 48000–96000 units at 48000 Hz is samples 38400–76800.
        const qint64 first = av_rescale_q(m_frame->best_effort_timestamp, stream->time_base, {1, rate});
        const qint64 startSample = av_rescale(range.start, rate, VideoExport::kTimeScale);
        const qint64 endSample = av_rescale(range.end, rate, VideoExport::kTimeScale);
        if (first >= endSample) {
            m_audioDone = true;
            return;
        }
        const int count = m_frame->nb_samples;
        // The slice of this frame inside the range: a 1024-sample frame at 38000 with startSample
        // 38400 keeps samples 400 to 1024.
        const qint64 from = std::max<qint64>(0, startSample - first);
        const qint64 to = std::min<qint64>(count, endSample - first);
        if (to <= from)
            return;
        // Convert the whole frame, then keep the samples inside the range.
        FramePtr converted(av_frame_alloc());
        converted->format = m_audioEncoder->sample_fmt;
        check(av_channel_layout_copy(&converted->ch_layout, &m_audioEncoder->ch_layout), "channel layout");
        converted->sample_rate = rate;
        converted->nb_samples = count;
        check(av_frame_get_buffer(converted.get(), 0), "audio buffer");
        const int made = swr_convert(m_resampler.get(), converted->data, count, const_cast<const uint8_t**>(m_frame->extended_data), count);
        check(made, "audio conversion");
        // Where the first kept sample belongs in the output.
        const qint64 target = toSamples(range.cursor) + (first + from - startSample);
        qint64 skip = 0;
        if (m_audioQueued < target)
            padSilenceTo(target);
        else
            skip = m_audioQueued - target;
        const qint64 keepFrom = from + skip;
        // Limited to what swr_convert produced, which can be fewer than count.
        const qint64 keepTo = std::min<qint64>(to, made);
        if (keepTo > keepFrom) {
            void* planes[AV_NUM_DATA_POINTERS]{};
            for (int c = 0; c < converted->ch_layout.nb_channels; ++c)
                planes[c] = converted->extended_data[c] + keepFrom * int(sizeof(float));
            check(av_audio_fifo_write(m_fifo.get(), planes, int(keepTo - keepFrom)), "audio buffer");
            m_audioQueued += keepTo - keepFrom;
        }
        encodeAudio(false);
    }

    void padSilenceTo(qint64 sample)
    {
        while (m_audioQueued < sample) {
            // At most 4096 samples per pass, from one zeroed buffer shared by all planes: 10000
            // missing samples go as 4096, 4096 and 1808.
            const int n = int(std::min<qint64>(sample - m_audioQueued, 4096));
            std::vector<float> zeros(size_t(n), 0.0f);
            void* planes[AV_NUM_DATA_POINTERS]{};
            for (int c = 0; c < m_audioEncoder->ch_layout.nb_channels; ++c)
                planes[c] = zeros.data();
            check(av_audio_fifo_write(m_fifo.get(), planes, n), "audio buffer");
            m_audioQueued += n;
        }
    }

    void encodeAudio(bool all)
    {
        const int frameSize = m_audioEncoder->frame_size > 0 ? m_audioEncoder->frame_size : 1024;
        // With all false only full frames go out; with all true, which only finish passes, a last
        // partial frame is sent too.
        while (av_audio_fifo_size(m_fifo.get()) >= frameSize || (all && av_audio_fifo_size(m_fifo.get()) > 0)) {
            const int n = std::min(frameSize, av_audio_fifo_size(m_fifo.get()));
            FramePtr frame(av_frame_alloc());
            frame->format = m_audioEncoder->sample_fmt;
            check(av_channel_layout_copy(&frame->ch_layout, &m_audioEncoder->ch_layout), "channel layout");
            frame->sample_rate = m_audioEncoder->sample_rate;
            frame->nb_samples = n;
            check(av_frame_get_buffer(frame.get(), 0), "audio buffer");
            check(av_audio_fifo_read(m_fifo.get(), reinterpret_cast<void**>(frame->data), n), "audio buffer");
            // The pts is the count of samples encoded so far, so audio runs without gaps from 0.
            frame->pts = m_audioEncoded;
            m_audioEncoded += n;
            encode(m_audioEncoder.get(), frame.get(), 1);
        }
    }

    // Sends one frame, or null to drain, and writes every packet the encoder returns. streamIndex
    // 0 is video and 1 is audio, following the creation order in openOutput.
    void encode(AVCodecContext* encoder, const AVFrame* frame, int streamIndex)
    {
        check(avcodec_send_frame(encoder, frame), "encode");
        for (;;) {
            AVPacket* packet = m_encoded.get();
            const int got = avcodec_receive_packet(encoder, packet);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
                return;
            check(got, "encode");
            // A video packet without a duration gets the nominal picture length, in encoder units,
            // before the rescale below.
            if (streamIndex == 0 && packet->duration <= 0)
                packet->duration = m_frameUnits;
            // avformat_write_header may change a stream's time base, so timestamps go from the
            // encoder's time base to the stream's.
            av_packet_rescale_ts(packet, encoder->time_base, m_out->streams[streamIndex]->time_base);
            packet->stream_index = streamIndex;
            check(av_interleaved_write_frame(m_out.get(), packet), "output write");
        }
    }

    // Drains the video encoder, sends out the last partial audio frame and drains audio. It then
    // writes the trailer and closes the file, so the staging file is complete before
    // exportBlocking probes it.
    void finish(qint64)
    {
        m_cancel.throwIfCancelled();
        encode(m_videoEncoder.get(), nullptr, 0);
        if (m_audioEncoder) {
            encodeAudio(true);
            encode(m_audioEncoder.get(), nullptr, 1);
        }
        check(av_write_trailer(m_out.get()), "output trailer");
        check(avio_closep(&m_out->pb), "output close");
    }

public:
    // Closes the output file so it can be removed.
    void closeOutput() { m_out.reset(); }

private:
    QString m_sourcePath;
    QString m_outputPath;
    CancellationToken m_cancel;
    InputFormatPtr m_in;
    OutputFormatPtr m_out;
    int m_videoIndex = -1;
    int m_audioIndex = -1;
    CodecContextPtr m_videoDecoder, m_audioDecoder, m_videoEncoder, m_audioEncoder;
    ResamplerPtr m_resampler;
    AudioFifoPtr m_fifo;
    std::unique_ptr<SwsContext, ScalerFree> m_scaler;
    // The source pixel format the scaler was built for; -1 until the first conversion.
    int m_scalerFormat = -1;
    PacketPtr m_packet;   // read from the source
    PacketPtr m_encoded;  // from an encoder
    FramePtr m_frame;
    Colour m_colour{};
    // 2000 units is 30 fps until openOutput sets the source's value.
    qint64 m_frameUnits = 2000;
    // -1 lets the first picture, at pts 0, through.
    qint64 m_lastVideoPts = -1;
    // The source time of the last picture encoded and where the last range
    // ended in the source, in units.
    qint64 m_lastPictureAt = std::numeric_limits<qint64>::min();
    // -1 matches no range start, because starts are never negative.
    qint64 m_previousEnd = -1;
    // Samples written into the FIFO across all ranges, silence included: the audio output
    // position.
    qint64 m_audioQueued = 0;
    // Samples read from the FIFO into frames; the next audio frame's pts.
    qint64 m_audioEncoded = 0;
    // Reset at the start of each range in renderRange.
    bool m_videoDone = false;
    bool m_audioDone = false;
};

} // namespace

// The user-facing sentence comes from the kind, and the underlying text is passed on as the
// technical detail.
VideoExport::ExportError::ExportError(Kind kind, QString underlying)
    : Error(sentence(kind), QStringLiteral("KavroVrel.VideoExport"), std::move(underlying))
    , m_kind(kind)
{
}

// One fixed sentence per kind; the final return is reached only for a value outside the enum.
QString VideoExport::ExportError::sentence(Kind kind)
{
    switch (kind) {
    case Kind::noVideo:
        return QStringLiteral("This file has no video track.");
    case Kind::noClips:
        return QStringLiteral("Keep at least one clip before exporting.");
    case Kind::unavailable:
        return QStringLiteral("This video cannot be exported.");
    case Kind::photosDenied:
        return QStringLiteral("Allow Photos access to save the video.");
    }
    return {};
}

QString VideoExport::exportBlocking(const QString& source, const QList<ClipRange>& clips, const std::optional<QString>& to,
                                    const CancellationToken& cancel)
{
    // Without a destination the movie goes to the temporary folder under a fresh uppercase UUID
    // name.
    const QString output = to.value_or(QDir::tempPath() + QStringLiteral("/KavroVrel-")
                                       + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".mp4"));
    // The staging file sits in the output's folder, so the last step moves it within one folder.
    const QString staging = QDir::cleanPath(QFileInfo(output).absolutePath()) + QLatin1Char('/') + stagingPrefix
        + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".mp4");
    // Registered before the file exists and released when exportBlocking returns or throws, so a
    // concurrent removeStaleStaging never deletes this render. Declared before render, the entry
    // is destroyed after it.
    const LiveFileNames::Entry live(liveStaging(), staging);
    Renderer render(source, staging, cancel);
    // Runs outside the try and before any staging file exists, so its failures need no cleanup.
    render.openSource();

    QList<PlacedRange> placed;
    qint64 cursor = 0;
    for (const ClipRange& clip : clips) {
        // NaN and inverted bounds fail the comparison; infinite ones cannot be placed.
        if (!(clip.end > clip.start) || !std::isfinite(clip.start) || !std::isfinite(clip.end))
            continue;
        cancel.throwIfCancelled();
        // Negative starts clamp to 0. A clip from 0.00001 to 0.00002 s rounds to 1 and 1 unit and
        // is dropped just below.
        const qint64 start = toUnits(std::max(0.0, clip.start));
        const qint64 end = toUnits(clip.end);
        if (end <= start)
            continue;
        // Placed in list order: clips 1–3 s and 5–6 s become 60000–180000 at cursor 0 and
        // 300000–360000 at cursor 120000. cursor ends at 180000, the output length.
        placed.append({start, end, cursor});
        cursor += end - start;
    }
    // No usable clip, an empty list included, throws noClips before any file is created.
    if (cursor <= 0)
        throw ExportError(Kind::noClips);

    try {
        render.run(placed, cursor);
        // Closed before probing, so the probe reads the finished file.
        render.closeOutput();
        const MediaProbeResult written = probePlayableMovie(staging);
        // The written file must read back with a video track and a positive duration; a NaN
        // duration fails the comparison too.
        if (written.videoTrack < 0 || !(written.duration > 0))
            throw ExportError(Kind::unavailable);
        // Synced before the rename, and cancellation is checked once more, the last point where it
        // leaves nothing behind.
        syncToDisk(staging);
        cancel.throwIfCancelled();
        // Never over a file that appeared under the name meanwhile.
        renameNoReplace(staging, output);
    } catch (const MediaProbeError& error) {
        // A probe failure becomes unavailable with the probe's message, after the staging file is
        // closed and removed.
        render.closeOutput();
        QFile::remove(staging);
        throw ExportError(Kind::unavailable, error.message());
    } catch (...) {
        // Any other exception, cancellation included, is rethrown unchanged after the same
        // cleanup.
        render.closeOutput();
        QFile::remove(staging);
        throw;
    }
    return output;
}

QStringList VideoExport::removeStaleStaging(const QString& folderIn)
{
    QStringList removed;
    // Made absolute and clean, so the paths built below match the form exportBlocking registers;
    // removeUnlessLive compares exact strings.
    const QString folder = QDir::cleanPath(QFileInfo(folderIn).absoluteFilePath());
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return removed;
    const QByteArray prefix = QFile::encodeName(stagingPrefix);
    QStringList candidates;
    // Only names are gathered while the directory is open; checks and removals come after
    // closedir.
    while (const dirent* entry = ::readdir(dir)) {
        // Byte-wise prefix match on the name in the file-system encoding.
        if (::strncmp(entry->d_name, prefix.constData(), size_t(prefix.size())) == 0)
            candidates.append(QFile::decodeName(entry->d_name));
    }
    ::closedir(dir);

    for (const QString& name : std::as_const(candidates)) {
        const QString path = folder + QLatin1Char('/') + name;
        const QByteArray full = QFile::encodeName(path);
        struct stat st {};
        // lstat does not follow links, so a symbolic link named like a staging file is not S_ISREG
        // and stays.
        if (::lstat(full.constData(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // The check and unlink run under the live set's lock. A name a render has registered is
        // skipped, and a failed unlink is neither reported nor retried.
        if (liveStaging().removeUnlessLive(path, [&] { return ::unlink(full.constData()) == 0; }))
            removed.append(path);
    }
    return removed;
}

QCoro::Task<QString> VideoExport::export_(QString source, QList<ClipRange> clips, std::optional<QString> to,
                                          CancellationToken cancel)
{
    // The lambda owns moved copies of the arguments, so the caller's values need not outlive the
    // task.
    return runOnWorker([source = std::move(source), clips = std::move(clips), to = std::move(to), cancel]() {
        return exportBlocking(source, clips, to, cancel);
    });
}

QCoro::Task<void> VideoExport::saveToPhotos(QString movie, QString sha256, CancellationToken cancellation,
                                            std::chrono::milliseconds stallLimit,
                                            std::function<void(const QString&)> named)
{
    // The folder is looked up here on the calling thread; an empty path is reported inside the
    // call as photosDenied.
    const QString photos = standardFolder(StandardFolder::videos);
    return runInUserFolder(
        photos,
        [movie = std::move(movie), sha256 = std::move(sha256), photos, named = std::move(named)]() {
            if (photos.isEmpty())
                throw ExportError(Kind::photosDenied, QStringLiteral("no Videos folder"));
            // Access counts as granted while the folder can be made and written.
            try {
                createFolder(photos);
            } catch (const FileError& error) {
                throw ExportError(Kind::photosDenied, error.message());
            }
            // Creating a file in a folder needs both write and search permission; errno's text
            // becomes the detail.
            if (::access(QFile::encodeName(photos).constData(), W_OK | X_OK) != 0)
                throw ExportError(Kind::photosDenied, QString::fromLocal8Bit(std::strerror(errno)));
            // A digest the caller already has is reused; otherwise fileSHA256Hex computes it
            // inside the folder call.
            KavroExportDestinationStore::copyExport(movie, photos, sha256.isEmpty() ? fileSHA256Hex(movie) : sha256,
                                                    named);
        },
        std::move(cancellation), stallLimit);
}

} // namespace kavro
