#pragma once

#include "base/Json.h"

#include <array>

namespace kavro {

// The orientation chosen before recording; projects and peer messages store
// it by raw value.
enum class KavroRecordingOrientation { portrait, landscape };

constexpr auto rawValueTable(KavroRecordingOrientation)
{
    return std::to_array<RawValue<KavroRecordingOrientation>>({
        {KavroRecordingOrientation::portrait, "portrait"},
        {KavroRecordingOrientation::landscape, "landscape"},
    });
}

// Clockwise degrees the camera's picture is turned for recording: portrait
// turns it a quarter, landscape keeps it as the sensor delivers it.
constexpr int rotationDegrees(KavroRecordingOrientation orientation)
{
    return orientation == KavroRecordingOrientation::portrait ? 90 : 0;
}

} // namespace kavro
