/*
 * Records what is asked of a preview player and lets the test deliver the answers later. setSource
 * starts a new item and resets rate, time, status and error. seek only queues a Seek tagged with
 * the current item, and completeSeek resolves one queued seek.
 */
#include "testing/FakePreviewPlayer.h"

namespace kavro {

FakePreviewPlayer::FakePreviewPlayer(QObject* parent)
    : PreviewPlayer(parent)
{
}

uint64_t FakePreviewPlayer::setSource(std::optional<PlayableSource> source)
{
    m_sources.append(source);
    m_rate = 0;
    m_time = 0;
    m_duration = source ? playbackSeconds(source->cutDuration()) : 0;
    m_status = ItemStatus::unknown;
    m_error.clear();
    // Only a real source gets a new number: the first source gets 1, no source gets 0, and the
    // next source gets 2.
    m_item = source ? m_nextItem++ : 0;
    return m_item;
}

void FakePreviewPlayer::play()
{
    ++m_plays;
    m_rate = 1;
}

void FakePreviewPlayer::pause()
{
    ++m_pauses;
    m_rate = 0;
}

void FakePreviewPlayer::seek(int64_t ticks, SeekCompletion completion)
{
    m_seeks.append(Seek{m_item, ticks, std::move(completion), false});
}

void FakePreviewPlayer::cancelPendingSeeks()
{
    // Pending seeks are only counted here; they stay in seeks() and can still be completed.
    ++m_cancels;
}

void FakePreviewPlayer::setItemStatus(ItemStatus status, const QString& error)
{
    m_status = status;
    m_error = error;
    Q_EMIT itemStatusChanged(m_item);
}

void FakePreviewPlayer::setTimeControlStatus(TimeControlStatus status)
{
    m_timeControl = status;
    Q_EMIT timeControlStatusChanged();
}

void FakePreviewPlayer::reachEnd()
{
    Q_EMIT itemDidPlayToEnd(m_item);
}

void FakePreviewPlayer::completeSeek(qsizetype index, bool finished)
{
    if (index < 0 || index >= m_seeks.size() || m_seeks[index].completed)
        return;
    Seek& seek = m_seeks[index];
    seek.completed = true;
    // A seek asked for an earlier item still runs its completion but leaves the current time
    // alone.
    if (finished && seek.item == m_item)
        m_time = playbackSeconds(seek.ticks);
    if (seek.completion)
        seek.completion(finished);
}

} // namespace kavro
