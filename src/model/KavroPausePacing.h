#pragma once

#include "base/Json.h"

#include <array>

namespace kavro {

// How pauses are cut: following one of two presets, or the user's own
// settings ("custom"). Stored by raw value.
enum class KavroPausePacing { natural, tight, custom };

constexpr auto rawValueTable(KavroPausePacing)
{
    return std::to_array<RawValue<KavroPausePacing>>({
        {KavroPausePacing::natural, "natural"},
        {KavroPausePacing::tight, "tight"},
        {KavroPausePacing::custom, "custom"},
    });
}

} // namespace kavro
