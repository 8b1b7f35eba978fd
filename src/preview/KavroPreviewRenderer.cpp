#include "preview/KavroPreviewRenderer.h"

#include <cmath>

namespace kavro {

KavroPreviewTimebase::KavroPreviewTimebase(std::shared_ptr<const Clock> hostClock)
    : m_hostClock(hostClock ? std::move(hostClock) : std::make_shared<SystemClock>())
{
}

double KavroPreviewTimebase::timeAt(double host) const
{
    return m_anchorTime + m_rate * (host - m_anchorHost);
}

std::optional<double> KavroPreviewTimebase::hostTimeAt(double time) const
{
    if (!(m_rate > 0))
        return std::nullopt;
    return m_anchorHost + (time - m_anchorTime) / m_rate;
}

void KavroPreviewTimebase::setRate(double rate)
{
    const double now = hostNow();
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

std::shared_ptr<KavroPreviewSlotRenderer> KavroPreviewSlotRenderer::create(PreviewSerialQueue* queue,
    std::shared_ptr<KavroPreviewTimebase> timebase, ImageSink sink)
{
    std::shared_ptr<KavroPreviewSlotRenderer> renderer(
        new KavroPreviewSlotRenderer(queue, std::move(timebase), std::move(sink)));
    renderer->m_timebase->setOnChange([weak = std::weak_ptr<KavroPreviewSlotRenderer>(renderer)] {
        if (auto self = weak.lock())
            self->schedule();
    });
    return renderer;
}

KavroPreviewSlotRenderer::KavroPreviewSlotRenderer(PreviewSerialQueue* queue,
    std::shared_ptr<KavroPreviewTimebase> timebase, ImageSink sink)
    : m_queue(queue), m_timebase(std::move(timebase)), m_sink(std::move(sink))
{
}

void KavroPreviewSlotRenderer::flush()
{
    m_slot.reset();
    m_failed = false;
    ++m_epoch;
}

void KavroPreviewSlotRenderer::flushRemovingDisplayedImage()
{
    flush();
    if (m_sink)
        m_sink(nullptr);
}

void KavroPreviewSlotRenderer::enqueue(const KavroPreviewSample& sample)
{
    if (!sample)
        return;
    m_slot = sample;
    schedule();
}

void KavroPreviewSlotRenderer::schedule()
{
    const quint64 epoch = ++m_epoch;
    if (!m_slot || m_slot->ptsTimescale <= 0)
        return;
    const auto at = m_timebase->hostTimeAt(double(m_slot->ptsValue) / double(m_slot->ptsTimescale));
    if (!at)
        return; // the timebase stands still; its next change reschedules
    m_queue->asyncAfter(*at - m_timebase->hostNow(), [weak = weak_from_this(), epoch] {
        if (auto self = weak.lock())
            self->present(epoch);
    });
}

void KavroPreviewSlotRenderer::present(quint64 epoch)
{
    if (epoch != m_epoch || !m_slot)
        return;
    const KavroPreviewSample sample = std::exchange(m_slot, nullptr);
    auto picture = std::make_shared<RGB32Picture>();
    if (m_scaler.convertToRGB32(sample->image, *picture)) {
        if (m_sink)
            m_sink(std::move(picture));
    } else {
        m_failed = true;
        if (m_sink)
            m_sink(nullptr);
    }
    offerReady();
}

void KavroPreviewSlotRenderer::requestMediaDataWhenReady(std::function<void()> block)
{
    m_readyBlock = std::move(block);
    if (!m_slot)
        m_queue->async([weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->offerReady();
        });
}

void KavroPreviewSlotRenderer::offerReady()
{
    // A copy: the block usually stops the requests, which clears the member.
    if (!m_slot && m_readyBlock) {
        auto block = m_readyBlock;
        block();
    }
}

} // namespace kavro
