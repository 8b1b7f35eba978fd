/*
 * Opens the source video with libavformat and turns a review request into playback ranges on a
 * fixed tick time base. prepare probes the container's duration and its first video and audio
 * streams. In original mode it returns just those; otherwise it builds the cut timeline from the
 * request's sections and maps each segment to source video and audio ranges laid end to end on an
 * output cursor. Every failure becomes a PlaybackError with a message chosen by its kind. The
 * cancellation token is polled between steps and also inside the demuxer through its interrupt
 * callback.
 */
#include "review/KavroCutComposition.h"

#include "media/FFmpegHandles.h"
#include "media/MediaProbe.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <QtCore/QFile>

#include <algorithm>
#include <cmath>

namespace kavro::KavroCutComposition {

// Maps each kind to its user-facing message; a value outside the enum falls back to the unreadable
// text.
QString PlaybackError::text(Kind kind)
{
    switch (kind) {
    case Kind::unreadable:
        return QStringLiteral("The original video could not be read. Your original and review choices are retained.");
    case Kind::noVideo:
        return QStringLiteral("The original has no playable video track.");
    case Kind::noSections:
        return QStringLiteral("Keep at least one section to preview the polished cut.");
    case Kind::missingVideo:
        return QStringLiteral(
            "A selected section extends outside the available video track. Review its cuts before previewing.");
    }
    return text(Kind::unreadable);
}

// The user message is derived from the kind, so a caller supplies only the kind and, optionally,
// the underlying detail.
PlaybackError::PlaybackError(Kind kind, QString underlying)
    : Error(text(kind), QStringLiteral("KavroVrel.CutComposition"), std::move(underlying))
    , m_kind(kind)
{
}

namespace {

using Kind = PlaybackError::Kind;

constexpr AVRational kTimeBase{1, int(kPlaybackTimescale)};

// A stream's extent on the playback time base: from its first timestamp for
// its duration (the container's duration when the stream gives none).
struct TickRange {
    int64_t start = 0;
    int64_t end = 0;
};

// Start and length are rescaled separately from the stream's own time base. A stream with no start
// time is taken to start at 0, and one with no positive duration uses the container's length
// instead.
TickRange extentOf(const AVStream* stream, int64_t containerDuration)
{
    const int64_t start =
        stream->start_time == AV_NOPTS_VALUE ? 0 : av_rescale_q(stream->start_time, stream->time_base, kTimeBase);
    int64_t length = 0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        length = av_rescale_q(stream->duration, stream->time_base, kTimeBase);
    else
        length = containerDuration;
    return {start, start + length};
}

// Returns the index of the first stream of the given type, or -1 when there is none.
int firstStream(const AVFormatContext* context, AVMediaType type)
{
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        if (stream->codecpar->codec_type != type)
            continue;
        // Cover art is a still picture carried as a stream, not a video track.
        if (type == AVMEDIA_TYPE_VIDEO && (stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        return int(i);
    }
    return -1;
}

// libavformat polls this during blocking operations and aborts the operation when it returns
// non-zero.
int interruptWhenCancelled(void* opaque)
{
    return static_cast<const CancellationToken*>(opaque)->isCancelled() ? 1 : 0;
}

} // namespace

KavroCutPreparedPlayback prepare(const KavroCutPlayback::Request& request, const CancellationToken& cancellation)
{
    cancellation.throwIfCancelled();

    const QString& path = request.owner.source;
    // The context is allocated first, so the interrupt callback is in place before opening reads
    // anything.
    AVFormatContext* opened = avformat_alloc_context();
    if (!opened)
        throw PlaybackError(Kind::unreadable);
    // A stalled or hostile file stops reading as soon as the work is cancelled.
    opened->interrupt_callback.callback = interruptWhenCancelled;
    // The cast is needed only because the opaque field is non-const; the callback reads the token
    // through a const pointer.
    opened->interrupt_callback.opaque = const_cast<CancellationToken*>(&cancellation);
    const QByteArray encodedPath = QFile::encodeName(path);
    // On failure avformat_open_input frees the context and nulls the pointer, which is why
    // InputFormatPtr takes ownership only after success.
    if (avformat_open_input(&opened, encodedPath.constData(), nullptr, nullptr) < 0) {
        // A failure caused by cancellation is reported as cancellation rather than as an
        // unreadable file.
        cancellation.throwIfCancelled();
        throw PlaybackError(Kind::unreadable);
    }
    InputFormatPtr context(opened);
    if (avformat_find_stream_info(context.get(), nullptr) < 0) {
        cancellation.throwIfCancelled();
        throw PlaybackError(Kind::unreadable);
    }

    // The container duration in seconds; a missing or non-positive duration makes the file
    // unreadable.
    const double duration =
        context->duration == AV_NOPTS_VALUE ? 0.0 : double(context->duration) / double(AV_TIME_BASE);
    if (!std::isfinite(duration) || duration <= 0)
        throw PlaybackError(Kind::unreadable);

    const int video = firstStream(context.get(), AVMEDIA_TYPE_VIDEO);
    if (video < 0)
        throw PlaybackError(Kind::noVideo);
    // Audio is optional: without an audio stream, audioStream stays unset and every section plays
    // silent.
    const int audio = firstStream(context.get(), AVMEDIA_TYPE_AUDIO);

    cancellation.throwIfCancelled();

    KavroCutPreparedPlayback prepared;
    prepared.sourceDuration = duration;
    prepared.source.file = path;
    prepared.source.videoStream = video;
    if (audio >= 0)
        prepared.source.audioStream = audio;
    const AVStream* videoStream = context->streams[video];
    prepared.source.rotation = streamRotation(videoStream);
    // Original mode needs only the source description, so no timeline is built.
    if (request.mode == KavroCutPlayback::Mode::original)
        return prepared;

    KavroCutTimeline timeline(request.clips, duration);
    if (timeline.segments().isEmpty())
        throw PlaybackError(Kind::noSections);

    // The container duration in ticks, used for any stream that reports no duration of its own.
    const int64_t containerTicks = av_rescale_q(context->duration, AVRational{1, AV_TIME_BASE}, kTimeBase);
    const TickRange videoRange = extentOf(videoStream, containerTicks);
    std::optional<TickRange> audioRange;
    if (audio >= 0)
        audioRange = extentOf(context->streams[audio], containerTicks);

    int64_t cursor = 0;
    for (const KavroCutTimeline::Segment& segment : timeline.segments()) {
        cancellation.throwIfCancelled();
        // Start and end are converted separately, and the cursor advances by
        // their difference, so the cut positions add up on the tick grid.
        const int64_t start = playbackTicks(segment.sourceStart);
        const int64_t end = playbackTicks(segment.sourceEnd);
        // A segment must lie wholly inside the video stream's extent; a section reaching before
        // the stream's start or past its end is refused.
        if (start < videoRange.start || end > videoRange.end)
            throw PlaybackError(Kind::missingVideo);
        prepared.source.videoRanges.append({start, end, cursor});
        if (audioRange) {
            // Audio is clipped to its stream's extent and placed at the matching output offset.
            // E.g. a segment of 0–100 ticks at cursor 500, with audio starting at 20, gives audio
            // 20–100 placed at 520.
            const int64_t audioStart = std::max(start, audioRange->start);
            const int64_t audioEnd = std::min(end, audioRange->end);
            // A section with no sound under it plays silent.
            if (audioEnd > audioStart)
                prepared.source.audioRanges.append({audioStart, audioEnd, cursor + (audioStart - start)});
        }
        cursor += end - start;
    }

    cancellation.throwIfCancelled();
    // The timeline is moved in last, after the final cancellation check.
    prepared.timeline = std::move(timeline);
    return prepared;
}

} // namespace kavro::KavroCutComposition
