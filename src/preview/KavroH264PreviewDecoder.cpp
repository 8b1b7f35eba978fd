#include "preview/KavroH264PreviewDecoder.h"

#include "preview/KavroH264PreviewSequence.h"
#include "preview/PreviewSerialQueue.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

namespace kavro {

// Everything the decoder is, shared between its owner's handle, the work
// queued for it and the session's output handlers. The owner's handle
// closes it; whoever holds it last destroys it, on the queue if the owner
// let go from inside a callback.
class KavroH264PreviewDecoder::Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(KavroH264DecompressorFactory makeDecompressor);
    ~Core();

    void close();
    void reset(const QUuid& generation);
    void decode(const VrelV2H264PreviewFrame& frame, const QUuid& generation);
    void waitUntilIdle() { m_queue.waitUntilIdle(); }

    std::function<void(const KavroDecodedPreviewSample&, const QUuid& generation)> onFrame;
    std::function<void(const QString& text, const QUuid& generation)> onFailure;

private:
    struct FrameInfo {
        QUuid streamID;
        quint64 sequence = 0;
        int width = 0;
        int height = 0;
        qint64 ptsValue = 0;
        qint32 ptsTimescale = 0;
    };

    // Queues work that keeps the core alive until it has run.
    template <typename F>
    void async(F&& work)
    {
        m_queue.async([self = shared_from_this(), work = std::forward<F>(work)]() mutable { work(); });
    }

    void decodeOnQueue(const VrelV2H264PreviewFrame& frame, const QUuid& generation);
    void handleOutput(const QUuid& generation, const QUuid& sessionID, const FrameInfo& frame, int status,
        const PixelBuffer& image);
    bool makeSession(const KavroH264FormatDescription& format);
    void invalidateSession();
    void fail(const QString& text, const QUuid& generation);

    const KavroH264DecompressorFactory m_makeDecompressor;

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

    // Set when the owner lets go: work still queued then calls no callback,
    // and session output is no longer taken.
    std::atomic<bool> m_closing { false };

    // Declared last: destroyed first.
    PreviewSerialQueue m_queue;
};

KavroH264PreviewDecoder::Core::Core(KavroH264DecompressorFactory makeDecompressor)
    : m_makeDecompressor(makeDecompressor ? std::move(makeDecompressor) : KavroH264DecompressorFactory(&makeFFmpegH264Decompressor))
    , m_queue("kavro.preview.h264.decode")
{
}

KavroH264PreviewDecoder::Core::~Core()
{
    invalidateSession();
}

void KavroH264PreviewDecoder::Core::close()
{
    m_closing = true;
    // From outside the queue this waits for the work in progress; from a
    // callback on the queue it returns at once.
    m_queue.shutdown();
}

void KavroH264PreviewDecoder::Core::reset(const QUuid& generation)
{
    async([this, generation] {
        m_generation = generation;
        m_sequence = KavroH264PreviewSequence();
        m_inFlight = 0;
        m_streamID.reset();
        m_lastOutputSequence.reset();
        invalidateSession();
    });
}

void KavroH264PreviewDecoder::Core::decode(const VrelV2H264PreviewFrame& frame, const QUuid& generation)
{
    async([this, frame, generation] { decodeOnQueue(frame, generation); });
}

void KavroH264PreviewDecoder::Core::fail(const QString& text, const QUuid& generation)
{
    m_sequence.awaitingKeyframe = true;
    if (onFailure && !m_closing)
        onFailure(text, generation);
}

void KavroH264PreviewDecoder::Core::decodeOnQueue(const VrelV2H264PreviewFrame& frame, const QUuid& generation)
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
    // The handler may run on any thread, also after the owner let go: it
    // holds the core weakly and only hands the output to the queue.
    std::weak_ptr<Core> weak = weak_from_this();
    const int status = m_session->decode(*sample, [weak, generation, sessionID, info](int outputStatus, const PixelBuffer& image) {
        const std::shared_ptr<Core> core = weak.lock();
        if (!core || core->m_closing)
            return;
        auto output = [core = core.get(), generation, sessionID, info, outputStatus, image] {
            core->handleOutput(generation, sessionID, info, outputStatus, image);
        };
        if (core->m_queue.isCurrentThread())
            core->m_immediateOutputs.push_back(std::move(output));
        else
            core->async(std::move(output));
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

void KavroH264PreviewDecoder::Core::handleOutput(const QUuid& generation, const QUuid& sessionID, const FrameInfo& frame,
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

bool KavroH264PreviewDecoder::Core::makeSession(const KavroH264FormatDescription& format)
{
    invalidateSession();
    std::unique_ptr<KavroH264Decompressor> session = m_makeDecompressor(format);
    if (!session)
        return false;
    m_session = std::move(session);
    m_format = format;
    return true;
}

void KavroH264PreviewDecoder::Core::invalidateSession()
{
    if (m_session)
        m_session->invalidate();
    m_session.reset();
    m_format.reset();
    m_sessionID = QUuid::createUuid();
    m_inFlight = 0;
}

KavroH264PreviewDecoder::KavroH264PreviewDecoder(KavroH264DecompressorFactory makeDecompressor)
    : m_core(std::make_shared<Core>(std::move(makeDecompressor)))
    , onFrame(m_core->onFrame)
    , onFailure(m_core->onFailure)
{
}

KavroH264PreviewDecoder::~KavroH264PreviewDecoder()
{
    m_core->close();
}

void KavroH264PreviewDecoder::reset(const QUuid& generation)
{
    m_core->reset(generation);
}

void KavroH264PreviewDecoder::decode(const VrelV2H264PreviewFrame& frame, const QUuid& generation)
{
    m_core->decode(frame, generation);
}

void KavroH264PreviewDecoder::waitUntilIdle()
{
    m_core->waitUntilIdle();
}

} // namespace kavro
