#pragma once

#include "base/Clock.h"
#include "media/PixelBufferScaler.h"
#include "preview/KavroCameraPreviewFrames.h"
#include "preview/PreviewSerialQueue.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace kavro {

// The clock a preview renderer presents by: timebase time runs at `rate`
// from an anchor on the host clock (monotonic uptime). It stands still
// (rate 0) until anchored. Used on the presentation queue only.
class KavroPreviewTimebase {
public:
    explicit KavroPreviewTimebase(std::shared_ptr<const Clock> hostClock);

    double hostNow() const { return m_hostClock->uptime(); }
    double rate() const { return m_rate; }
    // Timebase time at host time `host`.
    double timeAt(double host) const;
    // The host time at which timebase time `time` comes; nothing while stopped.
    std::optional<double> hostTimeAt(double time) const;

    // Changes the rate from now on, time continuing where it is.
    void setRate(double rate);
    // Timebase time `time` at host time `hostTime`, running at `rate` from
    // there. False, and nothing changed, for values that are not finite or a
    // negative rate.
    bool setRateAndAnchorTime(double rate, double time, double hostTime);

    // Told after every change (the renderer reschedules what it holds).
    void setOnChange(std::function<void()> handler) { m_onChange = std::move(handler); }

private:
    std::shared_ptr<const Clock> m_hostClock;
    double m_rate = 0;
    double m_anchorTime = 0;
    double m_anchorHost = 0;
    std::function<void()> m_onChange;
};

// What the display state drives: a renderer that shows each enqueued sample
// when its timebase reaches the sample's presentation time. All calls come
// from the presentation queue.
class KavroPreviewRenderer {
public:
    virtual ~KavroPreviewRenderer() = default;

    virtual bool requiresFlushToResumeDecoding() const = 0;
    virtual bool hasFailed() const = 0;
    // Drops what is enqueued; the picture on screen stays.
    virtual void flush() = 0;
    // Drops what is enqueued and blanks the picture.
    virtual void flushRemovingDisplayedImage() = 0;
    virtual bool isReadyForMoreMediaData() const = 0;
    virtual void enqueue(const KavroPreviewSample& sample) = 0;
    // Calls `block` on the presentation queue whenever the renderer is ready
    // for more, until stopped.
    virtual void requestMediaDataWhenReady(std::function<void()> block) = 0;
    virtual void stopRequestingMediaData() = 0;
};

// The renderer of a preview view. It holds a few enqueued samples (enough
// for the presentation latency at 30 frames a second) and shows each when
// its timebase reaches the sample's time: the picture is converted to RGB
// (libswscale) on the presentation queue and handed to the image sink, which
// passes it to the view. When several samples are due at once only the
// newest is converted. A picture that cannot be converted blanks the view
// and marks the renderer failed until flushed.
class KavroPreviewTimedRenderer final : public KavroPreviewRenderer,
                                        public std::enable_shared_from_this<KavroPreviewTimedRenderer> {
public:
    // Samples held before the renderer stops asking for more: the latency
    // of 2/15 s spans four frames at 30 a second.
    static constexpr int capacity = 8;

    // Called on the presentation queue; no picture means blank.
    using ImageSink = std::function<void(std::shared_ptr<const RGB32Picture>)>;

    // `queue` must outlive the renderer's use of it (its owner holds both).
    static std::shared_ptr<KavroPreviewTimedRenderer> create(PreviewSerialQueue* queue,
        std::shared_ptr<KavroPreviewTimebase> timebase, ImageSink sink);

    bool requiresFlushToResumeDecoding() const override { return false; }
    bool hasFailed() const override { return m_failed; }
    void flush() override;
    void flushRemovingDisplayedImage() override;
    bool isReadyForMoreMediaData() const override { return m_queued.size() < size_t(capacity); }
    void enqueue(const KavroPreviewSample& sample) override;
    void requestMediaDataWhenReady(std::function<void()> block) override;
    void stopRequestingMediaData() override { m_readyBlock = nullptr; }

private:
    KavroPreviewTimedRenderer(PreviewSerialQueue* queue, std::shared_ptr<KavroPreviewTimebase> timebase, ImageSink sink);
    std::optional<double> hostTimeOf(const KavroPreviewSample& sample) const;
    void schedule();
    void present(quint64 epoch);
    void offerReady();

    PreviewSerialQueue* const m_queue;
    const std::shared_ptr<KavroPreviewTimebase> m_timebase;
    const ImageSink m_sink;
    PixelBufferScaler m_scaler;
    std::deque<KavroPreviewSample> m_queued;
    // Bumped whenever the head or the timebase changes: a presentation
    // timed for an older epoch does nothing.
    quint64 m_epoch = 0;
    bool m_failed = false;
    std::function<void()> m_readyBlock;
};

} // namespace kavro
