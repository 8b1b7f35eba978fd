// The audio work file: the movie's first audio track at 16 kHz mono float,
// with pauses filled by silence so that a time in the file is the same time
// in the movie.
#include "transcription/KavroRecordingTranscriber.h"
#include "transcription/AlternatePassages.h"

#include "media/FFmpegHandles.h"
#include "media/MovieAudioReader.h"
#include "base/Files.h"

#include <QtCore/QFile>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/stat.h>

namespace kavro::KavroRecordingTranscriber {

namespace {

// Turns an FFmpeg error code into the library's message; the zeroed buffer keeps the text
// terminated.
QString ffmpegMessage(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

// Every FFmpeg failure of the work file ends here, with the library's message as the detail.
[[noreturn]] void writeFailed(int code)
{
    throw Error(QStringLiteral("The audio work file could not be written."), QStringLiteral("FFmpeg"),
                ffmpegMessage(code));
}

// libavformat's CAF muxer with one 32-bit float mono stream at 16 kHz.
class WorkFileWriter {
public:
    // The order matters: the output context, then the one stream's parameters, then the file
    // opened and the header written. Any step that fails throws, and m_output frees whatever the
    // context already holds.
    explicit WorkFileWriter(const QString& path)
    {
        const QByteArray name = path.toUtf8();
        int status = avformat_alloc_output_context2(&m_context, nullptr, "caf", name.constData());
        if (status < 0 || !m_context)
            writeFailed(status < 0 ? status : AVERROR(ENOMEM));
        m_stream = avformat_new_stream(m_context, nullptr);
        if (!m_stream)
            writeFailed(AVERROR(ENOMEM));
        AVCodecParameters* p = m_stream->codecpar;
        p->codec_type = AVMEDIA_TYPE_AUDIO;
        p->codec_id = AV_CODEC_ID_PCM_F32LE;
        p->sample_rate = workSampleRate;
        p->bits_per_coded_sample = 32;
        p->block_align = 4;
        av_channel_layout_default(&p->ch_layout, 1);
        m_stream->time_base = AVRational{1, workSampleRate};
        // "file:" keeps a name with a colon from being read as a protocol.
        status = avio_open(&m_context->pb, (QByteArrayLiteral("file:") + name).constData(), AVIO_FLAG_WRITE);
        if (status < 0)
            writeFailed(status);
        status = avformat_write_header(m_context, nullptr);
        if (status < 0)
            writeFailed(status);
        // m_packet was allocated by its member initializer before this body ran; a failed
        // allocation is reported only here.
        if (!m_packet)
            writeFailed(AVERROR(ENOMEM));
    }

    WorkFileWriter(const WorkFileWriter&) = delete;
    WorkFileWriter& operator=(const WorkFileWriter&) = delete;

    qint64 written() const { return m_written; }

    // Appends frames as one packet stamped at the current frame count, so packets follow each
    // other with no gap or overlap. Each frame is one 4-byte float, so 1,000 frames after 16,000
    // written make a 4,000-byte packet at position 16,000.
    void write(const float* samples, qint64 frames)
    {
        const int bytes = int(frames * qint64(sizeof(float)));
        int status = av_new_packet(m_packet.get(), bytes);
        if (status < 0)
            writeFailed(status);
        std::memcpy(m_packet->data, samples, size_t(bytes));
        m_packet->stream_index = 0;
        // The muxer may change the stream's time base when the header is written, so times are
        // rescaled from frames rather than used as they are.
        m_packet->pts = m_packet->dts = av_rescale_q(m_written, AVRational{1, workSampleRate}, m_stream->time_base);
        m_packet->duration = av_rescale_q(frames, AVRational{1, workSampleRate}, m_stream->time_base);
        status = av_write_frame(m_context, m_packet.get());
        // The packet is unreferenced before the status is checked, so a failed write does not keep
        // its data.
        av_packet_unref(m_packet.get());
        if (status < 0)
            writeFailed(status);
        // Counted only after a successful write; written() is what gaps and budgets are measured
        // against.
        m_written += frames;
    }

    // Writes the chunk sizes the header left open and closes the file.
    void finish()
    {
        int status = av_write_trailer(m_context);
        if (status < 0)
            writeFailed(status);
        // This leaves pb null, so the destructor of m_output does not close the file a second
        // time.
        status = avio_closep(&m_context->pb);
        if (status < 0)
            writeFailed(status);
    }

private:
    // Frees the context also when the constructor throws half way.
    struct Output {
        AVFormatContext* context = nullptr;
        Output() = default;
        Output(const Output&) = delete;
        Output& operator=(const Output&) = delete;
        ~Output()
        {
            if (context) {
                avio_closep(&context->pb);
                avformat_free_context(context);
            }
        }
    };

    Output m_output;
    // Declared after m_output so the reference binds to a member that is already constructed; the
    // rest of the class works through this alias.
    AVFormatContext*& m_context = m_output.context;
    AVStream* m_stream = nullptr;
    PacketPtr m_packet{av_packet_alloc()};
    qint64 m_written = 0;
};

} // namespace

// Example: a buffer at 2.5 s in a 10 s recording targets frame 40,000, and one at 12 s targets
// 160,000, the end of the recording. A NaN duration makes until NaN and gives nothing; a negative
// one clamps to 0.
std::optional<qint64> silenceTarget(double time, double duration)
{
    if (!std::isfinite(time) || !(time > 0))
        return std::nullopt;
    const double until = std::min(duration, time) * workSampleRate;
    if (std::isnan(until))
        return std::nullopt;
    // A time beyond any real recording (about 18,000 years) ends there.
    return qint64(std::trunc(std::clamp(until, 0.0, 9.0e15)));
}

namespace {

// The movie's first audio track at 16 kHz mono, from `start` when given.
std::unique_ptr<MovieAudioReader> openWorkAudio(const QString& source, std::optional<double> start,
                                               const CancellationToken& cancellation)
{
    // Only two reader failures are renamed: a movie with no audio becomes noAudio and an
    // unsupported format becomes extraction. Every other reader error passes unchanged.
    std::unique_ptr<MovieAudioReader> reader;
    try {
        reader = std::make_unique<MovieAudioReader>(source,
                                                    MovieAudioReader::Options{workSampleRate, 1, start, cancellation});
    } catch (const MovieAudioReaderError& error) {
        if (error.kind() == MovieAudioReaderError::Kind::noAudio)
            throw Failure(Failure::Kind::noAudio);
        if (error.kind() == MovieAudioReaderError::Kind::unsupportedFormat)
            throw Failure(Failure::Kind::extraction);
        throw;
    }
    return reader;
}

// The next buffer, or false at the end of the track; the token is checked after each read.
bool readWorkAudio(MovieAudioReader& reader, MovieAudioBuffer& buffer, const CancellationToken& cancellation)
{
    // Unlike opening, only an unsupported format is renamed here. The cancellation check also runs
    // after the last, empty read.
    bool got = false;
    try {
        got = reader.read(buffer);
    } catch (const MovieAudioReaderError& error) {
        if (error.kind() == MovieAudioReaderError::Kind::unsupportedFormat)
            throw Failure(Failure::Kind::extraction);
        throw;
    }
    cancellation.throwIfCancelled();
    return got;
}

} // namespace

void prepareAudio(const QString& source, const QString& destination, double duration,
                  const CancellationToken& cancellation)
{
    // The reader is opened before the writer, so a movie without audio fails as noAudio before the
    // destination file is created.
    const std::unique_ptr<MovieAudioReader> reader = openWorkAudio(source, std::nullopt, cancellation);

    WorkFileWriter file(destination);
    const std::vector<float> silence(size_t(silenceChunkFrames), 0.0f);
    MovieAudioBuffer buffer;
    for (;;) {
        if (!readWorkAudio(*reader, buffer, cancellation))
            break;
        // An empty or multichannel buffer means the reader did not deliver the requested mono
        // audio.
        if (buffer.frames < 1 || buffer.channels != 1)
            throw Failure(Failure::Kind::extraction);
        if (const std::optional<qint64> target = silenceTarget(buffer.time, duration)) {
            // Fills the gap in chunks while at least silenceThresholdFrames remain. With 16,000
            // frames written and a buffer at 2.0 s, target 32,000 gives one 16,000-frame chunk. A
            // 16,050-frame gap gets one chunk, and its last 50 frames stay unfilled, so the buffer
            // lands 50 frames early. A buffer that starts before what was written is appended
            // without trimming.
            while (*target - file.written() >= silenceThresholdFrames) {
                cancellation.throwIfCancelled();
                file.write(silence.data(), std::min(*target - file.written(), silenceChunkFrames));
            }
        }
        file.write(buffer.samples, buffer.frames);
    }
    // A track that gave no buffers is an extraction failure, and the header is never finished.
    if (file.written() < 1)
        throw Failure(Failure::Kind::extraction);
    file.finish();
}

// Cuts start…end of the movie's first audio track into its own work file of at most budget frames,
// with silence where the track has gaps counted from the window start.
void extractWindowAudio(const QString& source, const QString& destination, double start, double end,
                        const CancellationToken& cancellation)
{
    const double length = end - start;
    if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || !(length >= minimumWindowLength)
        || !(length <= maximumWindowLength))
        throw Failure(Failure::Kind::invalidAlternateWindows);
    const std::unique_ptr<MovieAudioReader> reader = openWorkAudio(source, start, cancellation);
    cancellation.throwIfCancelled();

    // The frame budget: the window's length, halves rounded away from zero.
    const qint64 budget = qint64(std::round(length * workSampleRate));
    // Each frame is 4 bytes, and the budget's bytes plus 65,536 must stay within
    // maximumWindowAudioBytes. This is checked before any file is created.
    if (budget < 1 || budget * 4 + 65'536 > maximumWindowAudioBytes)
        throw Failure(Failure::Kind::invalidAlternateWindows);

    WorkFileWriter file(destination);
    const std::vector<float> silence(size_t(silenceChunkFrames), 0.0f);
    qint64 copied = 0;
    MovieAudioBuffer buffer;
    while (file.written() < budget) {
        if (!readWorkAudio(*reader, buffer, cancellation))
            break;
        if (buffer.frames < 1 || buffer.frames > maximumWindowBufferFrames || !std::isfinite(buffer.time)
            || buffer.channels != 1)
            throw Failure(Failure::Kind::extraction);
        // The buffer's place relative to the window start; a positive skip counts frames already
        // written or lying before the start. Example: nothing written and a buffer 0.01 s before
        // start give position -160 and skip 160, so its first 160 frames are dropped. A skip of at
        // least the buffer's length writes nothing.
        const qint64 position = qint64(std::round((buffer.time - start) * workSampleRate));
        qint64 skip = file.written() - position;
        if (skip < 0) {
            // The buffer starts after what was written: silence up to it.
            const qint64 target = std::clamp<qint64>(position, 0, budget);
            while (file.written() < target) {
                cancellation.throwIfCancelled();
                file.write(silence.data(), std::min(target - file.written(), silenceChunkFrames));
            }
            skip = 0;
        }
        // The last buffer is cut so that written() ends at exactly budget when the track reaches
        // that far.
        const qint64 count = std::min(budget - file.written(), buffer.frames - skip);
        if (count >= 1) {
            file.write(buffer.samples + skip, count);
            copied += count;
        }
    }
    cancellation.throwIfCancelled();
    file.finish();
    // The finished file's size on disk is checked against the same limit. copied counts decoded
    // frames only, so a window of pure silence fails.
    struct stat status {};
    if (::stat(QFile::encodeName(destination).constData(), &status) != 0)
        throw FileError(FileError::Kind::failed, FileOperation::read, destination, errno);
    if (copied < 1 || status.st_size > maximumWindowAudioBytes)
        throw Failure(Failure::Kind::extraction);
}

} // namespace kavro::KavroRecordingTranscriber
