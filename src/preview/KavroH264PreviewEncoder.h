#pragma once

#include "base/Clock.h"
#include "media/H264Encoder.h"
#include "media/PixelBuffer.h"
#include "preview/KavroCameraPreviewInfo.h"
#include "preview/KavroH264PreviewDiagnostics.h"
#include "protocol/VrelV2H264PreviewFrame.h"

#include <QtCore/QString>
#include <QtCore/QUuid>

#include <functional>
#include <memory>

namespace kavro {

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
    // Stops encoding and releases the session. May run inside one of the
    // encoder's own callbacks: the work in progress then finishes on the
    // queue without calling any callback again.
    ~KavroH264PreviewEncoder();
    KavroH264PreviewEncoder(const KavroH264PreviewEncoder&) = delete;
    KavroH264PreviewEncoder& operator=(const KavroH264PreviewEncoder&) = delete;

private:
    class Core;
    // Shared with the queued work, which keeps it alive while it runs.
    std::shared_ptr<Core> m_core;

public:
    // Assign before enabling; run on the encoder's queue.
    std::function<void(const KavroCameraPreviewInfo&)>& onInfo;
    std::function<void(const KavroH264PreviewDiagnostics&)>& onDiagnostics;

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

    // The next frame admitted is encoded as a key frame (a viewer that
    // joined, or lost a frame, asks for one).
    void requestKeyframe();

    // Blocks until the encoder's queue has nothing left to do (tests, shutdown).
    void waitUntilIdle();
};

} // namespace kavro
