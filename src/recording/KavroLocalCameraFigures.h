#pragma once

// The figures of the recording screens' camera panels that are worth
// computing apart from their widgets: the proportions of this computer's
// preview, the fill of a Sony original transfer, and the description address
// completed from what the user typed.

#include "model/KavroRecordingOrientation.h"
#include "protocol/VrelV2CameraCapabilities.h"
#include "sony/SonyOriginalTransferProgress.h"

#include <QtCore/QString>

#include <optional>

namespace kavro {

class MacCaptureController;

// Width ÷ height of this computer's preview: the selected format's
// proportions turned to the orientation (long ÷ short side for landscape,
// the inverse for portrait); 16/9 or 9/16 without capabilities, without a
// listed selected format, or for a format with a side that is not positive.
double localPreviewAspectRatio(const std::optional<VrelV2CameraCapabilities>& capabilities,
                               KavroRecordingOrientation orientation);

// The bar's value, 0 to 1, of a Sony original transfer: 0 when the total is
// below one byte, else bytes ÷ total at most 1 (and never below 0).
double sonyTransferFraction(const SonyOriginalTransferProgress& progress);

// The camera's description address from the typed text: trimmed; a text
// holding "://" anywhere is taken as it is, any other text becomes
// "http://" + text + "/dd.xml" whatever it ends with. The result is not
// checked here: the Sony session's address check decides what it fetches.
QString normalizeDescriptorURL(const QString& typed);

// This computer's camera runs with controls, no error and no change under way.
bool systemCameraReady(const MacCaptureController& local);
// The system listed its cameras and has none (before the first listing
// nothing is known yet).
bool noSystemCamera(const MacCaptureController& local);

} // namespace kavro
