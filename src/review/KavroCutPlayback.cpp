/*
 * Runs the preview through a preparation cycle. load() takes a new generation, cancels earlier
 * work and starts runPreparation, which runs the Prepare callback on a worker and passes the
 * result or failure to finishPreparation or failPreparation. A prepared source is attached to the
 * player. Once the player reports it ready, seek() moves it to the remembered source time, which
 * polished mode maps to cut time through the timeline. Player reports, seek completions and the
 * periodic tick must match the current generation, seek generation and item before they change
 * anything, and a failed ownership check calls reset().
 */
#include "review/KavroCutPlayback.h"

#include "base/Async.h"

#include <QtCore/QPointer>

#include <algorithm>
#include <cmath>
#include <exception>

namespace kavro {

namespace {

// One tick of the playback time base: closer than this counts as the same place.
constexpr double kOneTick = 1.0 / 60000.0;
// The position follows the player this often (30 times a second).
constexpr int kTickMilliseconds = 33;
// A toggle this close to the end of the cut starts over.
constexpr double kEndSlack = 0.001;

// Keeps t inside [0, duration]: with a duration of 10, 12.5 gives 10 and -1 gives 0. With a
// duration of 0, as set for a non-finite length, every time becomes 0.
double clampToSource(double t, double duration)
{
    return std::min(std::max(t, 0.0), duration);
}

} // namespace

// Shown when a polished preparation returns no timeline or a timeline without segments.
const QString KavroCutPlayback::noSectionsPreparedText =
    QStringLiteral("No selected sections could be prepared. Your original and review choices are retained.");
// Used when the player reports a failure without a message, or when preparation throws something
// that is neither an Error nor a std::exception.
const QString KavroCutPlayback::itemFailedText =
    QStringLiteral("The selected cut could not be played. Your original and choices are retained.");

QString KavroCutPlayback::modeText(Mode mode)
{
    return mode == Mode::original ? QStringLiteral("original") : QStringLiteral("polished");
}

// Matches the exact, case-sensitive texts that modeText produces; any other text gives nullopt.
std::optional<KavroCutPlayback::Mode> KavroCutPlayback::modeFromText(const QString& text)
{
    if (text == QLatin1String("original"))
        return Mode::original;
    if (text == QLatin1String("polished"))
        return Mode::polished;
    return std::nullopt;
}

// The Prepare callback is copied into each preparation job, so it runs on a worker thread rather
// than on this object's thread.
KavroCutPlayback::KavroCutPlayback(PreviewPlayer* player, Prepare prepare, QObject* parent)
    : QObject(parent)
    , m_player(player)
    , m_prepare(std::move(prepare))
{
    m_tick.setInterval(kTickMilliseconds);
    connect(&m_tick, &QTimer::timeout, this, &KavroCutPlayback::periodicTick);
    // Player reports hop through the event loop before they change anything,
    // so a report raised inside one of our own calls to the player is handled
    // after that call's steps are complete.
    connect(m_player, &PreviewPlayer::itemStatusChanged, this, &KavroCutPlayback::itemStatusChanged,
            Qt::QueuedConnection);
    connect(m_player, &PreviewPlayer::itemDidPlayToEnd, this, &KavroCutPlayback::itemDidPlayToEnd,
            Qt::QueuedConnection);
    connect(m_player, &PreviewPlayer::timeControlStatusChanged, this, &KavroCutPlayback::timeControlStatusChanged,
            Qt::QueuedConnection);
}

// Cancels a preparation still running; its coroutine then finds either the object gone or the
// token cancelled, and drops the result.
KavroCutPlayback::~KavroCutPlayback()
{
    if (m_work)
        m_work->cancel();
    m_tick.stop();
}

// Until this is set the check is empty, ownershipCurrent() is false, and every guarded call
// resets.
void KavroCutPlayback::setOwnershipIsCurrent(std::function<bool()> check)
{
    m_ownershipIsCurrent = std::move(check);
}

// Unlike setMode, this neither reads the player's position nor reloads.
void KavroCutPlayback::assignMode(Mode mode)
{
    publish(m_mode, mode);
}

// NaN and infinities give 0, and -3 gives 0.
void KavroCutPlayback::setSourceDuration(double seconds)
{
    publish(m_sourceDuration, std::isfinite(seconds) ? std::max(seconds, 0.0) : 0.0);
}

// Public entry points call this first. If there is no owner, or the check says the project is no
// longer shown, everything is wiped through reset() and the caller returns.
bool KavroCutPlayback::ownershipGuard()
{
    if (!m_owner || !ownershipCurrent()) {
        reset();
        return false;
    }
    return true;
}

void KavroCutPlayback::load(bool playing, double fromSourceTime)
{
    if (!ownershipGuard())
        return;
    // Fresh identities make every earlier preparation result, item report and seek completion fail
    // its identity check.
    m_generation = QUuid::createUuid();
    m_seekGeneration = QUuid::createUuid();
    if (m_work)
        m_work->cancel();
    m_work.reset();
    detachItem();
    m_seekInFlight = false;

    // Copies are taken because the request and the coroutine outlive this call and must not see
    // later changes to the members.
    const QUuid generation = m_generation;
    const Owner owner = *m_owner;
    Request request{owner, m_clips, m_mode};

    m_pendingSourceTime = (std::isfinite(fromSourceTime) && fromSourceTime >= 0) ? fromSourceTime : 0;
    m_wantsPlayback = playing;

    // Clears the published results of the previous preparation before the new one starts.
    publish(m_isPlaying, false);
    publishState(State::preparing);
    publish(m_error, std::nullopt);
    m_timeline.reset();
    publish(m_playbackDuration, 0.0);

    // Polished mode with no kept clip has nothing to prepare. The state becomes empty, no worker
    // runs, and m_work stays empty.
    if (m_mode == Mode::polished
        && std::none_of(m_clips.cbegin(), m_clips.cend(), [](const ReviewClip& clip) { return clip.keep; })) {
        publishState(State::empty);
        m_wantsPlayback = false;
        publish(m_currentClipID, std::nullopt);
        return;
    }

    // m_work keeps the token so that a later load, a reset or the destructor can cancel this run.
    CancellationToken token;
    m_work = token;
    // The returned task is not awaited. The coroutine continues on its own and reports back
    // through finishPreparation or failPreparation.
    runPreparation(generation, owner, std::move(request), token);
}

QCoro::Task<> KavroCutPlayback::runPreparation(QUuid generation, Owner owner, Request request, CancellationToken token)
{
    // The QPointer lets the continuation detect that this object was destroyed while the worker
    // ran.
    QPointer<KavroCutPlayback> self(this);
    std::optional<KavroCutPreparedPlayback> prepared;
    QString failure;
    bool cancelled = false;
    // The task is named, not built inside the co_await: g++ 12 may destroy a
    // temporary of the awaited expression twice when the task throws.
    const auto job = [prepare = m_prepare, request, token]() {
        token.throwIfCancelled();
        return prepare(request, token);
    };
    QCoro::Task<KavroCutPreparedPlayback> preparing = runOnWorker(job);
    // An Error gives its own message, a std::exception gives what(), and anything else gives the
    // generic text. A cancellation is silent.
    try {
        prepared = co_await preparing;
    } catch (const CancellationError&) {
        cancelled = true;
    } catch (const Error& error) {
        failure = error.message();
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    } catch (...) {
        failure = itemFailedText;
    }
    // Nothing is touched, not even the state, because whoever cancelled has already moved the
    // object on.
    if (!self || cancelled)
        co_return;
    if (prepared) {
        // A result that arrives after its work was cancelled is not shown.
        if (token.isCancelled())
            co_return;
        self->finishPreparation(generation, owner, request, *prepared);
    } else {
        self->failPreparation(generation, owner, failure);
    }
}

// A failure from a superseded generation or a different owner is dropped, so it cannot overwrite a
// newer preparation.
void KavroCutPlayback::failPreparation(QUuid generation, const Owner& owner, const QString& message)
{
    if (m_generation != generation || m_owner != owner || !ownershipCurrent())
        return;
    fail(message);
}

void KavroCutPlayback::finishPreparation(QUuid generation, const Owner& owner, const Request& request,
                                         const KavroCutPreparedPlayback& prepared)
{
    // Late, or for a project no longer shown: dropped without touching anything.
    if (m_generation != generation || m_owner != owner || !ownershipCurrent())
        return;
    // The work is finished, so there is nothing left for a later load to cancel.
    m_work.reset();
    // Polished playback needs at least one segment. The original plays without a timeline.
    if (request.mode == Mode::polished && (!prepared.timeline || prepared.timeline->segments().isEmpty())) {
        fail(noSectionsPreparedText);
        return;
    }
    m_timeline = prepared.timeline;
    publish(m_sourceDuration, prepared.sourceDuration);
    // For a polished cut the length is the last segment's cut end. For example, segments for
    // source [2,5) and [8,10) end at cut 5, while the original uses its full source duration.
    if (m_timeline)
        publish(m_playbackDuration, m_timeline->segments().isEmpty() ? 0.0 : m_timeline->segments().last().cutEnd);
    else
        publish(m_playbackDuration, prepared.sourceDuration);
    attachItem(prepared.source, generation);
}

void KavroCutPlayback::attachItem(const PlayableSource& source, QUuid generation)
{
    // The returned item identity and the generation together tag every later player report.
    m_item = m_player->setSource(source);
    m_itemGeneration = generation;
    m_tick.start();
    // A player that knew the file at once has reported before we listened.
    if (m_player->itemStatus() != PreviewPlayer::ItemStatus::unknown)
        QMetaObject::invokeMethod(this, [this, item = m_item]() { itemStatusChanged(item); }, Qt::QueuedConnection);
}

void KavroCutPlayback::detachItem()
{
    // Zeroing m_item and m_itemGeneration makes later reports and ticks about the old item fail
    // their checks.
    m_player->pause();
    m_tick.stop();
    m_item = 0;
    m_itemGeneration = QUuid();
    m_player->cancelPendingSeeks();
    m_player->setSource(std::nullopt);
}

// Drops the item and the intent to play, then publishes the failed state with the message.
void KavroCutPlayback::fail(const QString& message)
{
    detachItem();
    m_seekInFlight = false;
    m_wantsPlayback = false;
    publish(m_isPlaying, false);
    publishState(State::failed);
    publish(m_error, message);
}

void KavroCutPlayback::itemStatusChanged(uint64_t item)
{
    // Acts only for the item attached in the current generation that is still loaded in the
    // player. A report about a replaced item is ignored.
    if (item == 0 || item != m_item || m_itemGeneration != m_generation || m_player->item() != item)
        return;
    if (!ownershipCurrent()) {
        reset();
        return;
    }
    switch (m_player->itemStatus()) {
    case PreviewPlayer::ItemStatus::failed: {
        const QString message = m_player->itemError();
        fail(message.isEmpty() ? itemFailedText : message);
        break;
    }
    case PreviewPlayer::ItemStatus::readyToPlay:
        // Ready is published before seeking because seek() does nothing outside the ready state.
        publishState(State::ready);
        seek(m_pendingSourceTime, m_wantsPlayback);
        break;
    case PreviewPlayer::ItemStatus::unknown:
        break;
    }
}

void KavroCutPlayback::seek(double toSourceTime, bool play)
{
    // Needs a ready item. Before that, the position is kept in m_pendingSourceTime and applied
    // when the item becomes ready.
    if (m_state != State::ready || !ownershipCurrent() || m_player->item() == 0)
        return;
    double target = 0;
    if (m_mode == Mode::polished) {
        if (!m_timeline)
            return;
        // Cut-away time snaps onto kept material. If the timeline maps nothing, the seek is
        // skipped.
        const std::optional<KavroCutTimeline::Position> position = m_timeline->cutPosition(toSourceTime);
        if (!position)
            return;
        const double asked = clampToSource(toSourceTime, m_sourceDuration);
        // The snap is shown only when it moved more than a tick. Asking for 1.99999999 just before
        // a section at 2 snaps, but the flag stays false.
        publish(m_snappedFromExcluded,
                position->snappedFromExcluded && std::abs(position->sourceTime - asked) > kOneTick);
        publish(m_sourceTime, position->sourceTime);
        publish(m_currentClipID, position->clipID);
        target = position->cutTime;
    } else {
        // In the original, source time and player time are the same, so the clamped time is the
        // target.
        const double asked = clampToSource(toSourceTime, m_sourceDuration);
        publish(m_sourceTime, asked);
        publish(m_currentClipID, clipID(asked));
        publish(m_snappedFromExcluded, false);
        target = asked;
    }
    publish(m_playbackTime, target);
    m_pendingSourceTime = m_sourceTime;
    m_wantsPlayback = play;
    // While a seek is in flight the tick and end-of-item reports hold off. The new seek generation
    // makes an earlier seek's completion stale.
    m_seekInFlight = true;
    m_seekGeneration = QUuid::createUuid();
    const QUuid generation = m_generation;
    const QUuid seekGeneration = m_seekGeneration;
    const uint64_t item = m_player->item();

    m_player->cancelPendingSeeks();
    QPointer<KavroCutPlayback> self(this);
    // The completion is posted to this object's thread through the event loop. It carries the
    // identities taken here, so seekCompleted can tell it apart from a later seek.
    m_player->seek(playbackTicks(target), [self, item, generation, seekGeneration, target](bool finished) {
        if (!self)
            return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, item, generation, seekGeneration, finished, target]() {
                if (self)
                    self->seekCompleted(item, generation, seekGeneration, finished, target);
            },
            Qt::QueuedConnection);
    });
}

void KavroCutPlayback::seekCompleted(uint64_t item, QUuid generation, QUuid seekGeneration, bool finished,
                                     double target)
{
    // Drops a completion from an earlier seek, an earlier generation or a replaced item.
    if (m_generation != generation || m_seekGeneration != seekGeneration || item == 0 || m_player->item() != item)
        return;
    if (!ownershipCurrent()) {
        reset();
        return;
    }
    m_seekInFlight = false;
    // A seek that did not finish also drops the intent to play.
    if (!finished) {
        m_wantsPlayback = false;
        m_player->pause();
        publish(m_isPlaying, false);
    } else if (m_wantsPlayback && target < m_playbackDuration) {
        m_player->play();
    } else {
        m_player->pause();
        publish(m_isPlaying, false);
    }
}

void KavroCutPlayback::periodicTick()
{
    // Skipped during a seek so that the player's old time does not overwrite the position seek()
    // published.
    if (m_item == 0 || m_player->item() != m_item || m_itemGeneration != m_generation || m_state != State::ready
        || m_seekInFlight)
        return;
    if (!ownershipCurrent()) {
        reset();
        return;
    }
    applyPlayerTime(m_player->currentTime());
}

void KavroCutPlayback::applyPlayerTime(double playerTime)
{
    if (!std::isfinite(playerTime))
        return;
    // Clamps to [0, playback duration].
    const double q = std::min(std::max(playerTime, 0.0), m_playbackDuration);
    // The snap notice clears once playback has moved more than a tick away from the published
    // time.
    if (m_snappedFromExcluded && std::abs(q - m_playbackTime) > kOneTick)
        publish(m_snappedFromExcluded, false);
    publish(m_playbackTime, q);
    std::optional<KavroCutTimeline::Position> position;
    // Maps cut time back to source time. With segments [2,5)→[0,3) and [8,10)→[3,5), a player time
    // of 4 gives source 9 and the second segment's clip.
    if (m_mode == Mode::polished && m_timeline)
        position = m_timeline->sourcePosition(q);
    if (position) {
        publish(m_sourceTime, position->sourceTime);
        publish(m_currentClipID, position->clipID);
    } else {
        publish(m_sourceTime, q);
        publish(m_currentClipID, clipID(q));
    }
    m_pendingSourceTime = m_sourceTime;
}

void KavroCutPlayback::itemDidPlayToEnd(uint64_t item)
{
    // Ignored during a seek, since the end report may come from the position being left.
    if (item == 0 || item != m_item || m_itemGeneration != m_generation || m_seekInFlight)
        return;
    if (!ownershipCurrent()) {
        reset();
        return;
    }
    m_wantsPlayback = false;
    m_player->pause();
    publish(m_isPlaying, false);
    // Pins every published position to the end of the item.
    applyPlayerTime(m_playbackDuration);
}

void KavroCutPlayback::timeControlStatusChanged()
{
    // Resets only when an owner exists whose project is no longer current.
    if (m_owner && !ownershipCurrent()) {
        reset();
        return;
    }
    const PreviewPlayer::TimeControlStatus status = m_player->timeControlStatus();
    // Any status other than paused, such as waiting, counts as playing, but only in the ready
    // state.
    publish(m_isPlaying, m_state == State::ready && status != PreviewPlayer::TimeControlStatus::paused);
    if (m_state == State::ready && status == PreviewPlayer::TimeControlStatus::playing)
        publish(m_snappedFromExcluded, false);
    // Outside a seek, the intent follows the player, so a pause by the player itself clears the
    // intent.
    if (m_state == State::ready && !m_seekInFlight)
        m_wantsPlayback = m_isPlaying;
}

// While ready and not seeking, this reads the player live. Otherwise it returns the remembered
// position. A polished time that maps to nothing falls back to the published source time.
double KavroCutPlayback::currentSourcePosition() const
{
    if (m_state == State::ready && !m_seekInFlight && m_player->item() != 0) {
        const double t = m_player->currentTime();
        if (m_mode == Mode::polished) {
            if (m_timeline) {
                if (const auto position = m_timeline->sourcePosition(t))
                    return position->sourceTime;
            }
            return m_sourceTime;
        }
        return std::isfinite(t) ? t : m_sourceTime;
    }
    return m_pendingSourceTime;
}

void KavroCutPlayback::updateClips(QList<ReviewClip> clips)
{
    if (!ownershipGuard())
        return;
    // Position and play intent are read before the clips change, so the reload resumes where
    // playback was.
    const double position = currentSourcePosition();
    const bool playing = m_wantsPlayback || m_player->rate() > 0;
    m_clips = std::move(clips);
    // The timeline depends on which clips are kept, so only polished mode reloads. In the
    // original, source time is player time and just the current clip is recomputed.
    if (m_mode == Mode::polished)
        load(playing, position);
    else
        applyPlayerTime(position);
}

void KavroCutPlayback::setMode(Mode mode)
{
    if (!ownershipGuard())
        return;
    // Choosing the mode already in use keeps the current item and does not reload.
    if (mode == m_mode)
        return;
    const double position = currentSourcePosition();
    const bool playing = m_wantsPlayback || m_player->rate() > 0;
    publish(m_mode, mode);
    load(playing, position);
}

void KavroCutPlayback::togglePlayback()
{
    if (!ownershipGuard())
        return;
    // Either the intent or a running player counts as playing.
    if (m_wantsPlayback || m_player->rate() > 0) {
        pause();
        return;
    }
    if (m_state != State::ready || m_player->item() == 0)
        return;
    publish(m_snappedFromExcluded, false);
    // At or within a millisecond of the end, playback restarts from the first segment's source
    // start, or from 0 in the original. With a duration of 5, a time of 4.9995 restarts.
    if (m_playbackTime >= m_playbackDuration - kEndSlack) {
        double start = 0;
        if (m_timeline && !m_timeline->segments().isEmpty())
            start = m_timeline->segments().first().sourceStart;
        seek(start, true);
    } else {
        m_wantsPlayback = true;
        m_player->play();
    }
}

// Has no ownership guard, so it always stops the player.
void KavroCutPlayback::pause()
{
    m_wantsPlayback = false;
    m_player->pause();
    publish(m_isPlaying, false);
}

void KavroCutPlayback::jump(double toSourceTime)
{
    if (!ownershipGuard())
        return;
    if (!std::isfinite(toSourceTime))
        return;
    pause();
    // A new identity is published on every jump, even one to the same time.
    publish(m_jumpIdentity, QUuid::createUuid());
    m_pendingSourceTime = std::max(toSourceTime, 0.0);
    if (m_state == State::ready) {
        seek(toSourceTime, false);
    } else {
        publish(m_sourceTime, std::min(m_pendingSourceTime, m_sourceDuration));
        publish(m_currentClipID, clipID(m_sourceTime));
    }
}

void KavroCutPlayback::reset()
{
    // New identities invalidate every outstanding result.
    m_generation = QUuid::createUuid();
    m_seekGeneration = QUuid::createUuid();
    if (m_work)
        m_work->cancel();
    m_work.reset();
    detachItem();
    m_wantsPlayback = false;
    publish(m_isPlaying, false);
    m_owner.reset();
    // Until setOwnershipIsCurrent is called again, every guarded call resets again. The mode is
    // left as it was.
    m_ownershipIsCurrent = [] { return false; };
    m_clips.clear();
    m_timeline.reset();
    m_seekInFlight = false;
    publishState(State::idle);
    publish(m_error, std::nullopt);
    publish(m_sourceTime, 0.0);
    m_pendingSourceTime = 0;
    publish(m_playbackTime, 0.0);
    publish(m_playbackDuration, 0.0);
    publish(m_sourceDuration, 0.0);
    publish(m_currentClipID, std::nullopt);
    publish(m_snappedFromExcluded, false);
    publish(m_jumpIdentity, QUuid::createUuid());
}

// Returns the first clip in list order whose half-open range holds the time, kept or not. Clips
// with non-finite bounds are skipped. With a clip [2,5), 5 is outside.
std::optional<qint64> KavroCutPlayback::clipID(double containing) const
{
    for (const ReviewClip& clip : m_clips) {
        if (std::isfinite(clip.start) && std::isfinite(clip.end) && clip.start <= containing && containing < clip.end)
            return clip.id;
    }
    return std::nullopt;
}

} // namespace kavro
