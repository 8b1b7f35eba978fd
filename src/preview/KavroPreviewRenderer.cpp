/*
 * Presents preview samples at their times. The timebase maps host uptime to presentation time
 * through a rate and an anchor. The timed renderer keeps a deque of samples and puts a delayed
 * task on the serial queue for the head's host time. That task converts the newest due sample to
 * RGB, hands it to the sink, reschedules, and offers the ready block so the producer refills the
 * deque. Each successful timebase change reschedules through the callback set up in create.
 */
#include "preview/KavroPreviewRenderer.h"

#include <cmath>
#include <new>

namespace kavro {

KavroPreviewTimebase::KavroPreviewTimebase(std::shared_ptr<const Clock> hostClock)
    : m_hostClock(hostClock ? std::move(hostClock) : std::make_shared<SystemClock>())
{
}

double KavroPreviewTimebase::timeAt(double host) const
{
    // A linear map: with anchor time 10, anchor host 100 and rate 2, host 101.5 gives 10 + 2 × 1.5
    // = 13.
    return m_anchorTime + m_rate * (host - m_anchorHost);
}

std::optional<double> KavroPreviewTimebase::hostTimeAt(double time) const
{
    // Written as !(rate > 0) so a zero rate never reaches the division below.
    if (!(m_rate > 0))
        return std::nullopt;
    return m_anchorHost + (time - m_anchorTime) / m_rate;
}

void KavroPreviewTimebase::setRate(double rate)
{
    const double now = hostNow();
    // Anchoring at the current timebase time keeps time continuous across the rate change.
    setRateAndAnchorTime(rate, timeAt(now), now);
}

bool KavroPreviewTimebase::setRateAndAnchorTime(double rate, double time, double hostTime)
{
    if (!std::isfinite(rate) || rate < 0 || !std::isfinite(time) || !std::isfinite(hostTime))
        return false;
    m_rate = rate;
    m_anchorTime = time;
    m_anchorHost = hostTime;
    if (m_onChange)
        m_onChange();
    return true;
}

std::shared_ptr<KavroPreviewTimedRenderer> KavroPreviewTimedRenderer::create(PreviewSerialQueue* queue,
    std::shared_ptr<KavroPreviewTimebase> timebase, ImageSink sink)
{
    std::shared_ptr<KavroPreviewTimedRenderer> renderer(
        new KavroPreviewTimedRenderer(queue, std::move(timebase), std::move(sink)));
    // Weak capture: the renderer holds the timebase, so a strong capture in its callback would
    // form a cycle that keeps both alive.
    renderer->m_timebase->setOnChange([weak = std::weak_ptr<KavroPreviewTimedRenderer>(renderer)] {
        if (auto self = weak.lock())
            self->schedule();
    });
    return renderer;
}

KavroPreviewTimedRenderer::KavroPreviewTimedRenderer(PreviewSerialQueue* queue,
    std::shared_ptr<KavroPreviewTimebase> timebase, ImageSink sink)
    : m_queue(queue), m_timebase(std::move(timebase)), m_sink(std::move(sink))
{
}

void KavroPreviewTimedRenderer::flush()
{
    m_queued.clear();
    m_failed = false;
    // Bumping the epoch voids any presentation already scheduled for the dropped head.
    ++m_epoch;
}

void KavroPreviewTimedRenderer::flushRemovingDisplayedImage()
{
    flush();
    if (m_sink)
        m_sink(nullptr);
}

void KavroPreviewTimedRenderer::enqueue(const KavroPreviewSample& sample)
{
    if (!sample)
        return;
    m_queued.push_back(sample);
    // Only a new head needs a timer; later samples are reached when present reschedules.
    if (m_queued.size() == 1)
        schedule();
}

std::optional<double> KavroPreviewTimedRenderer::hostTimeOf(const KavroPreviewSample& sample) const
{
    if (sample->ptsTimescale <= 0)
        return m_timebase->hostNow(); // no time of its own: at once
    return m_timebase->hostTimeAt(double(sample->ptsValue) / double(sample->ptsTimescale));
}

void KavroPreviewTimedRenderer::schedule()
{
    // Bumped before the empty check, so any earlier scheduled presentation is voided even when
    // nothing is queued.
    const quint64 epoch = ++m_epoch;
    if (m_queued.empty())
        return;
    const auto at = hostTimeOf(m_queued.front());
    if (!at)
        return; // the timebase stands still; its next change reschedules
    // A head that is already late gives a non-positive delay, which asyncAfter runs at once
    // through async.
    m_queue->asyncAfter(*at - m_timebase->hostNow(), [weak = weak_from_this(), epoch] {
        if (auto self = weak.lock())
            self->present(epoch);
    });
}

void KavroPreviewTimedRenderer::present(quint64 epoch)
{
    if (epoch != m_epoch || m_queued.empty())
        return;
    // Everything due by now; only the newest of them is worth converting.
    // A millisecond of slack absorbs a timer that wakes a hair early.
    const double now = m_timebase->hostNow() + 0.001;
    KavroPreviewSample due;
    // Pops every sample due by now and keeps only the last; with heads due 30 ms ago, 10 ms ago
    // and in 20 ms, the 10 ms one is shown and the third stays queued.
    while (!m_queued.empty()) {
        const auto at = hostTimeOf(m_queued.front());
        if (!at || *at > now)
            break;
        due = std::move(m_queued.front());
        m_queued.pop_front();
    }
    if (due) {
        // Nothing may escape onto the queue: a picture that cannot be had
        // (not even its memory) is a blank one.
        std::shared_ptr<RGB32Picture> picture;
        try {
            picture = std::make_shared<RGB32Picture>();
            if (!m_scaler.convertToRGB32(due->image, *picture))
                picture.reset();
        } catch (const std::bad_alloc&) {
            picture.reset();
        }
        // m_failed stays set until flush; the sink still receives the null picture, so the view
        // blanks.
        if (!picture)
            m_failed = true;
        if (m_sink)
            m_sink(std::move(picture));
    }
    // Reschedules for the new head, then lets the producer refill the room just made.
    schedule();
    offerReady();
}

void KavroPreviewTimedRenderer::requestMediaDataWhenReady(std::function<void()> block)
{
    m_readyBlock = std::move(block);
    // Offered asynchronously so the block does not run inside this call.
    if (isReadyForMoreMediaData())
        m_queue->async([weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->offerReady();
        });
}

void KavroPreviewTimedRenderer::offerReady()
{
    // A copy: the block usually stops the requests, which clears the member.
    if (isReadyForMoreMediaData() && m_readyBlock) {
        auto block = m_readyBlock;
        block();
    }
}

} // namespace kavro
