#pragma once

// The remote preview of the local camera: the camera's live pictures paced
// to 30 a second and coded as H.264 or JPEG for a peer that watches while
// this computer records. It writes no file, and nothing it does can hold up
// the recording: a picture that arrives while another is being handled is
// dropped, and a picture that cannot be made small enough is dropped with a
// note that the original recording is unaffected.
//
// Pictures are handed in by the capture driver (captureOutput) on whatever
// thread the camera delivers them; everything else runs on the tap's own
// serial queue "vrel.v2.mac.remote-preview". Pixels are turned upright in the
// recording orientation (portrait: a quarter turn clockwise, as in the
// movie), since peers show what they receive as it is.

#include "media/PixelBuffer.h"
#include "media/VideoFrameConverter.h"
#include "model/KavroRecordingOrientation.h"
#include "preview/KavroCameraPreviewInfo.h"
#include "preview/KavroFullHDPreviewEncoder.h"
#include "preview/KavroH264PreviewDiagnostics.h"
#include "preview/KavroH264PreviewEncoder.h"
#include "preview/KavroPreviewCadence.h"
#include "preview/PreviewSerialQueue.h"
#include "protocol/VrelV2H264PreviewFrame.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtMultimedia/QVideoFrame>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kavro {

class MacLowBandwidthPreview {
public:
    // Receivers of what the tap produces. onFrame and the JPEG path's onInfo
    // are called on the tap's queue; onH264Frame, onH264Diagnostics and the
    // H.264 path's onInfo on the H.264 encoder's queue. Each must accept
    // calls from those threads.
    struct Callbacks {
        std::function<void(const QByteArray& jpeg)> onFrame;
        std::function<void(const VrelV2H264PreviewFrame&)> onH264Frame;
        std::function<void(const KavroH264PreviewDiagnostics&)> onH264Diagnostics;
        std::function<void(const KavroCameraPreviewInfo&)> onInfo;
    };

    static constexpr const char* kH264Codec = "h264";
    // Neither side of a picture may be longer than this; longer ones are
    // dropped before any pixel is read.
    static constexpr int kMaximumSide = 8192;

    static QString budgetDetail();

    // The H.264 encoder's options (its clock and compression sessions); the
    // defaults suit the application.
    explicit MacLowBandwidthPreview(KavroH264PreviewEncoder::Options h264Options = {});
    // Finishes the picture in hand; no callback is called afterwards.
    ~MacLowBandwidthPreview();

    MacLowBandwidthPreview(const MacLowBandwidthPreview&) = delete;
    MacLowBandwidthPreview& operator=(const MacLowBandwidthPreview&) = delete;

    // Replaces the receivers; callable from any thread.
    void setCallbacks(Callbacks callbacks);

    // Turns the preview on or off with a codec: "h264" is the H.264 path,
    // any other text the JPEG path. Queued; returns at once. Every call
    // restarts the pacing and forgets the last info, so the next picture's
    // info is delivered again.
    void setEnabled(bool enabled, const QString& codec);

    // The orientation pictures are turned into from now on (set by the
    // driver with the recording's rotation). Callable from any thread.
    void setOrientation(KavroRecordingOrientation orientation);
    KavroRecordingOrientation orientation() const;

    // One camera picture. Returns at once: the picture is taken into the
    // queue unless one is in hand already, in which case it is dropped.
    void captureOutput(const QVideoFrame& frame);

    // Ends the transport of an H.264 frame this tap produced (see
    // KavroH264PreviewEncoder::completeTransport).
    void completeTransport(const QUuid& streamID, quint64 sequence, bool delivered);
    // The next H.264 frame is a key frame.
    void requestKeyframe();

    // Blocks until the tap's queue and the H.264 encoder's have nothing left
    // to do (tests, shutdown).
    void waitUntilIdle();

    // How many pictures were dropped because one was in hand.
    qint64 droppedWhileBusy() const { return m_droppedWhileBusy.load(); }

private:
    void handle(const QVideoFrame& frame);
    PixelBuffer upright(const QVideoFrame& frame);
    void encodeJpeg(const PixelBuffer& picture);
    void deliverInfo(const KavroCameraPreviewInfo& info);
    std::shared_ptr<const Callbacks> callbacks() const;

    mutable std::mutex m_callbacksMutex;
    std::shared_ptr<const Callbacks> m_callbacks;
    std::atomic<int> m_orientation{static_cast<int>(KavroRecordingOrientation::portrait)};
    std::atomic<bool> m_inHand{false};
    std::atomic<qint64> m_droppedWhileBusy{0};

    // Owned by the queue.
    QString m_codec = QString::fromLatin1(kH264Codec);
    std::optional<KavroCameraPreviewInfo> m_lastInfo;
    bool m_enabled = false;
    KavroPreviewCadence m_cadence;
    KavroFullHDPreviewEncoder m_encoder;
    VideoFrameConverter m_converter;
    std::unique_ptr<PixelBufferPool> m_converted;
    std::unique_ptr<PixelBufferPool> m_rotated;

    // Destroyed first: after the queue and the encoder are gone no callback runs.
    KavroH264PreviewEncoder m_h264Encoder;
    PreviewSerialQueue m_queue;
};

// Turns an NV12 picture a quarter turn clockwise into `target`, which must
// be `source` with width and height swapped.
void rotateNV12Clockwise(const PixelBuffer& source, PixelBuffer& target);

} // namespace kavro
