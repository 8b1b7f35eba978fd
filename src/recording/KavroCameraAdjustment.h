#pragma once

#include "base/Json.h"

#include <array>

namespace kavro {

// A camera setting a slider changes by one number. The queue turns it into a
// complete command only when it sends it, against the camera's controls of
// that moment, so that two related changes (ISO then shutter, temperature
// then tint) compose instead of overwriting each other.
enum class KavroCameraAdjustment {
    exposureBias, // in the unit of the controls' bias
    iso,          // in the unit of the controls' iso
    shutter,      // exposure duration, in the unit of the controls' duration
    temperature,  // white-balance temperature in kelvin
    tint,         // white-balance tint
    focus,        // lens position 0…1
};

constexpr auto rawValueTable(KavroCameraAdjustment)
{
    using A = KavroCameraAdjustment;
    return std::to_array<RawValue<A>>({
        {A::exposureBias, "exposureBias"},
        {A::iso, "iso"},
        {A::shutter, "shutter"},
        {A::temperature, "temperature"},
        {A::tint, "tint"},
        {A::focus, "focus"},
    });
}

} // namespace kavro
