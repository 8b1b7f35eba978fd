/*
 * Carries frame-store deliveries to a display on the relay's own serial queue. submit keeps only
 * the newest pending delivery under m_lock and queues at most one drain at a time. drain takes
 * deliveries one by one, skips those whose store has since changed generation, and clears the
 * display whenever the generation differs from the one last shown. invalidate stops intake and
 * clears the display. The subscription class binds one store to one relay through a handler that
 * holds both weakly.
 */
#include "preview/KavroH264PreviewRenderRelay.h"

namespace kavro {

const QByteArray KavroH264PreviewRenderRelay::queueLabel = QByteArrayLiteral("Kavro.PreviewPresentation");

KavroH264PreviewRenderRelay::KavroH264PreviewRenderRelay()
    : m_queue(std::make_unique<PreviewSerialQueue>(queueLabel))
{
}

KavroH264PreviewRenderRelay::~KavroH264PreviewRenderRelay()
{
    // The display (and its renderer) go before the queue they use.
    m_state.reset();
}

std::shared_ptr<KavroH264PreviewRenderRelay> KavroH264PreviewRenderRelay::create(
    const std::function<std::shared_ptr<KavroPreviewDisplaying>(PreviewSerialQueue&)>& makeDisplay)
{
    std::shared_ptr<KavroH264PreviewRenderRelay> relay(new KavroH264PreviewRenderRelay());
    // The display is made once the queue exists, so the factory can hand that queue to its
    // renderer.
    relay->m_state = makeDisplay(*relay->m_queue);
    return relay;
}

std::shared_ptr<KavroH264PreviewRenderRelay> KavroH264PreviewRenderRelay::create(
    KavroPreviewTimedRenderer::ImageSink sink, std::shared_ptr<const Clock> hostClock)
{
    // The lambda runs synchronously inside the other create, so capturing sink and hostClock by
    // reference stays valid.
    return create([&](PreviewSerialQueue& queue) -> std::shared_ptr<KavroPreviewDisplaying> {
        auto timebase = std::make_shared<KavroPreviewTimebase>(std::move(hostClock));
        auto renderer = KavroPreviewTimedRenderer::create(&queue, timebase, std::move(sink));
        return KavroPreviewDisplayState::create(std::move(renderer), std::move(timebase));
    });
}

void KavroH264PreviewRenderRelay::submit(const KavroCameraPreviewFrames::Delivery& delivery,
    std::shared_ptr<KavroCameraPreviewFrames> store)
{
    bool schedule = false;
    {
        std::lock_guard lock(m_lock);
        if (m_invalidated)
            return;
        // Replaces a delivery not yet taken: only the newest is shown.
        m_latest = Latest { delivery, std::move(store) };
        // Only the call that flips m_scheduled from false to true queues a drain; later submits
        // just replace m_latest until drain empties it and resets the flag.
        schedule = !std::exchange(m_scheduled, true);
    }
    if (schedule)
        m_queue->async([weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->drain();
        });
}

void KavroH264PreviewRenderRelay::drain()
{
    for (;;) {
        Latest taken;
        {
            std::lock_guard lock(m_lock);
            if (m_invalidated)
                m_latest.reset();
            if (!m_latest) {
                m_scheduled = false;
                return;
            }
            taken = std::move(*m_latest);
            m_latest.reset();
        }
        // Read after the relay's lock is released: the store's lock comes
        // first wherever both are held.
        if (taken.store && taken.store->generation() != taken.delivery.generation)
            continue; // the store has moved on since
        // Example: the first delivery of generation A finds m_renderedGeneration empty, so clear
        // runs before display; later A samples only display; the first B sample clears again.
        if (m_renderedGeneration != taken.delivery.generation) {
            m_state->clear();
            m_renderedGeneration = taken.delivery.generation;
        }
        m_state->display(taken.delivery.sample);
    }
}

void KavroH264PreviewRenderRelay::invalidate()
{
    {
        std::lock_guard lock(m_lock);
        m_invalidated = true;
        m_latest.reset();
    }
    // Holds the relay strongly, so the clear still runs even if the last outside owner lets go
    // first.
    m_queue->async([self = shared_from_this()] { self->m_state->clear(); });
}

KavroCameraPreviewFrames::Handler KavroH264PreviewRenderRelay::handlerFor(
    std::weak_ptr<KavroH264PreviewRenderRelay> relay, std::weak_ptr<KavroCameraPreviewFrames> store)
{
    return [relay = std::move(relay), store = std::move(store)](const KavroCameraPreviewFrames::Delivery& delivery) {
        if (auto target = relay.lock())
            target->submit(delivery, store.lock());
    };
}

bool KavroH264PreviewSubscription::isFollowing(const std::shared_ptr<KavroCameraPreviewFrames>& store) const
{
    // Compared by ownership, so a new store at a dead one's address is another store.
    return m_hasSource && store && !m_source.owner_before(store) && !store.owner_before(m_source);
}

void KavroH264PreviewSubscription::follow(const std::shared_ptr<KavroCameraPreviewFrames>& store,
    const std::shared_ptr<KavroH264PreviewRenderRelay>& relay)
{
    if (isFollowing(store))
        return;
    // Cancelled before the null checks, so following a null store or relay leaves no subscription.
    cancel();
    if (!store || !relay)
        return;
    m_source = store;
    m_hasSource = true;
    m_subscription = store->subscribe(KavroH264PreviewRenderRelay::handlerFor(relay, store));
}

void KavroH264PreviewSubscription::cancel()
{
    if (m_subscription)
        m_subscription->cancel();
    m_subscription.reset();
    m_source.reset();
    m_hasSource = false;
}

} // namespace kavro
