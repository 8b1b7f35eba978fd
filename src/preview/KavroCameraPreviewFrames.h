#pragma once

#include "preview/KavroH264PreviewConversions.h"
#include "preview/KavroPreviewRateMeter.h"

#include <QtCore/QHash>
#include <QtCore/QUuid>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kavro {

// A decoded preview picture as it travels from the decoder to the views: one
// shared, immutable object, so handing it on never copies the picture and a
// view can tell a sample it has already shown by its identity.
using KavroPreviewSample = std::shared_ptr<const KavroDecodedPreviewSample>;

class KavroPreviewFrameSubscription;

// The hand-over point between the producer of decoded preview pictures and
// the views showing them: keeps only the latest sample of the current
// generation, hands every new one at once to every subscriber, refuses
// samples of an older generation, and returns picture size and frame rate
// at most once a second. Thread-safe; one lock guards everything.
class KavroCameraPreviewFrames : public std::enable_shared_from_this<KavroCameraPreviewFrames> {
public:
    struct Delivery {
        KavroPreviewSample sample; // none: nothing to show
        QUuid generation;
    };
    struct Metadata {
        QUuid generation;
        int width = 0;
        int height = 0;
        std::optional<double> fps;
        double lastFrameAt = 0; // uptime seconds of the publishing
        friend bool operator==(const Metadata&, const Metadata&) = default;
    };
    // Called with the store's lock held, on the thread that publishes, resets
    // or subscribes: keep it short and never call back into the store.
    using Handler = std::function<void(const Delivery&)>;

    static std::shared_ptr<KavroCameraPreviewFrames> create();
    KavroCameraPreviewFrames(const KavroCameraPreviewFrames&) = delete;
    KavroCameraPreviewFrames& operator=(const KavroCameraPreviewFrames&) = delete;

    // `now` is the publisher's uptime reading, taken just before. Nothing,
    // and no change at all, for another generation or a sample without a
    // picture.
    std::optional<Metadata> publish(KavroPreviewSample sample, const QUuid& generation, double now);
    // Starts a new generation with no sample; every subscriber is told.
    void reset(const QUuid& generation);
    // Registers `handler` and calls it at once with the current state. The
    // observer stays until the subscription is cancelled or released.
    std::shared_ptr<KavroPreviewFrameSubscription> subscribe(Handler handler);

    QUuid generation() const;
    KavroPreviewSample sample() const;

private:
    KavroCameraPreviewFrames();
    void removeObserver(const QUuid& id);

    mutable std::mutex m_lock;
    QUuid m_generation;
    KavroPreviewSample m_sample;
    QHash<QUuid, Handler> m_observers;
    KavroPreviewRateMeter m_meter;
    std::optional<double> m_lastMetadataAt;
};

// Keeps one observer of a frame store registered; cancelling it, or
// releasing it, removes the observer exactly once.
class KavroPreviewFrameSubscription {
public:
    explicit KavroPreviewFrameSubscription(std::function<void()> cancellation)
        : m_cancellation(std::move(cancellation))
    {
    }
    ~KavroPreviewFrameSubscription() { cancel(); }
    KavroPreviewFrameSubscription(const KavroPreviewFrameSubscription&) = delete;
    KavroPreviewFrameSubscription& operator=(const KavroPreviewFrameSubscription&) = delete;

    void cancel();

private:
    std::mutex m_lock;
    std::function<void()> m_cancellation;
};

} // namespace kavro
