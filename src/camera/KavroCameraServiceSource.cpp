// The choice of the recording camera and the Sony camera's live view. The
// Sony camera gives no picture stream: a screen that shows its preview calls
// refreshSonyPreview() again a moment after each call, and each call hands
// on one picture through the same receivers as the local camera's preview.

#include "camera/KavroCameraService.h"

#include "base/Async.h"

#include <QtCore/QPointer>

namespace kavro {

QCoro::Task<void> KavroCameraService::selectSource(Source source)
{
    // A take in hand (or settings work) pins the camera; the screens offer
    // no switch then, so a refusal needs no word.
    if (isBusy())
        co_return;
    m_source = source;
    // The old camera's description and diagnostics say nothing of the new one.
    m_previewInfo.reset();
    m_h264PreviewDiagnostics.reset();
    publish();

    if (source == Source::sony) {
        // The Sony session is connected through its own screens.
        QCoro::Task<void> pausing = m_local->pausePreview();
        co_await pausing;
        co_return;
    }
    QCoro::Task<void> refreshing = refresh();
    co_await refreshing;
}

QCoro::Task<void> KavroCameraService::refreshSonyPreview()
{
    if (m_source != Source::sony || m_sony->phase() != SonyConnectionPhase::connected)
        co_return;
    const QPointer<KavroCameraService> self(this);
    QCoro::Task<void> fetching = m_sony->fetchLiveViewFrame();
    co_await fetching;
    if (!self)
        co_return;

    // The picture the session holds now: after a failed read, the one read
    // before is shown again. A source switch during the read takes effect
    // with the next call.
    const std::optional<QByteArray> jpeg = self->m_sony->previewJPEG();
    if (!jpeg)
        co_return;
    // Decoding and re-encoding a large picture takes tens of milliseconds:
    // never on the window's thread. Overlapping calls take turns.
    using Frame = KavroFullHDPreviewEncoder::Frame;
    QCoro::Task<std::optional<Frame>> converting =
        runOnWorker([converter = self->m_sonyPreview, bytes = *jpeg]() -> std::optional<Frame> {
            const std::lock_guard<std::mutex> turn(converter->lock);
            const PixelBuffer picture = converter->decoder.decodeNV12(bytes);
            if (picture.isNull())
                return std::nullopt;
            return converter->encoder.encode(picture);
        });
    const std::optional<Frame> frame = co_await converting;
    // A picture of the Sony camera is not shown once another camera is chosen.
    if (!self || !frame || self->m_source != Source::sony)
        co_return;

    if (self->m_previewInfo != frame->info) {
        self->m_previewInfo = frame->info;
        self->publish();
        if (self->m_onPreviewInfo)
            self->m_onPreviewInfo(frame->info);
        if (!self)
            co_return;
    }
    // Only the re-encoded picture leaves: the camera's own bytes never reach
    // a controlling device.
    if (self->m_onPreview)
        self->m_onPreview(frame->jpeg);
}

} // namespace kavro
