/*
 * Computes the camera panels' figures from plain values: preview proportions from the selected
 * format, a clamped Sony transfer fraction, a completed description address, and this computer's
 * camera readiness read off the capture controller's state.
 */
#include "recording/KavroLocalCameraFigures.h"

#include "camera/KavroCameraPreviewLayout.h"
#include "capture/MacCaptureController.h"

#include <algorithm>

namespace kavro {

double localPreviewAspectRatio(const std::optional<VrelV2CameraCapabilities>& capabilities,
                               KavroRecordingOrientation orientation)
{
    const bool landscape = orientation == KavroRecordingOrientation::landscape;
    if (capabilities) {
        for (const VrelV2CameraCapabilities::Format& format : capabilities->formats) {
            // Formats are matched by their ID; without a match the loop falls through to the fixed
            // 16:9 or 9:16 fallback.
            if (format.id() == capabilities->selectedFormatID)
                return KavroCameraPreviewLayout::aspectRatio(format.width, format.height, landscape);
        }
    }
    return landscape ? 16.0 / 9.0 : 9.0 / 16.0;
}

double sonyTransferFraction(const SonyOriginalTransferProgress& progress)
{
    // A zero or negative total gives 0 rather than being divided by.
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

bool systemCameraReady(const MacCaptureController& local)
{
    // Every condition must hold, so a camera that is still switching or applying controls counts
    // as not ready.
    return local.selectedID() && local.controls() && local.previewAvailable() && !local.error()
        && !local.isTransitioning() && !local.controlsBusy();
}

bool noSystemCamera(const MacCaptureController& local)
{
    return local.devicesListed() && local.devices().isEmpty();
}

} // namespace kavro
