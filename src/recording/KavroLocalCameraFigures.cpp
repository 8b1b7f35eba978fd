#include "recording/KavroLocalCameraFigures.h"

#include "camera/KavroCameraPreviewLayout.h"

#include <algorithm>

namespace kavro {

double localPreviewAspectRatio(const std::optional<VrelV2CameraCapabilities>& capabilities,
                               KavroRecordingOrientation orientation)
{
    const bool landscape = orientation == KavroRecordingOrientation::landscape;
    if (capabilities) {
        for (const VrelV2CameraCapabilities::Format& format : capabilities->formats) {
            if (format.id() == capabilities->selectedFormatID)
                return KavroCameraPreviewLayout::aspectRatio(format.width, format.height, landscape);
        }
    }
    return landscape ? 16.0 / 9.0 : 9.0 / 16.0;
}

double sonyTransferFraction(const SonyOriginalTransferProgress& progress)
{
    if (progress.totalBytes < 1)
        return 0.0;
    return std::clamp(double(progress.bytes) / double(progress.totalBytes), 0.0, 1.0);
}

QString normalizeDescriptorURL(const QString& typed)
{
    const QString trimmed = typed.trimmed();
    if (trimmed.contains(QStringLiteral("://")))
        return trimmed;
    return QStringLiteral("http://") + trimmed + QStringLiteral("/dd.xml");
}

} // namespace kavro
