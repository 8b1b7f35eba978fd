#pragma once

#include "protocol/VrelV2CaptureControlCommand.h"
#include "protocol/VrelV2CaptureControls.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>
#include <utility>

namespace kavro {

// What the screens show or send for a camera's controls. Pure functions,
// safe on any thread. Duration labels are in model/DurationLabels.h.

// The commands that put the camera's current device back to automatic
// operation: for exposure, focus and white balance in that order, the
// "continuous" mode if the control offers it, else "auto", else nothing;
// only the commands the controls accept, so 0 to 3.
QList<VrelV2CaptureControlCommand> automaticModeCommands(const VrelV2CaptureControls& controls);

// The exposure-bias range to offer: present only when the camera supports an
// automatic exposure mode ("continuous" or "auto" among its modes) and has a
// finite, non-empty bias range.
std::optional<std::pair<double, double>> exposureBiasRange(const VrelV2CaptureControls& controls);

// The title and detail naming a lens the same way on every screen. A title
// taken from the device's name is outside text: show it as plain text.
std::pair<QString, QString> cameraLensLabel(const VrelV2CaptureControls::Device& device);

} // namespace kavro
