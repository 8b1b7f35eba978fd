#pragma once

// Records live pictures and sound into a QuickTime movie as they arrive:
// H.264 (libx264 "veryfast", CRF 18, a key frame every 2 seconds) and AAC at
// 48 kHz, in a fragmented movie (an empty initial "moov", then one fragment
// from each key frame, the first one closed early), so that a file cut short
// by a crash or a power loss still plays up to its last whole fragment.
//
// The file is created exclusively (an existing file is never replaced) and
// only ever appended to. Two events frame a recording:
//  - started: the header is written and the first video packet was handed
//    to the muxer, so the file holds bytes on disk;
//  - finished: the trailer is written, the file flushed to disk (fsync) and
//    closed; or any failure, with its sentence. A write error ends the
//    recording at once.
// Each fragment is flushed to disk (fdatasync) on the writer's thread as it
// closes, so a power loss loses at most the one being gathered.
// Encoding and writing run on the writer's own thread behind a bounded queue;
// a picture that finds the queue full is dropped and counted.
//
// Pictures are NV12 PixelBuffers (other sizes are scaled) or QVideoFrames in
// any common format (converted with libswscale on the caller's thread, so the
// platform's buffer is released at once; formats that cannot be converted are
// dropped and counted). Timestamps are microseconds on one clock shared by
// pictures and sound; a picture whose time goes backwards is dropped, as is
// one that jumps ahead by more than kMaxTimestampJump, until
// kTimestampResyncCount such pictures in a row show the clock really moved.
// Sound is written sample by sample from the first picture's time on: sound
// from before it is cut, gaps are filled with silence, and sound whose time
// lies behind what is written already is dropped.

#include "media/PixelBuffer.h"

#include <QtCore/QByteArray>
#include <QtCore/QSize>
#include <QtCore/QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QVideoFrame;

namespace kavro {

struct LiveMovieSettings {
    QSize videoSize{1920, 1080};   // the pictures' size in the movie; both sides even
    double frameRate = 30;         // nominal rate: the key-frame interval and the encoder's rate hint
    int rotationDegrees = 0;       // clockwise quarter turns recorded in the display matrix: 0, 90, 180, 270
    bool audio = true;             // an AAC track
    int audioChannels = 1;         // 1 or 2 in the movie
    int queueCapacity = 15;        // pictures waiting for the encoder before new ones are dropped
    double audioQueueSeconds = 2.0;// sound waiting for the encoder before new sound is dropped
    int encoderThreads = 0;        // libx264 threads; 0 lets it choose
};

// Interleaved PCM handed to the writer.
struct LivePcmFormat {
    int sampleRate = 48000;
    int channels = 1;
    bool floatSamples = false;     // 32-bit float, else 16-bit signed

    int bytesPerFrame() const { return channels * (floatSamples ? 4 : 2); }
};

struct LiveMovieEvents {
    // Called on the writer's thread; neither may destroy the writer.
    std::function<void(const QString& path)> started;
    std::function<void(const QString& path, const std::optional<QString>& error)> finished;
};

struct LiveMovieStatistics {
    qint64 videoFramesWritten = 0;  // pictures handed to the encoder
    qint64 droppedQueueFull = 0;    // pictures that found the queue full
    qint64 droppedTimestamp = 0;    // pictures and sound whose time went backwards or jumped
    qint64 droppedUnconvertible = 0;// pictures in a format that cannot be converted
    qint64 audioSamplesWritten = 0; // per channel, at 48 kHz, silence included
};

// Where a writer is in its one recording: idle before start() and again once
// the finished event is being delivered; starting until the first picture is
// in the file; recording; finishing from stop() or a failure until the end.
enum class LiveMovieState { idle, starting, recording, finishing };

class LiveMovieWriter {
public:
    static constexpr int kAudioSampleRate = 48000;
    static constexpr double kKeyFrameIntervalSeconds = 2.0;
    // The first fragment ends this long after the first picture, so a take
    // holds playable pictures on disk moments after "started".
    static constexpr std::chrono::microseconds kFirstFragmentDuration{250000};
    static constexpr std::chrono::microseconds kMaxTimestampJump{2000000};
    static constexpr int kTimestampResyncCount = 3;

    LiveMovieWriter(QString path, LiveMovieSettings settings, LiveMovieEvents events);
    // Ends a recording still running as stop() does and waits for its finished event.
    ~LiveMovieWriter();

    LiveMovieWriter(const LiveMovieWriter&) = delete;
    LiveMovieWriter& operator=(const LiveMovieWriter&) = delete;

    const QString& path() const;

    // Starts the writer's thread, which creates the file and writes the
    // header. Returns at once; the outcome arrives as events. Only the first
    // call does anything.
    void start();
    // Asks the recording to end once the pictures and sound queued so far are
    // written. Returns at once.
    void stop();
    // Blocks until the finished event has been delivered (or the writer was
    // never started).
    void waitUntilFinished();
    bool isFinished() const;
    LiveMovieState state() const;

    // Queue a picture or sound; false when it was dropped (not started yet,
    // finishing, queue full, unconvertible). Callable from any thread.
    bool appendVideo(const PixelBuffer& picture, qint64 timestampUs);
    bool appendVideo(const QVideoFrame& frame, qint64 timestampUs);
    bool appendAudio(const QByteArray& samples, const LivePcmFormat& format, qint64 timestampUs);

    LiveMovieStatistics statistics() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace kavro
