/*
 * Turns what a camera backend reports into the protocol's camera records: the active format with a
 * whole-number rate, the list of recording formats a peer may choose from, a device's description,
 * and a preference for automatic exposure, focus and white balance. The routines are static and
 * keep no state. Each overload taking a CameraBackend reads the backend and hands its answers to
 * the overload that takes plain values.
 */
#include "capture/MacCaptureRoutines.h"

#include "capture/MacCaptureController.h"

#include <QtCore/QMap>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace kavro {

using Format = VrelV2CameraCapabilities::Format;
using CaptureError = MacCaptureController::CaptureError;

// Examples: 29.97 rounds to 30; 0.4 rounds to 0 and is clamped to 1; 300 becomes 240; NaN,
// infinity, zero or a negative rate keep the default 30.
Format MacCaptureRoutines::activeFormat(const CameraActiveFormat& active)
{
    qint32 fps = 30;
    const double rate = active.frameRate;
    if (std::isfinite(rate) && rate > 0) {
        // std::round rounds halves away from zero; the clamp comes after it.
        const double rounded = std::round(rate);
        fps = static_cast<qint32>(std::clamp(rounded, 1.0, 240.0));
    }
    return Format{active.resolution.width(), active.resolution.height(), fps};
}

Format MacCaptureRoutines::activeFormat(CameraBackend& of)
{
    return activeFormat(of.activeFormat());
}

QList<Format> MacCaptureRoutines::formatList(const QList<CameraFormat>& formats, const CameraActiveFormat& active)
{
    // Keyed by identifier, so that one size and rate offered by several
    // formats (pixel layouts) counts once.
    QMap<QString, Format> offered;
    for (const CameraFormat& format : formats) {
        // A format whose range is 1…30 yields entries at 24, 25 and 30; one whose range is 1…60
        // yields all five candidates.
        for (const int rate : kCandidateFrameRates) {
            const double r = rate;
            if (format.minFrameRate <= r && format.maxFrameRate >= r) {
                const Format entry{format.resolution.width(), format.resolution.height(), rate};
                offered.insert(entry.id(), entry);
            }
        }
    }
    // The active entry is taken out of the others and put first, so it appears once even when a
    // candidate matches it, and appears even when no format offers it.
    const Format current = activeFormat(active);
    const QString currentID = current.id();

    QList<Format> others;
    for (const Format& entry : std::as_const(offered)) {
        if (entry.id() != currentID)
            others.append(entry);
    }
    std::sort(others.begin(), others.end(), [](const Format& a, const Format& b) {
        return std::tie(a.width, a.height, a.fps) < std::tie(b.width, b.height, b.fps);
    });
    // Trimming to one less than the cap leaves room for the active entry, so the result has at
    // most kMaximumFormats entries; 40 others, for example, are cut to 31.
    if (others.size() >= kMaximumFormats)
        others.resize(kMaximumFormats - 1);

    QList<Format> result{current};
    result.append(others);
    return result;
}

QList<Format> MacCaptureRoutines::formatList(CameraBackend& of)
{
    const std::optional<QString> open = of.openCameraId();
    if (!open)
        throw CaptureError::input();
    return formatList(of.formats(*open), of.activeFormat());
}

VrelV2CaptureControls::Device MacCaptureRoutines::describe(const CameraDevice& device)
{
    VrelV2CaptureControls::Device described;
    described.id = device.id;
    described.name = device.name;
    switch (device.position) {
    case CameraPosition::front:
        described.position = QStringLiteral("front");
        break;
    case CameraPosition::back:
        described.position = QStringLiteral("back");
        break;
    case CameraPosition::unspecified:
        described.position = QStringLiteral("unspecified");
        break;
    }
    return described;
}

void MacCaptureRoutines::preferAutomaticModes(CameraBackend& on)
{
    // The controls are set in this order, so an exception from one leaves the later ones
    // untouched; the mode that setMode returns is not checked.
    for (const CameraControl control : {CameraControl::exposure, CameraControl::focus, CameraControl::whiteBalance}) {
        if (on.supportedModes(control).contains(CameraControlMode::continuous))
            on.setMode(control, CameraControlMode::continuous);
    }
}

} // namespace kavro
