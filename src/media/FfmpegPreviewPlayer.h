#pragma once

// The preview player on the FFmpeg libraries: a worker thread per item demuxes
// and decodes the source's ranges in cut order into a short queue of finished
// pictures, and the main thread hands each picture to the QVideoSink when its
// cut time comes up on the clock.
//
// One player of our own serves both the original and the cut: a cut is a list
// of ranges, and seeks land on the exact picture on the 1/60000 time base,
// which Qt's media player offers for neither.
//
// Sound: a second worker decodes the audio ranges, resampled to the audio
// sink's format, with silence where the cut has no sound, and the main thread
// feeds the sink. While sound plays, the sink's played position is the clock
// the pictures follow; without an audio stream or an audio device the Clock's
// monotonic time is.

#include "media/PreviewPlayer.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtMultimedia/QAudioDevice>
#include <QtMultimedia/QAudioFormat>

#include <memory>

class QAudioSink;
class QIODevice;

namespace kavro {

class Clock;

class FfmpegPreviewPlayer final : public PreviewPlayer {
    Q_OBJECT
public:
    // `clock` outlives the player.
    explicit FfmpegPreviewPlayer(const Clock& clock, QObject* parent = nullptr);
    ~FfmpegPreviewPlayer() override;

    uint64_t setSource(std::optional<PlayableSource> source) override;
    uint64_t item() const override { return m_item; }

    QVideoSink* videoSink() const override;
    void setVideoSink(QVideoSink* sink) override;

    void play() override;
    void pause() override;
    double rate() const override;

    void seek(int64_t ticks, SeekCompletion completion) override;
    void cancelPendingSeeks() override;

    double currentTime() const override;
    double duration() const override;

    // The device sound plays on, from the next item on; a null device (the
    // default) plays no sound and the pictures follow the monotonic clock.
    void setAudioOutput(const QAudioDevice& device);
    // Whether the current item's clock is the audio sink's played position.
    bool playsSound() const { return m_audioIO != nullptr; }
    ItemStatus itemStatus() const override { return m_status; }
    QString itemError() const override { return m_error; }
    TimeControlStatus timeControlStatus() const override { return m_timeControl; }

    struct Session;

private:
    void tick();
    void startSeek(int64_t ticks);
    void completeSeek(bool finished);
    void setTimeControl(TimeControlStatus status);
    void setStatus(ItemStatus status, const QString& error = {});
    void stopSession();
    int64_t clockTicks() const;
    void startAudio();
    void stopAudio();
    void feedAudio();

    const Clock& m_clock;
    QPointer<QVideoSink> m_sink;
    uint64_t m_item = 0;
    uint64_t m_lastItem = 0;
    std::unique_ptr<Session> m_session;
    QTimer m_timer;

    ItemStatus m_status = ItemStatus::unknown;
    QString m_error;
    TimeControlStatus m_timeControl = TimeControlStatus::paused;
    bool m_wantsPlay = false;

    // The position: while running it moves with the clock from the anchor.
    int64_t m_position = 0;
    int64_t m_duration = 0;
    bool m_running = false;
    double m_anchorUptime = 0;
    int64_t m_anchorPosition = 0;

    // Sound: the sink of the current item (none without audio), its writing
    // end while it plays, and the bytes of a chunk not yet taken by it.
    QAudioDevice m_audioDevice;
    QAudioFormat m_audioFormat;
    std::unique_ptr<QAudioSink> m_audioSink;
    QIODevice* m_audioIO = nullptr;
    QByteArray m_audioPending;
    uint64_t m_audioGeneration = 0;

    // The seek whose picture has not arrived yet.
    uint64_t m_seekGeneration = 0;
    bool m_seeking = false;
    SeekCompletion m_pendingCompletion;
    bool m_ended = false;
    int64_t m_presentedTime = -1;
};

} // namespace kavro
