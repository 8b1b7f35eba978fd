#pragma once

// A scriptable PreviewPlayer for tests: it plays nothing. The test delivers
// item statuses, seek completions, times, time-control statuses and ends of
// item in any order, and reads what was asked of the player.

#include "media/PreviewPlayer.h"

#include <QtCore/QList>

namespace kavro {

class FakePreviewPlayer : public PreviewPlayer {
    Q_OBJECT
public:
    struct Seek {
        uint64_t item = 0;
        int64_t ticks = 0;
        SeekCompletion completion;
        bool completed = false;
    };

    explicit FakePreviewPlayer(QObject* parent = nullptr);

    uint64_t setSource(std::optional<PlayableSource> source) override;
    uint64_t item() const override { return m_item; }
    QVideoSink* videoSink() const override { return m_sink; }
    void setVideoSink(QVideoSink* sink) override { m_sink = sink; }
    // play() and pause() only change the rate; the test reports the
    // time-control status with setTimeControlStatus, as a real player would later.
    void play() override;
    void pause() override;
    double rate() const override { return m_rate; }
    void seek(int64_t ticks, SeekCompletion completion) override;
    void cancelPendingSeeks() override;
    double currentTime() const override { return m_time; }
    double duration() const override { return m_duration; }
    ItemStatus itemStatus() const override { return m_status; }
    QString itemError() const override { return m_error; }
    TimeControlStatus timeControlStatus() const override { return m_timeControl; }

    // Delivery, each to the current item.
    void setItemStatus(ItemStatus status, const QString& error = {});
    void setCurrentTime(double seconds) { m_time = seconds; }
    void setDuration(double seconds) { m_duration = seconds; }
    void setTimeControlStatus(TimeControlStatus status);
    void reachEnd();
    // Completes the seek at `index` of seeks() (once; later calls do nothing).
    // A finished seek moves the current time to its target.
    void completeSeek(qsizetype index, bool finished = true);
    void completeLastSeek(bool finished = true) { completeSeek(m_seeks.size() - 1, finished); }

    // What was asked.
    const QList<std::optional<PlayableSource>>& sources() const { return m_sources; }
    const QList<Seek>& seeks() const { return m_seeks; }
    int pauseCount() const { return m_pauses; }
    int playCount() const { return m_plays; }
    int cancelCount() const { return m_cancels; }

private:
    uint64_t m_item = 0;
    uint64_t m_nextItem = 1;
    QVideoSink* m_sink = nullptr;
    double m_rate = 0;
    double m_time = 0;
    double m_duration = 0;
    ItemStatus m_status = ItemStatus::unknown;
    QString m_error;
    TimeControlStatus m_timeControl = TimeControlStatus::paused;
    QList<std::optional<PlayableSource>> m_sources;
    QList<Seek> m_seeks;
    int m_pauses = 0;
    int m_plays = 0;
    int m_cancels = 0;
};

} // namespace kavro
