#pragma once

// The editor's preview of the original or of the polished cut (the kept
// sections back to back). It drives one PreviewPlayer, keeps positions in
// source time, maps them to the player's time with the cut timeline, and
// drops every late result of an earlier preparation, item or seek, or of a
// project the editor no longer shows.

#include "base/CancellationToken.h"
#include "media/PreviewPlayer.h"
#include "projects/ReviewClip.h"
#include "review/KavroCutTimeline.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <type_traits>

namespace kavro {

// What a preparation hands the player: the source to play, the cut timeline
// (absent for the original) and the original's length in seconds.
struct KavroCutPreparedPlayback {
    PlayableSource source;
    std::optional<KavroCutTimeline> timeline;
    double sourceDuration = 0;
};

class KavroCutPlayback : public QObject {
    Q_OBJECT
public:
    enum class State { idle, preparing, ready, empty, failed };
    enum class Mode { original, polished };
    static QString modeText(Mode mode);
    static std::optional<Mode> modeFromText(const QString& text);

    // Whose original is previewed; `source` is the original's path, made
    // canonical by the caller.
    struct Owner {
        QString accountID;
        QUuid projectID;
        QString source;
        friend bool operator==(const Owner&, const Owner&) = default;
    };

    struct Request {
        Owner owner;
        QList<ReviewClip> clips;
        Mode mode = Mode::polished;
    };

    // Builds what the player plays. Runs on a worker thread; throws
    // CancellationError when the token is cancelled, or an Error whose
    // sentence is shown.
    using Prepare = std::function<KavroCutPreparedPlayback(const Request&, const CancellationToken&)>;

    static const QString noSectionsPreparedText;
    static const QString itemFailedText;

    // The player is not owned; it must outlive this object.
    KavroCutPlayback(PreviewPlayer* player, Prepare prepare, QObject* parent = nullptr);
    ~KavroCutPlayback() override;

    PreviewPlayer* player() const { return m_player; }

    // Published values; changed() follows each change.
    Mode mode() const { return m_mode; }
    State state() const { return m_state; }
    const std::optional<QString>& error() const { return m_error; }
    bool isPlaying() const { return m_isPlaying; }
    double sourceTime() const { return m_sourceTime; }
    double playbackTime() const { return m_playbackTime; }
    double playbackDuration() const { return m_playbackDuration; }
    double sourceDuration() const { return m_sourceDuration; }
    std::optional<qint64> currentClipID() const { return m_currentClipID; }
    QUuid jumpIdentity() const { return m_jumpIdentity; }
    bool snappedFromExcluded() const { return m_snappedFromExcluded; }

    // Inputs the editor sets before load().
    const std::optional<Owner>& owner() const { return m_owner; }
    void setOwner(std::optional<Owner> owner) { m_owner = std::move(owner); }
    void setOwnershipIsCurrent(std::function<bool()> check);
    const QList<ReviewClip>& clips() const { return m_clips; }
    void setClips(QList<ReviewClip> clips) { m_clips = std::move(clips); }
    void setMode(Mode mode);
    // Assigns the mode without re-preparing (the editor's start of a preview).
    void assignMode(Mode mode);
    // Never negative; 0 for a non-finite duration.
    void setSourceDuration(double seconds);
    const std::optional<KavroCutTimeline>& timeline() const { return m_timeline; }
    bool wantsPlayback() const { return m_wantsPlayback; }

    // Prepares the current owner, clips and mode, remembering the position
    // (a negative or non-finite one is 0) and the intent to play.
    void load(bool playing, double fromSourceTime);
    // Edited clips: re-prepares the polished cut; in the original only the
    // current clip is recomputed.
    void updateClips(QList<ReviewClip> clips);
    void togglePlayback();
    // Pauses and moves to a source time; a cut-away time lands on the next
    // kept moment.
    void jump(double toSourceTime);
    // The only way other areas pause: the intent to play goes, the player
    // pauses, isPlaying turns false.
    void pause();
    // Forgets the owner and everything prepared; the mode stays.
    void reset();

    // The review clip whose [start, end) holds `sourceTime`, kept or not.
    std::optional<qint64> clipID(double containing) const;

Q_SIGNALS:
    void changed();

private:
    bool ownershipGuard();
    bool ownershipCurrent() const { return m_ownershipIsCurrent && m_ownershipIsCurrent(); }
    QCoro::Task<> runPreparation(QUuid generation, Owner owner, Request request, CancellationToken token);
    void finishPreparation(QUuid generation, const Owner& owner, const Request& request,
                           const KavroCutPreparedPlayback& prepared);
    void failPreparation(QUuid generation, const Owner& owner, const QString& message);
    void attachItem(const PlayableSource& source, QUuid generation);
    void detachItem();
    void fail(const QString& message);
    double currentSourcePosition() const;
    void seek(double toSourceTime, bool play);
    void applyPlayerTime(double playerTime);

    void itemStatusChanged(uint64_t item);
    void periodicTick();
    void itemDidPlayToEnd(uint64_t item);
    void seekCompleted(uint64_t item, QUuid generation, QUuid seekGeneration, bool finished, double target);
    void timeControlStatusChanged();

    template <typename T>
    void publish(T& field, std::type_identity_t<T> value)
    {
        if (field == value)
            return;
        field = std::move(value);
        Q_EMIT changed();
    }
    void publishState(State state) { publish(m_state, state); }

    PreviewPlayer* m_player;
    Mode m_mode = Mode::polished;
    State m_state = State::idle;
    std::optional<QString> m_error;
    bool m_isPlaying = false;
    double m_sourceTime = 0;
    double m_playbackTime = 0;
    double m_playbackDuration = 0;
    double m_sourceDuration = 0;
    std::optional<qint64> m_currentClipID;
    QUuid m_jumpIdentity = QUuid::createUuid();
    bool m_snappedFromExcluded = false;
    Prepare m_prepare;
    std::optional<Owner> m_owner;
    QList<ReviewClip> m_clips;
    std::optional<KavroCutTimeline> m_timeline;
    std::function<bool()> m_ownershipIsCurrent;
    std::optional<CancellationToken> m_work;
    QUuid m_generation = QUuid::createUuid();
    QUuid m_seekGeneration = QUuid::createUuid();
    bool m_wantsPlayback = false;
    double m_pendingSourceTime = 0;
    bool m_seekInFlight = false;
    // The item attached by the current generation (0 for none) and the tick
    // that follows its time 30 times a second.
    uint64_t m_item = 0;
    QUuid m_itemGeneration;
    QTimer m_tick;
};

} // namespace kavro
