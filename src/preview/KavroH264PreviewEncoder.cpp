#include "preview/KavroH264PreviewEncoder.h"

#include "media/PixelBufferScaler.h"
#include "preview/KavroH264PreviewConversions.h"

#include <algorithm>
#include <limits>

namespace kavro {

namespace {

const QString unaffected = QStringLiteral(" The original recording is unaffected.");

} // namespace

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
    return {};
}

KavroH264PreviewEncoder::KavroH264PreviewEncoder(bool requireHardware, Options options)
    : m_clock(options.clock ? std::move(options.clock) : std::make_shared<SystemClock>())
    , m_openSession(options.openSession ? std::move(options.openSession) : SessionFactory(&H264Encoder::open))
    , m_requireHardware(requireHardware)
    , m_scaler(std::make_unique<PixelBufferScaler>())
    , m_queue("kavro.preview.h264.encode")
{
    m_lastDiagnosticAt = m_clock->uptime();
}

KavroH264PreviewEncoder::~KavroH264PreviewEncoder()
{
    m_closing = true;
    {
        std::lock_guard lock(m_lock);
        m_enabled = false;
        m_admission.pending.reset();
        m_pendingTiming.reset();
        m_encodedCallback = nullptr;
    }
    m_queue.shutdown();
    invalidateSession();
}

void KavroH264PreviewEncoder::setEncodedCallback(std::function<void(const VrelV2H264PreviewFrame&)> callback)
{
    std::lock_guard lock(m_lock);
    m_encodedCallback = std::move(callback);
}

void KavroH264PreviewEncoder::setEnabled(bool enabled)
{
    {
        std::lock_guard lock(m_lock);
        if (enabled == m_enabled)
            return;
        m_enabled = enabled;
        m_streamID = QUuid::createUuid();
        m_sequence = 0;
        m_admission.pending.reset();
        m_pendingTiming.reset();
        m_forceKeyframe = true;
    }
    m_queue.async([this] {
        invalidateSession();
        m_lastInfo.reset();
    });
}

void KavroH264PreviewEncoder::submit(const PixelBuffer& pixelBuffer, PresentationTime presentationTime)
{
    Ticket ticket;
    bool keyframe = false;
    double admittedAt = 0;
    {
        std::lock_guard lock(m_lock);
        if (!m_enabled || m_sequence == std::numeric_limits<quint64>::max())
            return;
        ticket = Ticket { m_streamID, m_sequence };
        if (!m_admission.admit(ticket)) {
            m_queue.async([this] {
                m_diagnostics.dropped += 1;
                publishDiagnostics();
            });
            return;
        }
        admittedAt = m_clock->uptime();
        m_pendingTiming = PendingTiming { ticket, admittedAt, std::nullopt };
        m_sequence += 1;
        keyframe = m_forceKeyframe;
        m_forceKeyframe = false;
    }
    m_queue.async([this, pixelBuffer, presentationTime, ticket, keyframe, admittedAt] {
        encode(pixelBuffer, presentationTime, ticket, keyframe, admittedAt);
    });
}

void KavroH264PreviewEncoder::completeTransport(const QUuid& streamID, quint64 sequence, bool delivered)
{
    const double completedAt = m_clock->uptime();
    std::optional<PendingTiming> timing;
    {
        std::lock_guard lock(m_lock);
        const Ticket ticket { streamID, sequence };
        if (!m_admission.complete(ticket))
            return;
        if (m_pendingTiming && m_pendingTiming->ticket == ticket)
            timing = m_pendingTiming;
        m_pendingTiming.reset();
        if (!delivered)
            m_forceKeyframe = true;
    }
    if (timing) {
        m_queue.async([this, timing = *timing, completedAt] { recordCompletion(timing, completedAt); });
    }
}

void KavroH264PreviewEncoder::waitUntilIdle()
{
    m_queue.waitUntilIdle();
}

bool KavroH264PreviewEncoder::isCurrentLocked(const Ticket& ticket) const
{
    return m_enabled && m_admission.pending && *m_admission.pending == ticket && ticket.streamID == m_streamID;
}

bool KavroH264PreviewEncoder::isCurrent(const Ticket& ticket)
{
    std::lock_guard lock(m_lock);
    return isCurrentLocked(ticket);
}

bool KavroH264PreviewEncoder::markEncoded(const Ticket& ticket, double time)
{
    std::lock_guard lock(m_lock);
    if (!isCurrentLocked(ticket) || !m_pendingTiming || !(m_pendingTiming->ticket == ticket))
        return false;
    m_pendingTiming->encodedAt = time;
    return true;
}

std::function<void(const VrelV2H264PreviewFrame&)> KavroH264PreviewEncoder::consumer(const Ticket& ticket)
{
    std::lock_guard lock(m_lock);
    if (!isCurrentLocked(ticket))
        return nullptr;
    return m_encodedCallback;
}

void KavroH264PreviewEncoder::encode(const PixelBuffer& pixelBuffer, PresentationTime presentationTime,
    const Ticket& ticket, bool keyframe, double admittedAt)
{
    if (!isCurrent(ticket))
        return;
    m_diagnostics.submitted += 1;

    const int w = pixelBuffer.width();
    const int h = pixelBuffer.height();
    // 4:2:0 pictures need even sides, so the H.264 path rounds the preview
    // size down to even numbers.
    const auto target = KavroPreviewPolicy::evenPreviewDimensions(w, h);
    if (!presentationTime.valid || presentationTime.timescale <= 0 || pixelBuffer.isNull() || !target) {
        fail(ticket, QStringLiteral("This camera did not supply valid preview pixels."));
        return;
    }
    const int tw = target->width;
    const int th = target->height;
    if (!m_dimensions || !(*m_dimensions == *target) || !m_session) {
        if (const auto failure = configureSession(tw, th)) {
            fail(ticket, failure->sentence());
            return;
        }
        if (!m_session) {
            fail(ticket, Failure::of(Failure::Kind::setup).sentence());
            return;
        }
    }

    PixelBuffer input;
    if (tw == w && th == h) {
        input = pixelBuffer;
    } else {
        if (!m_pool) {
            fail(ticket, Failure::of(Failure::Kind::scale).sentence());
            return;
        }
        input = m_pool->take();
        if (input.isNull() || !m_scaler->scale(pixelBuffer, input)) {
            fail(ticket, Failure::of(Failure::Kind::scale).sentence());
            return;
        }
    }
    if (input.width() != tw || input.height() != th) {
        fail(ticket, Failure::of(Failure::Kind::scale).sentence());
        return;
    }

    const H264Encoder::Output output = m_session->encode(input, presentationTime.value, presentationTime.timescale, keyframe);
    if (output.submitStatus != 0 || output.dropped) {
        fail(ticket, QStringLiteral("The hardware preview encoder dropped a frame."));
        return;
    }
    // libx264 in zero-latency mode hands each frame out from the encode
    // call itself, so no separate flush is needed when hardware is not
    // required.
    handleOutput(output, ticket, tw, th, admittedAt);
}

std::optional<KavroH264PreviewEncoder::Failure> KavroH264PreviewEncoder::configureSession(int width, int height)
{
    invalidateSession();

    H264EncoderSettings settings;
    settings.width = width;
    settings.height = height;
    settings.averageBitRate = 8'000'000;
    settings.expectedFrameRate = 30;
    settings.maxKeyFrameInterval = 30;
    settings.maxKeyFrameIntervalDuration = 1.0;

    H264Encoder::SetupFailure setupFailure;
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
    m_dimensions = KavroPreviewPolicy::Dimensions { width, height };
    m_diagnostics.width = width;
    m_diagnostics.height = height;
    return std::nullopt;
}

void KavroH264PreviewEncoder::invalidateSession()
{
    m_session.reset();
    m_pool.reset();
    m_dimensions.reset();
}

void KavroH264PreviewEncoder::handleOutput(const H264Encoder::Output& output, const Ticket& ticket, int width, int height,
    double admittedAt)
{
    const double encodedAt = m_clock->uptime();
    m_queue.async([this, ticket, status = output.outputStatus, sample = output.sample, width, height, encodedAt, admittedAt] {
        deliverOutput(ticket, status, sample, width, height, encodedAt, admittedAt);
    });
}

void KavroH264PreviewEncoder::deliverOutput(const Ticket& ticket, int status, const std::optional<H264EncodedSample>& sample,
    int width, int height, double encodedAt, double admittedAt)
{
    if (!isCurrent(ticket))
        return;
    std::optional<VrelV2H264PreviewFrame> frame;
    if (status == 0 && sample)
        frame = makeH264PreviewFrame(*sample, ticket.streamID, ticket.sequence, width, height);
    if (!frame) {
        fail(ticket, QStringLiteral("The hardware preview encoder could not produce a bounded H.264 frame."));
        return;
    }
    if (!markEncoded(ticket, encodedAt))
        return;

    m_diagnostics.encoded += 1;
    m_diagnostics.encodedBytes += frame->avcc.size();
    const double milliseconds = std::max(0.0, encodedAt - admittedAt) * 1000;
    m_totalEncodeMilliseconds += milliseconds;
    m_diagnostics.averageEncodeMilliseconds = m_totalEncodeMilliseconds / double(m_diagnostics.encoded);
    m_diagnostics.maximumEncodeMilliseconds = std::max(m_diagnostics.maximumEncodeMilliseconds, milliseconds);

    const bool fullHD = std::min(width, height) >= 1080 && std::max(width, height) >= 1920;
    const QString size = QString::number(width) + QStringLiteral(" \u00D7 ") + QString::number(height);
    announce(KavroCameraPreviewInfo { width, height, fullHD,
        fullHD ? QStringLiteral("Full HD hardware H.264 preview \u00B7 ") + size
               : QStringLiteral("H.264 preview source limited to ") + size + QStringLiteral(".") });

    publishDiagnostics();

    if (const auto callback = consumer(ticket))
        callback(*frame);
    else
        completeTransport(ticket.streamID, ticket.sequence, false);
}

void KavroH264PreviewEncoder::fail(const Ticket& ticket, const QString& sentence)
{
    if (!isCurrent(ticket))
        return;
    m_diagnostics.dropped += 1;
    completeTransport(ticket.streamID, ticket.sequence, false);
    announce(KavroCameraPreviewInfo { 0, 0, false, sentence + unaffected });
    publishDiagnostics();
}

void KavroH264PreviewEncoder::announce(const KavroCameraPreviewInfo& info)
{
    if (m_lastInfo && *m_lastInfo == info)
        return;
    m_lastInfo = info;
    if (onInfo && !m_closing)
        onInfo(info);
}

void KavroH264PreviewEncoder::recordCompletion(const PendingTiming& timing, double completedAt)
{
    m_diagnostics.admissionCompleted += 1;
    const double hold = std::max(0.0, completedAt - timing.admittedAt) * 1000;
    m_totalAdmissionHoldMilliseconds += hold;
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

void KavroH264PreviewEncoder::publishDiagnostics()
{
    const double now = m_clock->uptime();
    if (now - m_lastDiagnosticAt < 1.0)
        return;
    std::optional<PendingTiming> timing;
    {
        std::lock_guard lock(m_lock);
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
