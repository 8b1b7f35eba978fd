/*
 * Takes camera pictures from any thread and works on them one at a time on the tap's serial queue.
 * Each picture is paced by its time stamp, converted into pooled buffers and turned upright. It is
 * then coded as JPEG here, or handed to the H.264 encoder, which codes and delivers on its own
 * queue. Receivers are read through a shared snapshot that is swapped under a mutex, so a set
 * replaced during a call stays alive until that call ends. Orientation, the busy flag and the drop
 * count are atomics shared across threads; all other state is touched only on the queue.
 */
#include "capture/MacLowBandwidthPreview.h"

#include <cstring>

namespace kavro {

QString MacLowBandwidthPreview::budgetDetail()
{
    return QStringLiteral("Full HD preview frame exceeded its bounded connection budget. The original recording is unaffected.");
}

MacLowBandwidthPreview::MacLowBandwidthPreview(KavroH264PreviewEncoder::Options h264Options)
    : m_callbacks(std::make_shared<const Callbacks>())
    , m_h264Encoder(true, std::move(h264Options))
    , m_queue(QByteArrayLiteral("vrel.v2.mac.remote-preview"))
{
    // The encoder outlives none of these: it is destroyed before the tap's
    // other members, and its destructor waits for its queue.
    m_h264Encoder.setEncodedCallback([this](const VrelV2H264PreviewFrame& frame) {
        // A fresh snapshot is taken for each frame, so receivers set later take effect; without an
        // H.264 receiver, the frame's transport is ended at once as undelivered.
        const auto receivers = callbacks();
        if (receivers->onH264Frame)
            receivers->onH264Frame(frame);
        else
            m_h264Encoder.completeTransport(frame.streamID, frame.sequence, false);
    });
    m_h264Encoder.onInfo = [this](const KavroCameraPreviewInfo& info) {
        const auto receivers = callbacks();
        if (receivers->onInfo)
            receivers->onInfo(info);
    };
    m_h264Encoder.onDiagnostics = [this](const KavroH264PreviewDiagnostics& diagnostics) {
        const auto receivers = callbacks();
        if (receivers->onH264Diagnostics)
            receivers->onH264Diagnostics(diagnostics);
    };
}

MacLowBandwidthPreview::~MacLowBandwidthPreview()
{
    // Receivers are cleared before the queue stops, so work still running there or on the encoder
    // finds none to call.
    setCallbacks({});
    m_queue.shutdown();
}

void MacLowBandwidthPreview::setCallbacks(Callbacks callbacks)
{
    // The snapshot is built outside the lock, so the mutex is held only for the pointer swap.
    auto replacement = std::make_shared<const Callbacks>(std::move(callbacks));
    std::lock_guard lock(m_callbacksMutex);
    m_callbacks = std::move(replacement);
}

std::shared_ptr<const MacLowBandwidthPreview::Callbacks> MacLowBandwidthPreview::callbacks() const
{
    std::lock_guard lock(m_callbacksMutex);
    return m_callbacks;
}

void MacLowBandwidthPreview::setEnabled(bool enabled, const QString& codec)
{
    // codec is copied into the task, and running on the queue orders the change after pictures
    // already queued. Any codec other than h264 also disables the H.264 encoder.
    m_queue.async([this, enabled, codec]() {
        m_enabled = enabled;
        m_codec = codec;
        m_lastInfo.reset();
        m_cadence = KavroPreviewCadence{};
        m_h264Encoder.setEnabled(enabled && codec == QLatin1String(kH264Codec));
    });
}

void MacLowBandwidthPreview::setOrientation(KavroRecordingOrientation orientation)
{
    m_orientation.store(static_cast<int>(orientation));
}

KavroRecordingOrientation MacLowBandwidthPreview::orientation() const
{
    return static_cast<KavroRecordingOrientation>(m_orientation.load());
}

void MacLowBandwidthPreview::captureOutput(const QVideoFrame& frame)
{
    // One picture in hand at most: a late picture is discarded rather than
    // queued behind the one being coded.
    if (m_inHand.exchange(true)) {
        ++m_droppedWhileBusy;
        return;
    }
    // The flag is cleared only after handle finishes on the queue, or at once when the queue
    // refuses the task, so a refused picture cannot leave every later one dropped.
    const bool queued = m_queue.async([this, frame]() {
        handle(frame);
        m_inHand.store(false);
    });
    if (!queued)
        m_inHand.store(false);
}

void MacLowBandwidthPreview::completeTransport(const QUuid& streamID, quint64 sequence, bool delivered)
{
    m_h264Encoder.completeTransport(streamID, sequence, delivered);
}

void MacLowBandwidthPreview::requestKeyframe()
{
    m_h264Encoder.requestKeyframe();
}

// The queue is drained first because its work submits pictures to the encoder; it is drained again
// after the encoder to cover work queued meanwhile.
void MacLowBandwidthPreview::waitUntilIdle()
{
    m_queue.waitUntilIdle();
    m_h264Encoder.waitUntilIdle();
    m_queue.waitUntilIdle();
}

void MacLowBandwidthPreview::handle(const QVideoFrame& frame)
{
    if (!m_enabled)
        return;
    // Qt marks a picture without a time with -1; times are microseconds.
    const qint64 startUs = frame.startTime();
    if (startUs < 0)
        return;
    // Paced on the time stamp alone, before any pixel is touched.
    if (!m_cadence.admit(static_cast<double>(startUs) / 1e6))
        return;
    const PixelBuffer picture = upright(frame);
    if (picture.isNull())
        return;
    // Only the exact text h264 selects the H.264 path; every other codec falls to JPEG.
    if (m_codec == QLatin1String(kH264Codec))
        m_h264Encoder.submit(picture, KavroH264PreviewEncoder::PresentationTime{startUs, 1000000, true});
    else
        encodeJpeg(picture);
}

// Returns a null buffer, which handle drops, for an invalid picture, a side outside
// 1…kMaximumSide, a pixel format the converter cannot take, an empty pool or a failed conversion.
PixelBuffer MacLowBandwidthPreview::upright(const QVideoFrame& frame)
{
    if (!frame.isValid())
        return {};
    const int width = frame.width();
    const int height = frame.height();
    if (width < 1 || height < 1 || width > kMaximumSide || height > kMaximumSide)
        return {};
    if (!VideoFrameConverter::canConvert(frame.pixelFormat()))
        return {};
    // Pools are remade only when the size changes; a 1920×1080 picture in portrait uses a
    // 1920×1080 pool for conversion and a 1080×1920 pool for the turned copy.
    if (!m_converted || m_converted->width() != width || m_converted->height() != height)
        m_converted = std::make_unique<PixelBufferPool>(width, height);
    PixelBuffer converted = m_converted->take();
    if (converted.isNull() || !m_converter.convert(frame, converted))
        return {};
    // Every orientation other than landscape is turned a quarter clockwise.
    if (orientation() == KavroRecordingOrientation::landscape)
        return converted;
    if (!m_rotated || m_rotated->width() != height || m_rotated->height() != width)
        m_rotated = std::make_unique<PixelBufferPool>(height, width);
    PixelBuffer rotated = m_rotated->take();
    if (rotated.isNull())
        return {};
    rotateNV12Clockwise(converted, rotated);
    return rotated;
}

void MacLowBandwidthPreview::encodeJpeg(const PixelBuffer& picture)
{
    std::optional<KavroFullHDPreviewEncoder::Frame> frame = m_encoder.encode(picture);
    // A failed encode reports the budget note with zero size. Like every info, it is delivered
    // only when it differs from the last one, so a run of failures reports once until setEnabled
    // forgets it.
    if (!frame) {
        const KavroCameraPreviewInfo budget{0, 0, false, budgetDetail()};
        if (m_lastInfo != budget) {
            m_lastInfo = budget;
            deliverInfo(budget);
        }
        return;
    }
    if (m_lastInfo != frame->info) {
        m_lastInfo = frame->info;
        deliverInfo(frame->info);
    }
    const auto receivers = callbacks();
    if (receivers->onFrame)
        receivers->onFrame(frame->jpeg);
}

void MacLowBandwidthPreview::deliverInfo(const KavroCameraPreviewInfo& info)
{
    const auto receivers = callbacks();
    if (receivers->onInfo)
        receivers->onInfo(info);
}

void rotateNV12Clockwise(const PixelBuffer& source, PixelBuffer& target)
{
    const int width = source.width();
    const int height = source.height();
    // A quarter turn clockwise: the target's pixel (x, y) is the source's
    // (y, height - 1 - x).
    const std::uint8_t* luma = source.data(0);
    const int lumaStride = source.stride(0);
    std::uint8_t* outLuma = target.mutableData(0);
    const int outLumaStride = target.stride(0);
    // Example: a 4×2 source gives a 2×4 target whose row 0 is source column 0 read bottom to top,
    // so target (0,0) takes source (0,1) and target (1,0) takes source (0,0).
    for (int y = 0; y < width; ++y) {
        std::uint8_t* row = outLuma + static_cast<std::ptrdiff_t>(y) * outLumaStride;
        for (int x = 0; x < height; ++x)
            row[x] = luma[static_cast<std::ptrdiff_t>(height - 1 - x) * lumaStride + y];
    }
    // NV12 chroma holds one interleaved UV pair per 2×2 block, rounded up, so a side of 5 has 3
    // chroma columns; pairs move as units at byte offset 2 × column.
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    const std::uint8_t* chroma = source.data(1);
    const int chromaStride = source.stride(1);
    std::uint8_t* outChroma = target.mutableData(1);
    const int outChromaStride = target.stride(1);
    for (int y = 0; y < chromaWidth; ++y) {
        std::uint8_t* row = outChroma + static_cast<std::ptrdiff_t>(y) * outChromaStride;
        for (int x = 0; x < chromaHeight; ++x) {
            const std::uint8_t* pair = chroma + static_cast<std::ptrdiff_t>(chromaHeight - 1 - x) * chromaStride + 2 * y;
            row[2 * x] = pair[0];
            row[2 * x + 1] = pair[1];
        }
    }
}

} // namespace kavro
