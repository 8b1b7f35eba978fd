#pragma once

#include "preview/KavroCameraPreviewFrames.h"
#include "preview/KavroPreviewDisplayState.h"
#include "preview/KavroPreviewRenderer.h"
#include "preview/PreviewSerialQueue.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kavro {

// Puts a frame store's deliveries on a preview view: deliveries arrive on
// whatever thread publishes them, only the newest waits, and it is handed to
// the display state on the relay's own presentation queue. Deliveries of a
// generation the store has already left are dropped, and a change of
// generation blanks the picture before the new generation's first sample.
class KavroH264PreviewRenderRelay : public std::enable_shared_from_this<KavroH264PreviewRenderRelay> {
public:
    // The queue's label.
    static const QByteArray queueLabel; // "Kavro.PreviewPresentation"

    // The whole chain of a view: a timebase on the host clock (the system's
    // when none is given), the timed renderer handing converted pictures
    // to `sink` on the presentation queue, and the display state.
    static std::shared_ptr<KavroH264PreviewRenderRelay> create(KavroPreviewTimedRenderer::ImageSink sink,
        std::shared_ptr<const Clock> hostClock = {});
    // Over a display made on the relay's queue by `makeDisplay`.
    static std::shared_ptr<KavroH264PreviewRenderRelay> create(
        const std::function<std::shared_ptr<KavroPreviewDisplaying>(PreviewSerialQueue&)>& makeDisplay);
    ~KavroH264PreviewRenderRelay();
    KavroH264PreviewRenderRelay(const KavroH264PreviewRenderRelay&) = delete;
    KavroH264PreviewRenderRelay& operator=(const KavroH264PreviewRenderRelay&) = delete;

    // Keeps `delivery` as the newest and makes sure one drain is queued.
    // `store` is where it came from, when still there. Any thread.
    void submit(const KavroCameraPreviewFrames::Delivery& delivery, std::shared_ptr<KavroCameraPreviewFrames> store);
    // The view is gone: nothing more is accepted, and the picture is removed.
    void invalidate();

    // The store subscription's handler: hands every delivery to the relay
    // while both exist, holding neither.
    static KavroCameraPreviewFrames::Handler handlerFor(std::weak_ptr<KavroH264PreviewRenderRelay> relay,
        std::weak_ptr<KavroCameraPreviewFrames> store);

    // Blocks until the presentation queue is idle (tests).
    void waitUntilIdle() { m_queue->waitUntilIdle(); }

private:
    explicit KavroH264PreviewRenderRelay();
    void drain();

    // Destroyed last: what it still runs finds the relay gone.
    std::unique_ptr<PreviewSerialQueue> m_queue;

    std::mutex m_lock;
    struct Latest {
        KavroCameraPreviewFrames::Delivery delivery;
        std::shared_ptr<KavroCameraPreviewFrames> store;
    };
    std::optional<Latest> m_latest;
    bool m_scheduled = false;
    bool m_invalidated = false;

    // On the queue only.
    std::optional<QUuid> m_renderedGeneration;
    std::shared_ptr<KavroPreviewDisplaying> m_state;
};

// A view's single subscription to the store it shows. Following another
// store cancels the old subscription first; following the same store again
// changes nothing. Main thread.
class KavroH264PreviewSubscription {
public:
    KavroH264PreviewSubscription() = default;
    ~KavroH264PreviewSubscription() { cancel(); }
    KavroH264PreviewSubscription(const KavroH264PreviewSubscription&) = delete;
    KavroH264PreviewSubscription& operator=(const KavroH264PreviewSubscription&) = delete;

    void follow(const std::shared_ptr<KavroCameraPreviewFrames>& store,
        const std::shared_ptr<KavroH264PreviewRenderRelay>& relay);
    void cancel();
    bool isFollowing(const std::shared_ptr<KavroCameraPreviewFrames>& store) const;

private:
    std::weak_ptr<KavroCameraPreviewFrames> m_source;
    bool m_hasSource = false;
    std::shared_ptr<KavroPreviewFrameSubscription> m_subscription;
};

} // namespace kavro
