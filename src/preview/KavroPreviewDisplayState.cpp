/*
 * Feeds decoded preview samples to a renderer at the deadlines chosen by a presentation clock.
 * display checks the format and the renderer's health, flushing and resetting the clock when
 * needed. It then asks the clock for a decision, re-anchors the timebase on a rebase, and either
 * enqueues the sample or parks it in the one pending slot. When the renderer is ready again,
 * drainPending releases the parked sample if it is not yet too late.
 */
#include "preview/KavroPreviewDisplayState.h"

namespace kavro {

std::shared_ptr<KavroPreviewDisplayState> KavroPreviewDisplayState::create(
    std::shared_ptr<KavroPreviewRenderer> renderer, std::shared_ptr<KavroPreviewTimebase> timebase)
{
    // Construction goes only through create, so weak_from_this in display always refers to a
    // shared owner.
    return std::shared_ptr<KavroPreviewDisplayState>(
        new KavroPreviewDisplayState(std::move(renderer), std::move(timebase)));
}

KavroPreviewDisplayState::KavroPreviewDisplayState(std::shared_ptr<KavroPreviewRenderer> renderer,
    std::shared_ptr<KavroPreviewTimebase> timebase)
    : m_renderer(std::move(renderer)), m_timebase(std::move(timebase))
{
}

std::optional<KavroPreviewDisplayState::Format> KavroPreviewDisplayState::formatOf(const KavroPreviewSample& sample)
{
    // Every decoded picture is NV12, so the size is what can change.
    if (!sample || sample->image.isNull())
        return std::nullopt;
    return Format { sample->image.width(), sample->image.height() };
}

void KavroPreviewDisplayState::display(const KavroPreviewSample& sample)
{
    if (!sample) {
        if (m_lastSample)
            clear();
        return;
    }
    // Compared as pointers: only the same sample object counts as a repeat.
    if (sample == m_lastSample)
        return; // a sample is shown once
    m_lastSample = sample;

    const std::optional<Format> format = formatOf(sample);
    // The first sample after a clear never counts as a change, because m_format is empty then.
    const bool formatChanged = m_format && format != m_format;
    if (m_renderer->requiresFlushToResumeDecoding() || formatChanged || m_renderer->hasFailed()) {
        cancelPending();
        m_renderer->flush();
        // Resetting the clock makes the next schedule call rebase with the initial reason.
        m_clock = KavroPreviewPresentationClock();
    }
    m_format = format;

    if (sample->ptsTimescale <= 0)
        return; // no usable presentation time: not shown
    // Example: a ptsValue of 3003 over a ptsTimescale of 30000 gives 0.1001 s.
    const double presentation = double(sample->ptsValue) / double(sample->ptsTimescale);
    const double now = m_timebase->hostNow();
    const auto decision = m_clock.schedule(presentation, now);
    using Kind = KavroPreviewPresentationClock::Decision::Kind;
    if (decision.kind == Kind::late || decision.kind == Kind::ignored)
        return;
    // The timebase is anchored so that this sample shows at now plus latency, the same deadline
    // the clock's rebase returned; if anchoring fails, the sample is dropped.
    if (decision.kind == Kind::rebase) {
        cancelPending();
        m_renderer->flush();
        // Shown one latency from now; later samples keep their spacing.
        if (!m_timebase->setRateAndAnchorTime(1.0, presentation - KavroPreviewPresentationClock::latency, now))
            return;
    }
    drainPending();
    if (m_renderer->isReadyForMoreMediaData()) {
        enqueue(sample);
        return;
    }
    // A newer sample overwrites the waiting one. The readiness callback is registered only once
    // until it is stopped.
    m_pending = Pending { sample, decision.value };
    if (!m_requestingMedia) {
        m_requestingMedia = true;
        m_renderer->requestMediaDataWhenReady([weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->drainPending();
        });
    }
}

void KavroPreviewDisplayState::drainPending()
{
    if (!m_pending || !m_renderer->isReadyForMoreMediaData())
        return;
    const Pending pending = std::move(*m_pending);
    m_pending.reset();
    if (m_requestingMedia) {
        m_renderer->stopRequestingMediaData();
        m_requestingMedia = false;
    }
    // A waiting sample whose deadline is already more than 1/120 s in the past is dropped rather
    // than shown.
    if (pending.deadline >= m_timebase->hostNow() - KavroPreviewPresentationClock::lateTolerance)
        enqueue(pending.sample);
}

void KavroPreviewDisplayState::cancelPending()
{
    if (m_requestingMedia) {
        m_renderer->stopRequestingMediaData();
        m_requestingMedia = false;
    }
    m_pending.reset();
}

void KavroPreviewDisplayState::enqueue(const KavroPreviewSample& sample)
{
    m_renderer->enqueue(sample);
}

void KavroPreviewDisplayState::clear()
{
    m_lastSample.reset();
    m_format.reset();
    cancelPending();
    m_clock = KavroPreviewPresentationClock();
    // A rate of 0 stops the timebase until the next rebase anchors it again at rate 1.
    m_timebase->setRate(0);
    m_renderer->flushRemovingDisplayedImage();
}

} // namespace kavro
