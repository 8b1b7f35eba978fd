#include "preview/KavroH264PreviewDecoder.h"

#include <algorithm>
#include <mutex>

namespace kavro {

// Lets decompressor output, which may arrive on any thread at any time,
// reach the decoder only while it exists.
struct KavroH264PreviewDecoder::Liveness {
    std::mutex mutex;
    KavroH264PreviewDecoder* decoder = nullptr;
};

KavroH264PreviewDecoder::KavroH264PreviewDecoder(KavroH264DecompressorFactory makeDecompressor)
    : m_makeDecompressor(makeDecompressor ? std::move(makeDecompressor) : KavroH264DecompressorFactory(&makeFFmpegH264Decompressor))
    , m_liveness(std::make_shared<Liveness>())
    , m_queue("kavro.preview.h264.decode")
{
    m_liveness->decoder = this;
}

KavroH264PreviewDecoder::~KavroH264PreviewDecoder()
{
    m_closing = true;
    {
        std::lock_guard lock(m_liveness->mutex);
        m_liveness->decoder = nullptr;
    }
    m_queue.shutdown();
    invalidateSession();
}

void KavroH264PreviewDecoder::reset(const QUuid& generation)
{
    m_queue.async([this, generation] {
        m_generation = generation;
        m_sequence = KavroH264PreviewSequence();
        m_inFlight = 0;
        m_streamID.reset();
        m_lastOutputSequence.reset();
        invalidateSession();
    });
}

void KavroH264PreviewDecoder::decode(const VrelV2H264PreviewFrame& frame, const QUuid& generation)
{
    m_queue.async([this, frame, generation] { decodeOnQueue(frame, generation); });
}

void KavroH264PreviewDecoder::waitUntilIdle()
{
    m_queue.waitUntilIdle();
}

void KavroH264PreviewDecoder::fail(const QString& text, const QUuid& generation)
{
    m_sequence.awaitingKeyframe = true;
    if (onFailure && !m_closing)
        onFailure(text, generation);
}

void KavroH264PreviewDecoder::decodeOnQueue(const VrelV2H264PreviewFrame& frame, const QUuid& generation)
{
    if (generation != m_generation)
        return;
    if (!m_sequence.admit(frame))
        return;
    if (!m_streamID || *m_streamID != frame.streamID) {
        m_streamID = frame.streamID;
        m_lastOutputSequence.reset();
    }
    if (frame.keyframe) {
        const auto format = makeH264FormatDescription(frame);
        if (!format) {
            fail(QStringLiteral("The camera's H.264 parameters did not match its actual preview dimensions."), generation);
            return;
        }
        if (!(m_format && *m_format == *format) && !makeSession(*format)) {
            fail(QStringLiteral("The H.264 preview decoder could not be configured."), generation);
            return;
        }
    }
    std::optional<KavroH264CompressedSample> sample;
    if (m_inFlight < maximumInFlight && m_session && m_format)
        sample = makeH264SampleBuffer(frame, *m_format);
    if (!sample) {
        fail(QStringLiteral("The preview decoder was backpressured. Requesting a fresh keyframe."), generation);
        return;
    }

    m_inFlight += 1;
    const FrameInfo info { frame.streamID, frame.sequence, frame.width, frame.height, frame.ptsValue, frame.ptsTimescale };
    const QUuid sessionID = m_sessionID;
    std::weak_ptr<Liveness> weak = m_liveness;
    const int status = m_session->decode(*sample, [weak, generation, sessionID, info](int outputStatus, const PixelBuffer& image) {
        const auto liveness = weak.lock();
        if (!liveness)
            return;
        std::lock_guard lock(liveness->mutex);
        if (KavroH264PreviewDecoder* decoder = liveness->decoder) {
            auto output = [decoder, generation, sessionID, info, outputStatus, image] {
                decoder->handleOutput(generation, sessionID, info, outputStatus, image);
            };
            if (decoder->m_queue.isCurrentThread())
                decoder->m_immediateOutputs.push_back(std::move(output));
            else
                decoder->m_queue.async(std::move(output));
        }
    });
    if (status != 0) {
        m_inFlight = std::max(m_inFlight - 1, 0);
        fail(QStringLiteral("The preview decoder rejected a frame. Requesting a fresh keyframe."), generation);
    }
    // A synchronous session has already finished the frame; counting it in
    // flight until the frames queued behind it were decoded would refuse
    // them as backpressure.
    std::vector<std::function<void()>> outputs;
    outputs.swap(m_immediateOutputs);
    for (auto& output : outputs)
        output();
}

void KavroH264PreviewDecoder::handleOutput(const QUuid& generation, const QUuid& sessionID, const FrameInfo& frame,
    int status, const PixelBuffer& image)
{
    if (generation != m_generation || sessionID != m_sessionID)
        return;
    m_inFlight = std::max(m_inFlight - 1, 0);
    if (!m_streamID || *m_streamID != frame.streamID)
        return;
    if (m_lastOutputSequence && *m_lastOutputSequence >= frame.sequence)
        return;
    std::optional<KavroDecodedPreviewSample> sample;
    if (status == 0 && !image.isNull() && image.width() == frame.width && image.height() == frame.height)
        sample = makeDecodedPreviewSample(image, frame.ptsValue, frame.ptsTimescale);
    if (sample) {
        m_lastOutputSequence = frame.sequence;
        if (onFrame && !m_closing)
            onFrame(*sample, generation);
        return;
    }
    fail(QStringLiteral("A preview frame could not be decoded. Waiting for the next complete keyframe."), generation);
}

bool KavroH264PreviewDecoder::makeSession(const KavroH264FormatDescription& format)
{
    invalidateSession();
    std::unique_ptr<KavroH264Decompressor> session = m_makeDecompressor(format);
    if (!session)
        return false;
    m_session = std::move(session);
    m_format = format;
    return true;
}

void KavroH264PreviewDecoder::invalidateSession()
{
    if (m_session)
        m_session->invalidate();
    m_session.reset();
    m_format.reset();
    m_sessionID = QUuid::createUuid();
    m_inFlight = 0;
}

} // namespace kavro
