#pragma once

// The player the editor's preview draws with: it plays a PlayableSource (the
// original file, or the kept ranges of it laid end to end) into a QVideoSink.
// The cut playback drives it and the editor's video view shows it.

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <optional>

class QVideoSink;

namespace kavro {

// Player times and cut positions are exact on this time base (ticks per second).
inline constexpr int64_t kPlaybackTimescale = 60000;

// Seconds to ticks on the playback time base, rounded to the nearest tick.
// A non-finite time gives 0.
int64_t playbackTicks(double seconds);
inline double playbackSeconds(int64_t ticks) { return double(ticks) / double(kPlaybackTimescale); }

// One range of the original placed in the cut: [sourceStart, sourceEnd) of the
// file plays from cutStart on. All on the playback time base.
struct PlayableRange {
    int64_t sourceStart = 0;
    int64_t sourceEnd = 0;
    int64_t cutStart = 0;

    int64_t duration() const { return sourceEnd - sourceStart; }
    friend bool operator==(const PlayableRange&, const PlayableRange&) = default;
};

// What a player plays: the file itself (no ranges), or only the given ranges
// of it back to back (a cut). The sound plays only where `audioRanges` say:
// each is a video range intersected with the audio stream's extent, so a cut
// stays in sync where the audio is shorter than the picture.
struct PlayableSource {
    QString file;
    int videoStream = -1;               // the container's index of the first video stream
    std::optional<int> audioStream;     // the first audio stream, when there is one
    QList<PlayableRange> videoRanges;   // empty: the whole file plays
    QList<PlayableRange> audioRanges;
    int rotation = 0;                   // clockwise degrees to turn the picture for display

    bool isCut() const { return !videoRanges.isEmpty(); }
    // The length of the cut in ticks (0 for the whole file: the player knows it).
    int64_t cutDuration() const;
    friend bool operator==(const PlayableSource&, const PlayableSource&) = default;
};

// A preview player. Every signal is delivered on the main thread and every
// member is called from it. An item is one source set on the player; `item()`
// names the current one (0 for none) so that a late report of a replaced item
// can be told apart.
class PreviewPlayer : public QObject {
    Q_OBJECT
public:
    enum class ItemStatus { unknown, readyToPlay, failed };
    enum class TimeControlStatus { paused, waitingToPlay, playing };

    using SeekCompletion = std::function<void(bool finished)>;

    explicit PreviewPlayer(QObject* parent = nullptr) : QObject(parent) {}
    ~PreviewPlayer() override = default;

    // Replaces what the player plays (nothing with std::nullopt) and returns
    // the new item (0 when cleared). The new item starts paused at 0 with
    // status unknown.
    virtual uint64_t setSource(std::optional<PlayableSource> source) = 0;
    virtual uint64_t item() const = 0;

    virtual QVideoSink* videoSink() const = 0;
    virtual void setVideoSink(QVideoSink* sink) = 0;

    virtual void play() = 0;
    virtual void pause() = 0;
    // 0 while paused, above 0 while playing or waiting to play.
    virtual double rate() const = 0;

    // Seeks the current item exactly to `ticks` on the playback time base. The
    // completion runs once on the main thread: finished false when another
    // seek, a cancel or a new item interrupted it. Without an item it is
    // completed unfinished.
    virtual void seek(int64_t ticks, SeekCompletion completion) = 0;
    virtual void cancelPendingSeeks() = 0;

    // The current item's time in seconds (0 without an item).
    virtual double currentTime() const = 0;
    // The current item's length in seconds: 0 until the player knows it.
    virtual double duration() const = 0;
    virtual ItemStatus itemStatus() const = 0;
    // The failure's sentence while the status is failed; may be empty.
    virtual QString itemError() const = 0;
    virtual TimeControlStatus timeControlStatus() const = 0;

Q_SIGNALS:
    void itemStatusChanged(uint64_t item);
    void timeControlStatusChanged();
    void itemDidPlayToEnd(uint64_t item);
};

} // namespace kavro
