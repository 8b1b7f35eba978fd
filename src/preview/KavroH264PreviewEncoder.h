#pragma once

#include "base/Clock.h"
#include "media/H264Encoder.h"
#include "media/PixelBuffer.h"
#include "preview/KavroCameraPreviewInfo.h"
#include "preview/KavroH264PreviewAdmission.h"
#include "preview/KavroH264PreviewDiagnostics.h"
#include "preview/KavroPreviewPolicy.h"
#include "preview/PreviewSerialQueue.h"
#include "protocol/VrelV2H264PreviewFrame.h"

#include <QtCore/QString>
#include <QtCore/QUuid>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kavro {

class PixelBufferScaler;

// Turns camera pictures into bounded H.264 preview frames with one frame in
// flight end to end: a picture is admitted only once the previous frame has
// been encoded and its transport reported complete (delivered or not), or
// abandoned by a failure. Pictures offered meanwhile are counted as dropped
// and never converted. Failures are announced as a 0 × 0 description, never
// thrown.
//
// submit, setEnabled and completeTransport may be called from any thread;
// encoding and all three callbacks run on the encoder's own serial queue.
class KavroH264PreviewEncoder {
public:
    // A rational media time; `valid` false stands for a time the camera
    // marked invalid.
    struct PresentationTime {
        qint64 value = 0;
        qint32 timescale = 0;
        bool valid = true;
    };

    using SessionFactory = std::function<std::unique_ptr<H264Encoder>(const H264EncoderSettings&, H264Encoder::SetupFailure&)>;

    struct Options {
        // Its uptime times everything; the system clock when empty.
        std::shared_ptr<const Clock> clock;
        // Opens compression sessions; libx264 when empty.
        SessionFactory openSession;
    };

    // Why one frame failed; each case's sentence is what the user sees.
    struct Failure {
        enum class Kind { configuration, hardware, setup, scale };
        Kind kind = Kind::setup;
        QString step;
        int status = 0;
        QString sentence() const;
        static Failure of(Kind kind) { return Failure { kind, {}, 0 }; }
    };

    explicit KavroH264PreviewEncoder(bool requireHardware, Options options = {});
    ~KavroH264PreviewEncoder();
    KavroH264PreviewEncoder(const KavroH264PreviewEncoder&) = delete;
    KavroH264PreviewEncoder& operator=(const KavroH264PreviewEncoder&) = delete;

    // Assign before enabling; run on the encoder's queue.
    std::function<void(const KavroCameraPreviewInfo&)> onInfo;
    std::function<void(const KavroH264PreviewDiagnostics&)> onDiagnostics;

    // The consumer of encoded frames; it may call completeTransport from
    // inside. Without one, every frame is completed at once as not delivered.
    void setEncodedCallback(std::function<void(const VrelV2H264PreviewFrame&)> callback);

    // Each change starts a new stream (sequence 0, key frame first, new session).
    void setEnabled(bool enabled);

    // Offers one camera picture; returns at once.
    void submit(const PixelBuffer& pixelBuffer, PresentationTime presentationTime);

    // The frame with this stream and sequence has ended its journey. Only a
    // call for the frame in flight has an effect.
    void completeTransport(const QUuid& streamID, quint64 sequence, bool delivered);

    // Blocks until the encoder's queue has nothing left to do (tests, shutdown).
    void waitUntilIdle();

private:
    using Ticket = KavroH264PreviewAdmission::Ticket;

    struct PendingTiming {
        Ticket ticket;
        double admittedAt = 0;
        std::optional<double> encodedAt;
    };

    bool isCurrent(const Ticket& ticket);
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
    std::function<void(const VrelV2H264PreviewFrame&)> m_encodedCallback;
    bool m_enabled = false;
    QUuid m_streamID = QUuid::createUuid();
    quint64 m_sequence = 0;
    KavroH264PreviewAdmission m_admission;
    std::optional<PendingTiming> m_pendingTiming;
    bool m_forceKeyframe = true;

    // Touched only on the queue.
    std::unique_ptr<H264Encoder> m_session;
    std::unique_ptr<PixelBufferPool> m_pool;
    std::unique_ptr<PixelBufferScaler> m_scaler;
    std::optional<KavroPreviewPolicy::Dimensions> m_dimensions;
    std::optional<KavroCameraPreviewInfo> m_lastInfo;
    KavroH264PreviewDiagnostics m_diagnostics;
    double m_totalEncodeMilliseconds = 0;
    double m_totalAdmissionHoldMilliseconds = 0;
    double m_totalTransportHoldMilliseconds = 0;
    double m_lastDiagnosticAt = 0;

    // Set when destruction begins: work still queued then calls no callback.
    std::atomic<bool> m_closing { false };

    // Declared last: destroyed first, so no task outlives the fields it uses.
    PreviewSerialQueue m_queue;
};

} // namespace kavro
