/*
 * Scales a camera picture to the size the preview policy picks, compresses it to JPEG and
 * describes the result for the user. The scaler writes into m_planes, which is reused across calls
 * and read by each compressor call; the quality steps are tried in order, and the first non-empty
 * result within the byte limit wins.
 */
#include "preview/KavroFullHDPreviewEncoder.h"

#include "media/JpegEncoder.h"
#include "media/PixelBufferScaler.h"
#include "preview/KavroPreviewPolicy.h"

#include <algorithm>
#include <cmath>

namespace kavro {

KavroFullHDPreviewEncoder::KavroFullHDPreviewEncoder(Compressor compressor)
    : m_compressor(std::move(compressor)), m_scaler(std::make_unique<PixelBufferScaler>())
{
    if (!m_compressor) {
        m_jpeg = std::make_unique<JpegEncoder>();
        // The lambda holds a raw pointer into m_jpeg, which lives exactly as long as the encoder
        // and so as long as m_compressor. Example: quality 0.82 becomes 82.
        m_compressor = [jpeg = m_jpeg.get()](const I420Planes& picture, double quality) {
            return jpeg->encodeI420(picture, static_cast<int>(std::lround(quality * 100)));
        };
    }
}

KavroFullHDPreviewEncoder::~KavroFullHDPreviewEncoder() = default;

std::optional<KavroFullHDPreviewEncoder::Frame> KavroFullHDPreviewEncoder::encode(const PixelBuffer& image)
{
    if (image.isNull())
        return std::nullopt;
    const auto target = KavroPreviewPolicy::previewDimensions(image.width(), image.height());
    if (!target)
        return std::nullopt;
    const int tw = target->width;
    const int th = target->height;
    if (!m_scaler->scaleToI420(image, tw, th, m_planes))
        return std::nullopt;

    std::optional<QByteArray> jpeg;
    for (double quality : qualitySteps) {
        QByteArray candidate = m_compressor(m_planes, quality);
        // An empty result counts as a failed step, not as a fit; if every step is empty or too
        // large, no frame is returned.
        if (candidate.isEmpty())
            continue;
        if (candidate.size() <= KavroPreviewPolicy::maximumJpegBytes) {
            jpeg = std::move(candidate);
            break;
        }
    }
    if (!jpeg)
        return std::nullopt;

    // Either orientation counts: 1080 × 1920 is Full HD, while 1280 × 720 is not.
    const bool fullHD = std::max(tw, th) >= 1920 && std::min(tw, th) >= 1080;
    const QString size = QString::number(tw) + QStringLiteral(" \u00D7 ") + QString::number(th);
    Frame frame;
    frame.jpeg = std::move(*jpeg);
    frame.info.width = tw;
    frame.info.height = th;
    frame.info.fullHD = fullHD;
    frame.info.detail = fullHD
        ? QStringLiteral("Full HD preview \u00B7 ") + size
        : QStringLiteral("Preview source limited to ") + size + QStringLiteral("; this source does not supply Full HD pixels.");
    return frame;
}

} // namespace kavro
