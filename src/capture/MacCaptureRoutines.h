#pragma once

// The camera routines the capture driver runs on its queue: the recording
// formats a camera offers, the identity of its active format, its
// description in the controls record and the preference for automatic modes.

#include "platform/CameraBackend.h"
#include "protocol/VrelV2CameraCapabilities.h"
#include "protocol/VrelV2CaptureControls.h"

#include <QtCore/QList>

namespace kavro {

struct MacCaptureRoutines {
    // The frame rates a format is offered at, when its range allows them.
    static constexpr int kCandidateFrameRates[] = {24, 25, 30, 50, 60};
    // The list holds the active entry and at most this many others.
    static constexpr int kMaximumFormats = 32;

    // The recording formats of the camera open in `of`: the active entry
    // first (whatever its rate), then the distinct entries of the candidate
    // rates that the camera's formats allow, smallest first (by width, then
    // height, then rate), at most kMaximumFormats in all.
    static QList<VrelV2CameraCapabilities::Format> formatList(CameraBackend& of);
    static QList<VrelV2CameraCapabilities::Format> formatList(const QList<CameraFormat>& formats,
                                                              const CameraActiveFormat& active);
    // The open camera's active format: its size and its rate rounded to a
    // whole number (halves away from zero) within 1…240; a rate that is not
    // a positive finite number counts as 30.
    static VrelV2CameraCapabilities::Format activeFormat(CameraBackend& of);
    static VrelV2CameraCapabilities::Format activeFormat(const CameraActiveFormat& active);

    // A camera as the controls record names it. This platform tells no
    // built-in camera from an external one, so the position is the one the
    // platform reports and no lens kind is given.
    static VrelV2CaptureControls::Device describe(const CameraDevice& device);

    // Exposure, focus and white balance of the open camera each set to its
    // continuous automatic mode when the camera offers it; otherwise left as
    // they are (this platform has no one-shot automatic mode, and the locked
    // mode is never chosen). Errors of the camera are passed on.
    static void preferAutomaticModes(CameraBackend& on);
};

} // namespace kavro
