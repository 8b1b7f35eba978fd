#pragma once

#include "preview/KavroCameraPreviewFrames.h"
#include "preview/KavroPreviewPresentationClock.h"
#include "preview/KavroPreviewRenderer.h"

#include <memory>
#include <optional>

namespace kavro {

// What the render relay hands its deliveries to, on its presentation queue.
class KavroPreviewDisplaying {
public:
    virtual ~KavroPreviewDisplaying() = default;
    // Shows one sample; none blanks the display.
    virtual void display(const KavroPreviewSample& sample) = 0;
    // Forgets everything and blanks the display.
    virtual void clear() = 0;
};

// Applies the presentation clock to a renderer: enqueues each sample at its
// deadline, re-anchors the timebase when the clock rebases, drops late and
// badly timed samples, flushes on a change of format or a renderer failure,
// and absorbs renderer back-pressure with one pending slot (a newer sample
// replaces the waiting one). Used on the presentation queue only; no lock.
class KavroPreviewDisplayState final : public KavroPreviewDisplaying,
                                       public std::enable_shared_from_this<KavroPreviewDisplayState> {
public:
    static std::shared_ptr<KavroPreviewDisplayState> create(std::shared_ptr<KavroPreviewRenderer> renderer,
        std::shared_ptr<KavroPreviewTimebase> timebase);

    void display(const KavroPreviewSample& sample) override;
    void clear() override;
    // Offers the pending sample to the renderer; also what the renderer
    // calls when it is ready for more.
    void drainPending();

    const KavroPreviewPresentationClock& clock() const { return m_clock; }
    bool hasPending() const { return m_pending.has_value(); }

private:
    struct Format {
        int width = 0;
        int height = 0;
        friend bool operator==(const Format&, const Format&) = default;
    };
    struct Pending {
        KavroPreviewSample sample;
        double deadline = 0;
    };

    KavroPreviewDisplayState(std::shared_ptr<KavroPreviewRenderer> renderer,
        std::shared_ptr<KavroPreviewTimebase> timebase);
    static std::optional<Format> formatOf(const KavroPreviewSample& sample);
    void cancelPending();
    void enqueue(const KavroPreviewSample& sample);

    const std::shared_ptr<KavroPreviewRenderer> m_renderer;
    const std::shared_ptr<KavroPreviewTimebase> m_timebase;
    KavroPreviewSample m_lastSample;
    std::optional<Format> m_format;
    KavroPreviewPresentationClock m_clock;
    std::optional<Pending> m_pending;
    bool m_requestingMedia = false;
};

} // namespace kavro
