/*
 * Turns camera pixel buffers into bounded H.264 preview frames on a private serial queue, one
 * admitted frame at a time. Callers' threads take m_lock to give each submit a ticket (stream ID
 * plus sequence) and pass it through the admission object. Each queued step re-checks that ticket,
 * so work that was disabled, closed or superseded ends silently. Encoding picks an even target
 * size and reopens the session and pixel pool when that size changes. It scales if needed and
 * defers delivery to a later queued task, which builds the frame, records timing, announces
 * preview info and hands the frame to the encoded callback. Transport completion frees admission
 * and feeds hold statistics, which are published at most once per second.
 */
#include "preview/KavroH264PreviewEncoder.h"

#include "media/PixelBufferScaler.h"
#include "preview/KavroH264PreviewConversions.h"

#include "preview/KavroH264PreviewAdmission.h"
#include "preview/KavroPreviewPolicy.h"
#include "preview/PreviewSerialQueue.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>

namespace kavro {

namespace {

// Appended by fail to every failure sentence; the leading space is needed because it is
// concatenated directly after the sentence.
const QString unaffected = QStringLiteral(" The original recording is unaffected.");

} // namespace

// Everything the encoder is, shared between its owner's handle and the work
// queued for it. The owner's handle closes it; the last queued task to end
// destroys it, on the queue, if the owner let go from inside a callback.
class KavroH264PreviewEncoder::Core : public std::enable_shared_from_this<Core> {
public:
    using Ticket = KavroH264PreviewAdmission::Ticket;

    Core(bool requireHardware, Options options);
    ~Core();

    void close();
    void setEncodedCallback(std::function<void(const VrelV2H264PreviewFrame&)> callback);
    void setEnabled(bool enabled);
    void submit(const PixelBuffer& pixelBuffer, PresentationTime presentationTime);
    void completeTransport(const QUuid& streamID, quint64 sequence, bool delivered);
    void requestKeyframe();
    void waitUntilIdle() { m_queue.waitUntilIdle(); }

    std::function<void(const KavroCameraPreviewInfo&)> onInfo;
    std::function<void(const KavroH264PreviewDiagnostics&)> onDiagnostics;

private:
    // Timing of the admitted frame still awaiting transport completion. admittedAt is set in
    // submit, and encodedAt is set by markEncoded once delivery has built a frame.
    // recordCompletion and publishDiagnostics read it.
    struct PendingTiming {
        Ticket ticket;
        double admittedAt = 0;
        std::optional<double> encodedAt;
    };

    // Queues work that keeps the core alive until it has run.
    template <typename F>
    void async(F&& work)
    {
        // The captured shared pointer keeps the core alive, so every lambda passed here may
        // capture a bare this.
        m_queue.async([self = shared_from_this(), work = std::forward<F>(work)]() mutable { work(); });
    }

    bool isCurrent(const Ticket& ticket);
    // Caller must already hold m_lock; isCurrent is the variant that takes it.
    bool isCurrentLocked(const Ticket& ticket) const;
    bool markEncoded(const Ticket& ticket, double time);
    std::function<void(const VrelV2H264PreviewFrame&)> consumer(const Ticket& ticket);

    void encode(const PixelBuffer& pixelBuffer, PresentationTime presentationTime, const Ticket& ticket, bool keyframe,
        double admittedAt);
    std::optional<Failure> configureSession(int width, int height);
    void invalidateSession();
    void handleOutput(const H264Encoder::Output& output, const Ticket& ticket, int width, int height, double admittedAt);
    void deliverOutput(const Ticket& ticket, int status, const std::optional<H264EncodedSample>& sample, int width,
        int height, double encodedAt, double admittedAt);
    void fail(const Ticket& ticket, const QString& sentence);
    void recordCompletion(const PendingTiming& timing, double completedAt);
    void publishDiagnostics();
    void announce(const KavroCameraPreviewInfo& info);

    const std::shared_ptr<const Clock> m_clock;
    const SessionFactory m_openSession;
    const bool m_requireHardware;

    // Guarded by m_lock.
    mutable std::mutex m_lock;
    // Cleared by close, after which consumer returns nothing and delivered frames are completed as
    // undelivered instead.
    std::function<void(const VrelV2H264PreviewFrame&)> m_encodedCallback;
    bool m_enabled = false;
    QUuid m_streamID = QUuid::createUuid();
    // Sequence the next admitted frame will get; submit refuses once it reaches the quint64
    // maximum, so it never wraps.
    quint64 m_sequence = 0;
    KavroH264PreviewAdmission m_admission;
    std::optional<PendingTiming> m_pendingTiming;
    // Starts true so the first admitted frame of each stream is a key frame. It is set again by
    // setEnabled, requestKeyframe, a transport completed as undelivered and any failure, because
    // fail completes its ticket as undelivered.
    bool m_forceKeyframe = true;

    // Touched only on the queue.
    std::unique_ptr<H264Encoder> m_session;
    std::unique_ptr<PixelBufferPool> m_pool;
    std::unique_ptr<PixelBufferScaler> m_scaler;
    // Size the current session and pool were opened for; encode reopens both when the target
    // differs.
    std::optional<KavroPreviewPolicy::Dimensions> m_dimensions;
    // Last announced info; reset on every enable change so the next stream announces again.
    std::optional<KavroCameraPreviewInfo> m_lastInfo;
    KavroH264PreviewDiagnostics m_diagnostics;
    // Running sums behind the averages, kept apart because the record holds only averages and
    // maxima.
    double m_totalEncodeMilliseconds = 0;
    double m_totalAdmissionHoldMilliseconds = 0;
    double m_totalTransportHoldMilliseconds = 0;
    // Starts at construction time, so nothing is published until a second has passed.
    double m_lastDiagnosticAt = 0;

    // Set when the owner lets go: work still queued then calls no callback.
    std::atomic<bool> m_closing { false };

    // Declared last: destroyed first.
    PreviewSerialQueue m_queue;
};

// Only a configuration failure carries the step and status: a step named "open" with status -5
// reads "H.264 preview open failed (-5).".
QString KavroH264PreviewEncoder::Failure::sentence() const
{
    switch (kind) {
    case Kind::configuration:
        return QStringLiteral("H.264 preview ") + step + QStringLiteral(" failed (") + QString::number(status) + QStringLiteral(").");
    case Kind::hardware:
        return QStringLiteral("Hardware H.264 preview is unavailable on this device.");
    case Kind::setup:
        return QStringLiteral("The hardware H.264 preview settings could not be configured.");
    case Kind::scale:
        return QStringLiteral("The camera's Full HD preview pixels could not be prepared.");
    }
    // Reached only for a kind outside the enumerators.
    return {};
}

// An empty clock or session factory in options falls back to the system clock and
// H264Encoder::open.
KavroH264PreviewEncoder::Core::Core(bool requireHardware, Options options)
    : m_clock(options.clock ? std::move(options.clock) : std::make_shared<SystemClock>())
    , m_openSession(options.openSession ? std::move(options.openSession) : SessionFactory(&H264Encoder::open))
    , m_requireHardware(requireHardware)
    , m_scaler(std::make_unique<PixelBufferScaler>())
    , m_queue("kavro.preview.h264.encode")
{
    m_lastDiagnosticAt = m_clock->uptime();
}

KavroH264PreviewEncoder::Core::~Core()
{
    invalidateSession();
}

void KavroH264PreviewEncoder::Core::close()
{
    // Set before anything else, so callbacks already running on the queue stop reporting at once.
    m_closing = true;
    {
        std::lock_guard lock(m_lock);
        m_enabled = false;
        // With no pending ticket, isCurrentLocked fails for every queued ticket, so encode,
        // deliverOutput and fail all return early.
        m_admission.pending.reset();
        m_pendingTiming.reset();
        m_encodedCallback = nullptr;
    }
    // From outside the queue this waits for the work in progress; from a
    // callback on the queue it returns at once and that work ends as stale.
    m_queue.shutdown();
}

KavroH264PreviewEncoder::KavroH264PreviewEncoder(bool requireHardware, Options options)
    : m_core(std::make_shared<Core>(requireHardware, std::move(options)))
    , onInfo(m_core->onInfo)
    , onDiagnostics(m_core->onDiagnostics)
{
}

KavroH264PreviewEncoder::~KavroH264PreviewEncoder()
{
    m_core->close();
}

void KavroH264PreviewEncoder::setEncodedCallback(std::function<void(const VrelV2H264PreviewFrame&)> callback)
{
    m_core->setEncodedCallback(std::move(callback));
}

void KavroH264PreviewEncoder::setEnabled(bool enabled)
{
    m_core->setEnabled(enabled);
}

void KavroH264PreviewEncoder::submit(const PixelBuffer& pixelBuffer, PresentationTime presentationTime)
{
    m_core->submit(pixelBuffer, presentationTime);
}

void KavroH264PreviewEncoder::completeTransport(const QUuid& streamID, quint64 sequence, bool delivered)
{
    m_core->completeTransport(streamID, sequence, delivered);
}

void KavroH264PreviewEncoder::requestKeyframe()
{
    m_core->requestKeyframe();
}

void KavroH264PreviewEncoder::waitUntilIdle()
{
    m_core->waitUntilIdle();
}

void KavroH264PreviewEncoder::Core::setEncodedCallback(std::function<void(const VrelV2H264PreviewFrame&)> callback)
{
    std::lock_guard lock(m_lock);
    m_encodedCallback = std::move(callback);
}

void KavroH264PreviewEncoder::Core::setEnabled(bool enabled)
{
    {
        std::lock_guard lock(m_lock);
        // Repeating the current state keeps the stream, its sequence and its session untouched.
        if (enabled == m_enabled)
            return;
        m_enabled = enabled;
        // A new stream ID makes every older ticket stale, and sequences restart at 0 for the new
        // stream.
        m_streamID = QUuid::createUuid();
        m_sequence = 0;
        m_admission.pending.reset();
        m_pendingTiming.reset();
        m_forceKeyframe = true;
    }
    // Teardown runs on the queue because m_session is touched only there. Any encode queued before
    // it finds its ticket stale.
    async([this] {
        invalidateSession();
        m_lastInfo.reset();
    });
}

void KavroH264PreviewEncoder::Core::submit(const PixelBuffer& pixelBuffer, PresentationTime presentationTime)
{
    Ticket ticket;
    bool keyframe = false;
    double admittedAt = 0;
    bool inFlight = false;
    {
        std::lock_guard lock(m_lock);
        // Refusing at the maximum keeps m_sequence += 1 from wrapping to 0 and reusing a ticket.
        if (!m_enabled || m_sequence == std::numeric_limits<quint64>::max())
            return;
        ticket = Ticket { m_streamID, m_sequence };
        // The sequence advances only on admission. If frame 5 is pending, the next submit gets
        // ticket 6 and is refused, and 6 is issued again after 5 completes, so sequences stay
        // gapless.
        inFlight = !m_admission.admit(ticket);
        if (!inFlight) {
            admittedAt = m_clock->uptime();
            m_pendingTiming = PendingTiming { ticket, admittedAt, std::nullopt };
            m_sequence += 1;
            // The key-frame flag is consumed only by an admitted frame, so a refused submit does
            // not use up a request.
            keyframe = m_forceKeyframe;
            m_forceKeyframe = false;
        }
    }
    if (inFlight) {
        // m_diagnostics is touched only on the queue, so even this counter is updated there.
        async([this] {
            m_diagnostics.dropped += 1;
            publishDiagnostics();
        });
        return;
    }
    async([this, pixelBuffer, presentationTime, ticket, keyframe, admittedAt] {
        encode(pixelBuffer, presentationTime, ticket, keyframe, admittedAt);
    });
}

void KavroH264PreviewEncoder::Core::requestKeyframe()
{
    std::lock_guard lock(m_lock);
    m_forceKeyframe = true;
}

void KavroH264PreviewEncoder::Core::completeTransport(const QUuid& streamID, quint64 sequence, bool delivered)
{
    // Completion time is taken before waiting for the lock, so lock contention does not inflate
    // hold times.
    const double completedAt = m_clock->uptime();
    std::optional<PendingTiming> timing;
    {
        std::lock_guard lock(m_lock);
        const Ticket ticket { streamID, sequence };
        // Only a ticket the admission object accepts as completed goes on; any other completion
        // changes nothing.
        if (!m_admission.complete(ticket))
            return;
        // Timing is kept only if it belongs to this ticket, but it is cleared either way.
        if (m_pendingTiming && m_pendingTiming->ticket == ticket)
            timing = m_pendingTiming;
        m_pendingTiming.reset();
        // An undelivered frame makes the next admitted frame a key frame.
        if (!delivered)
            m_forceKeyframe = true;
    }
    if (timing) {
        // Statistics are queue-only, so recording happens there with a copy of the timing.
        async([this, timing = *timing, completedAt] { recordCompletion(timing, completedAt); });
    }
}

bool KavroH264PreviewEncoder::Core::isCurrentLocked(const Ticket& ticket) const
{
    // Current means enabled, with this exact ticket pending in admission and its stream still the
    // current one.
    return m_enabled && m_admission.pending && *m_admission.pending == ticket && ticket.streamID == m_streamID;
}

bool KavroH264PreviewEncoder::Core::isCurrent(const Ticket& ticket)
{
    std::lock_guard lock(m_lock);
    return isCurrentLocked(ticket);
}

// Also requires the pending timing to be this ticket's. False means the frame went stale after
// encoding and must not be counted.
bool KavroH264PreviewEncoder::Core::markEncoded(const Ticket& ticket, double time)
{
    std::lock_guard lock(m_lock);
    if (!isCurrentLocked(ticket) || !m_pendingTiming || !(m_pendingTiming->ticket == ticket))
        return false;
    m_pendingTiming->encodedAt = time;
    return true;
}

// Copies the callback under the lock and returns it, so it is invoked outside m_lock. Returns null
// when the ticket is stale or close cleared the callback.
std::function<void(const VrelV2H264PreviewFrame&)> KavroH264PreviewEncoder::Core::consumer(const Ticket& ticket)
{
    std::lock_guard lock(m_lock);
    if (!isCurrentLocked(ticket))
        return nullptr;
    return m_encodedCallback;
}

void KavroH264PreviewEncoder::Core::encode(const PixelBuffer& pixelBuffer, PresentationTime presentationTime,
    const Ticket& ticket, bool keyframe, double admittedAt)
{
    // A stale ticket is dropped before it is counted as submitted.
    if (!isCurrent(ticket))
        return;
    m_diagnostics.submitted += 1;

    const int w = pixelBuffer.width();
    const int h = pixelBuffer.height();
    // 4:2:0 pictures need even sides, so the H.264 path rounds the preview
    // size down to even numbers.
    const auto target = KavroPreviewPolicy::evenPreviewDimensions(w, h);
    // Invalid presentation time, a null buffer or no usable even size all fail the ticket, which
    // also completes its transport.
    if (!presentationTime.valid || presentationTime.timescale <= 0 || pixelBuffer.isNull() || !target) {
        fail(ticket, QStringLiteral("This camera did not supply valid preview pixels."));
        return;
    }
    const int tw = target->width;
    const int th = target->height;
    // The session is reopened when none exists or the target size changed since it was configured.
    if (!m_dimensions || !(*m_dimensions == *target) || !m_session) {
        if (const auto failure = configureSession(tw, th)) {
            fail(ticket, failure->sentence());
            return;
        }
        // Guards against a factory reporting no failure yet leaving no session.
        if (!m_session) {
            fail(ticket, Failure::of(Failure::Kind::setup).sentence());
            return;
        }
    }

    PixelBuffer input;
    // A source already at the target size is encoded as is, without a pool buffer.
    if (tw == w && th == h) {
        input = pixelBuffer;
    } else {
        if (!m_pool) {
            fail(ticket, Failure::of(Failure::Kind::scale).sentence());
            return;
        }
        // A null buffer from the pool is treated as a scale failure.
        input = m_pool->take();
        if (input.isNull() || !m_scaler->scale(pixelBuffer, input)) {
            fail(ticket, Failure::of(Failure::Kind::scale).sentence());
            return;
        }
    }
    // A final size check, which also covers the scaler's output.
    if (input.width() != tw || input.height() != th) {
        fail(ticket, Failure::of(Failure::Kind::scale).sentence());
        return;
    }

    const H264Encoder::Output output = m_session->encode(input, presentationTime.value, presentationTime.timescale, keyframe);
    // A nonzero submit status and an encoder-side drop both end the frame as a failure.
    if (output.submitStatus != 0 || output.dropped) {
        fail(ticket, QStringLiteral("The hardware preview encoder dropped a frame."));
        return;
    }
    // libx264 in zero-latency mode hands each frame out from the encode
    // call itself, so no separate flush is needed when hardware is not
    // required.
    handleOutput(output, ticket, tw, th, admittedAt);
}

std::optional<KavroH264PreviewEncoder::Failure> KavroH264PreviewEncoder::Core::configureSession(int width, int height)
{
    // Drops any old session, pool and size first, so a failed open leaves none and the next frame
    // retries.
    invalidateSession();

    H264EncoderSettings settings;
    settings.width = width;
    settings.height = height;
    // Opens at 8 Mbit/s for 30 fps, with a key frame at least every 30 frames or every second.
    settings.averageBitRate = 8'000'000;
    settings.expectedFrameRate = 30;
    settings.maxKeyFrameInterval = 30;
    settings.maxKeyFrameIntervalDuration = 1.0;

    H264Encoder::SetupFailure setupFailure;
    // The factory fills setupFailure; its step and status become the configuration failure's
    // sentence.
    std::unique_ptr<H264Encoder> session = m_openSession(settings, setupFailure);
    if (!session)
        return Failure { Failure::Kind::configuration, setupFailure.step, setupFailure.status };
    m_session = std::move(session);

    // A real-time software encoder meets the hardware requirement here; no
    // accelerated session exists whose use could be read back.
    m_diagnostics.hardware = m_session->isHardware();
    m_diagnostics.hardwareVerification = QStringLiteral("readback unavailable");

    // At least two buffers kept; a fourth in use at once is refused.
    m_pool = std::make_unique<PixelBufferPool>(width, height, 2, 3);
    // Recorded only after a successful open, so a failed open is retried on the next frame.
    m_dimensions = KavroPreviewPolicy::Dimensions { width, height };
    m_diagnostics.width = width;
    m_diagnostics.height = height;
    return std::nullopt;
}

void KavroH264PreviewEncoder::Core::invalidateSession()
{
    // The session is released before the pool whose buffers it encoded.
    m_session.reset();
    m_pool.reset();
    m_dimensions.reset();
}

void KavroH264PreviewEncoder::Core::handleOutput(const H264Encoder::Output& output, const Ticket& ticket, int width, int height,
    double admittedAt)
{
    // Delivery is deferred to a later queued task, so work queued first, such as a setEnabled
    // teardown, runs before it and can make the ticket stale.
    const double encodedAt = m_clock->uptime();
    async([this, ticket, status = output.outputStatus, sample = output.sample, width, height, encodedAt, admittedAt] {
        deliverOutput(ticket, status, sample, width, height, encodedAt, admittedAt);
    });
}

void KavroH264PreviewEncoder::Core::deliverOutput(const Ticket& ticket, int status, const std::optional<H264EncodedSample>& sample,
    int width, int height, double encodedAt, double admittedAt)
{
    if (!isCurrent(ticket))
        return;
    std::optional<VrelV2H264PreviewFrame> frame;
    if (status == 0 && sample)
        frame = makeH264PreviewFrame(*sample, ticket.streamID, ticket.sequence, width, height);
    // A nonzero status, no sample, or a sample makeH264PreviewFrame rejects all fail the ticket.
    if (!frame) {
        fail(ticket, QStringLiteral("The hardware preview encoder could not produce a bounded H.264 frame."));
        return;
    }
    // The ticket can turn stale between the two checks; such a frame is dropped without being
    // counted.
    if (!markEncoded(ticket, encodedAt))
        return;

    m_diagnostics.encoded += 1;
    m_diagnostics.encodedBytes += frame->avcc.size();
    // Measured from admission, queue wait included, to the return of encode. Admitted at 10.000 s
    // and encoded at 10.012 s gives 12 ms.
    const double milliseconds = std::max(0.0, encodedAt - admittedAt) * 1000;
    m_totalEncodeMilliseconds += milliseconds;
    m_diagnostics.averageEncodeMilliseconds = m_totalEncodeMilliseconds / double(m_diagnostics.encoded);
    m_diagnostics.maximumEncodeMilliseconds = std::max(m_diagnostics.maximumEncodeMilliseconds, milliseconds);

    // Orientation-free: 1080 × 1920 counts as Full HD, 1918 × 1080 does not.
    const bool fullHD = std::min(width, height) >= 1080 && std::max(width, height) >= 1920;
    const QString size = QString::number(width) + QStringLiteral(" \u00D7 ") + QString::number(height);
    announce(KavroCameraPreviewInfo { width, height, fullHD,
        fullHD ? QStringLiteral("Full HD hardware H.264 preview \u00B7 ") + size
               : QStringLiteral("H.264 preview source limited to ") + size + QStringLiteral(".") });

    // Published before the frame is handed on, so the callback sees counters that include it.
    publishDiagnostics();

    // Without a consumer the frame is completed as undelivered here, freeing admission and forcing
    // a key frame. With one, the consumer must call completeTransport itself.
    if (const auto callback = consumer(ticket))
        callback(*frame);
    else
        completeTransport(ticket.streamID, ticket.sequence, false);
}

void KavroH264PreviewEncoder::Core::fail(const Ticket& ticket, const QString& sentence)
{
    // A stale ticket fails silently, so a superseded frame neither counts as dropped nor completes
    // the new stream's ticket.
    if (!isCurrent(ticket))
        return;
    m_diagnostics.dropped += 1;
    // Completing the ticket as undelivered frees admission and makes the next admitted frame a key
    // frame.
    completeTransport(ticket.streamID, ticket.sequence, false);
    announce(KavroCameraPreviewInfo { 0, 0, false, sentence + unaffected });
    publishDiagnostics();
}

void KavroH264PreviewEncoder::Core::announce(const KavroCameraPreviewInfo& info)
{
    // Repeated identical info is suppressed, so a run of the same failure is announced once.
    if (m_lastInfo && *m_lastInfo == info)
        return;
    m_lastInfo = info;
    if (onInfo && !m_closing)
        onInfo(info);
}

void KavroH264PreviewEncoder::Core::recordCompletion(const PendingTiming& timing, double completedAt)
{
    m_diagnostics.admissionCompleted += 1;
    // Every completion counts toward admission hold. Transport hold counts only frames with
    // encodedAt, which is missing when the frame never reached markEncoded.
    const double hold = std::max(0.0, completedAt - timing.admittedAt) * 1000;
    m_totalAdmissionHoldMilliseconds += hold;
    // With holds of 10 ms and 30 ms the average becomes 40 / 2 = 20 ms.
    m_diagnostics.averageAdmissionHoldMilliseconds = m_totalAdmissionHoldMilliseconds / double(m_diagnostics.admissionCompleted);
    m_diagnostics.maximumAdmissionHoldMilliseconds = std::max(m_diagnostics.maximumAdmissionHoldMilliseconds, hold);
    if (timing.encodedAt) {
        m_diagnostics.transportCompleted += 1;
        const double transport = std::max(0.0, completedAt - *timing.encodedAt) * 1000;
        m_totalTransportHoldMilliseconds += transport;
        m_diagnostics.averageTransportHoldMilliseconds =
            m_totalTransportHoldMilliseconds / double(m_diagnostics.transportCompleted);
        m_diagnostics.maximumTransportHoldMilliseconds = std::max(m_diagnostics.maximumTransportHoldMilliseconds, transport);
    }
    publishDiagnostics();
}

void KavroH264PreviewEncoder::Core::publishDiagnostics()
{
    const double now = m_clock->uptime();
    // Throttled: after a publish at 100.0 s, a call at 100.6 s does nothing and one at 101.0 s
    // publishes. Counter changes in between appear with the next publish.
    if (now - m_lastDiagnosticAt < 1.0)
        return;
    std::optional<PendingTiming> timing;
    {
        std::lock_guard lock(m_lock);
        // The timing is guarded by m_lock, so a copy is taken under it and used after release.
        timing = m_pendingTiming;
    }
    m_diagnostics.sampledAtUptime = now;
    if (!timing) {
        m_diagnostics.pendingSinceUptime.reset();
        m_diagnostics.pendingEncodedSinceUptime.reset();
        m_diagnostics.pendingAdmissionAgeMilliseconds.reset();
        m_diagnostics.pendingTransportAgeMilliseconds.reset();
        m_diagnostics.pendingPhase.reset();
    } else {
        m_diagnostics.pendingSinceUptime = timing->admittedAt;
        m_diagnostics.pendingEncodedSinceUptime = timing->encodedAt;
        m_diagnostics.pendingAdmissionAgeMilliseconds = std::max(0.0, now - timing->admittedAt) * 1000;
        if (timing->encodedAt) {
            m_diagnostics.pendingTransportAgeMilliseconds = std::max(0.0, now - *timing->encodedAt) * 1000;
            m_diagnostics.pendingPhase = QStringLiteral("transport completion");
        } else {
            m_diagnostics.pendingTransportAgeMilliseconds.reset();
            m_diagnostics.pendingPhase = QStringLiteral("encoding");
        }
    }
    m_lastDiagnosticAt = now;
    if (onDiagnostics && !m_closing)
        onDiagnostics(m_diagnostics);
}

} // namespace kavro
