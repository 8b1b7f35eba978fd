/*
 * Keeps the latest decoded preview sample of the current generation under one mutex and passes
 * every change to the registered handlers. publish drops samples of another generation, stores the
 * new one, feeds the rate meter, calls each handler, then limits the returned metadata to once a
 * second. reset swaps the generation, clears all state and tells each handler there is nothing to
 * show. subscribe gives a new handler the current state at once and returns a subscription whose
 * cancellation reaches the store through a weak pointer, so cancelling after the store is gone
 * does nothing.
 */
#include "preview/KavroCameraPreviewFrames.h"

namespace kavro {

std::shared_ptr<KavroCameraPreviewFrames> KavroCameraPreviewFrames::create()
{
    // make_shared cannot reach the private constructor, so the shared_ptr is built from new;
    // weak_from_this in subscribe needs the store to be owned this way.
    return std::shared_ptr<KavroCameraPreviewFrames>(new KavroCameraPreviewFrames());
}

KavroCameraPreviewFrames::KavroCameraPreviewFrames() : m_generation(QUuid::createUuid()) {}

std::optional<KavroCameraPreviewFrames::Metadata> KavroCameraPreviewFrames::publish(KavroPreviewSample sample,
    const QUuid& generation, double now)
{
    std::lock_guard lock(m_lock);
    if (generation != m_generation || !sample || sample->image.isNull())
        return std::nullopt;
    m_sample = std::move(sample);
    const std::optional<double> fps = m_meter.record(now);
    const Delivery delivery { m_sample, m_generation };
    for (const auto& handler : std::as_const(m_observers))
        handler(delivery);
    // Handlers have already received the sample; only the metadata is limited. Example: publishes
    // at 10.0, 10.4 and 11.0 return metadata for 10.0 and 11.0 only.
    if (m_lastMetadataAt && now - *m_lastMetadataAt < 1.0)
        return std::nullopt;
    m_lastMetadataAt = now;
    return Metadata { m_generation, m_sample->image.width(), m_sample->image.height(), fps, now };
}

void KavroCameraPreviewFrames::reset(const QUuid& generation)
{
    std::lock_guard lock(m_lock);
    m_generation = generation;
    m_sample.reset();
    m_meter.reset();
    m_lastMetadataAt.reset();
    const Delivery delivery { nullptr, m_generation };
    for (const auto& handler : std::as_const(m_observers))
        handler(delivery);
}

std::shared_ptr<KavroPreviewFrameSubscription> KavroCameraPreviewFrames::subscribe(Handler handler)
{
    const QUuid id = QUuid::createUuid();
    {
        std::lock_guard lock(m_lock);
        auto inserted = m_observers.insert(id, std::move(handler));
        inserted.value()(Delivery { m_sample, m_generation });
    }
    return std::make_shared<KavroPreviewFrameSubscription>([weak = weak_from_this(), id] {
        if (auto store = weak.lock())
            store->removeObserver(id);
    });
}

void KavroCameraPreviewFrames::removeObserver(const QUuid& id)
{
    Handler removed;
    {
        std::lock_guard lock(m_lock);
        removed = m_observers.take(id);
    }
    // The handler (and what it holds) is released outside the lock.
}

QUuid KavroCameraPreviewFrames::generation() const
{
    std::lock_guard lock(m_lock);
    return m_generation;
}

KavroPreviewSample KavroCameraPreviewFrames::sample() const
{
    std::lock_guard lock(m_lock);
    return m_sample;
}

void KavroPreviewFrameSubscription::cancel()
{
    std::lock_guard lock(m_lock);
    if (auto cancellation = std::exchange(m_cancellation, nullptr))
        cancellation();
}

} // namespace kavro
