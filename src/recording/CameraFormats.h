#pragma once

#include "protocol/VrelV2CameraCapabilities.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <optional>

namespace kavro {

// A camera's list of formats as the quality panel offers it: one choice per
// resolution, then the frame rates of that resolution. A resolution key is
// the width, a lower-case x and the height ("1920x1080"). Pure functions.

QString cameraResolutionKey(const VrelV2CameraCapabilities::Format& format);

// The formats of each resolution key, each list in the order of `formats`.
QMap<QString, QList<VrelV2CameraCapabilities::Format>>
cameraFormatsByResolution(const QList<VrelV2CameraCapabilities::Format>& formats);

// The distinct frame rates of the resolution, ascending; empty when none.
QList<qint32> cameraFrameRates(const QList<VrelV2CameraCapabilities::Format>& formats, const QString& resolutionKey);

// The format of the resolution with the wanted frame rate, else the one whose
// rate is nearest (the earlier one on a tie); nothing when the camera has no
// format of that resolution.
std::optional<VrelV2CameraCapabilities::Format>
cameraFormatChoice(const QList<VrelV2CameraCapabilities::Format>& formats, const QString& resolutionKey, qint32 fps);

// "720p", "1080p" or "4K" for those sizes in either orientation, else
// "W × H" in the order given.
QString cameraResolutionLabel(qint32 width, qint32 height);

} // namespace kavro
