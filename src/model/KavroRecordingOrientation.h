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

} // namespace kavro
