#pragma once

#include "preview/KavroH264Decompressor.h"
#include "preview/KavroH264PreviewConversions.h"
#include "protocol/VrelV2H264PreviewFrame.h"

#include <QtCore/QString>
#include <QtCore/QUuid>

#include <functional>
#include <memory>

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
    // Ends the session. May run inside onFrame or onFailure: the work in
    // progress then finishes on the queue without calling either again.
    ~KavroH264PreviewDecoder();
    KavroH264PreviewDecoder(const KavroH264PreviewDecoder&) = delete;
    KavroH264PreviewDecoder& operator=(const KavroH264PreviewDecoder&) = delete;

private:
    class Core;
    // Shared with the queued work and the session's output handlers, which
    // keep it alive while they run.
    std::shared_ptr<Core> m_core;

public:
    // Install before the first decode.
    std::function<void(const KavroDecodedPreviewSample&, const QUuid& generation)>& onFrame;
    std::function<void(const QString& text, const QUuid& generation)>& onFailure;

    void reset(const QUuid& generation);
    void decode(const VrelV2H264PreviewFrame& frame, const QUuid& generation);

    // Blocks until the queue has nothing left to do (tests).
    void waitUntilIdle();
};

} // namespace kavro
