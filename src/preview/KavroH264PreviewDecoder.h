#pragma once

#include "preview/KavroH264Decompressor.h"
#include "preview/KavroH264PreviewConversions.h"
#include "preview/KavroH264PreviewSequence.h"
#include "preview/PreviewSerialQueue.h"
#include "protocol/VrelV2H264PreviewFrame.h"

#include <QtCore/QString>
#include <QtCore/QUuid>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kavro {

// Decodes a remote camera's H.264 preview frames for display. Frames are
// admitted in order (after any break only a key frame), at most three are
// in flight, output of an older generation, session or stream and output
// older than what was already shown are dropped, and every failure is
// reported as one sentence with the generation it belongs to.
//
// reset and decode may be called from any thread and take effect in call
// order; onFrame and onFailure run on the decoder's own serial queue.
class KavroH264PreviewDecoder {
public:
    static constexpr int maximumInFlight = 3;

    // With no factory, libavcodec's decoder is used.
    explicit KavroH264PreviewDecoder(KavroH264DecompressorFactory makeDecompressor = {});
    ~KavroH264PreviewDecoder();
    KavroH264PreviewDecoder(const KavroH264PreviewDecoder&) = delete;
    KavroH264PreviewDecoder& operator=(const KavroH264PreviewDecoder&) = delete;

    // Install before the first decode.
    std::function<void(const KavroDecodedPreviewSample&, const QUuid& generation)> onFrame;
    std::function<void(const QString& text, const QUuid& generation)> onFailure;

    void reset(const QUuid& generation);
    void decode(const VrelV2H264PreviewFrame& frame, const QUuid& generation);

    // Blocks until the queue has nothing left to do (tests).
    void waitUntilIdle();

private:
    struct FrameInfo {
        QUuid streamID;
        quint64 sequence = 0;
        int width = 0;
        int height = 0;
        qint64 ptsValue = 0;
        qint32 ptsTimescale = 0;
    };
    struct Liveness;

    void decodeOnQueue(const VrelV2H264PreviewFrame& frame, const QUuid& generation);
    void handleOutput(const QUuid& generation, const QUuid& sessionID, const FrameInfo& frame, int status,
        const PixelBuffer& image);
    bool makeSession(const KavroH264FormatDescription& format);
    void invalidateSession();
    void fail(const QString& text, const QUuid& generation);

    const KavroH264DecompressorFactory m_makeDecompressor;
    std::shared_ptr<Liveness> m_liveness;

    // Touched only on the queue after construction.
    QUuid m_generation = QUuid::createUuid();
    QUuid m_sessionID = QUuid::createUuid();
    KavroH264PreviewSequence m_sequence;
    std::unique_ptr<KavroH264Decompressor> m_session;
    std::optional<KavroH264FormatDescription> m_format;
    int m_inFlight = 0;
    std::optional<QUuid> m_streamID;
    std::optional<quint64> m_lastOutputSequence;
    // Output a session reported from inside its own decode call, handled as
    // soon as that call returns instead of behind frames already queued.
    std::vector<std::function<void()>> m_immediateOutputs;

    // Set when destruction begins: work still queued then calls no callback.
    std::atomic<bool> m_closing { false };

    PreviewSerialQueue m_queue;
};

} // namespace kavro
