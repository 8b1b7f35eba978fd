/*
 * Declares the device roles and link modes, the raw string each takes in JSON through its
 * rawValueTable, and a full list of each for iteration. Tables and lists must stay in step with
 * their enums.
 */
#pragma once

#include "base/Json.h"

#include <QtCore/QList>

namespace kavro {

// A device's role on the nearby link.
enum class VrelLinkRole { vrel, camera, prompter };

// Pairs each role with its string name; renaming a string changes what is written and read.
constexpr auto rawValueTable(VrelLinkRole)
{
    return std::to_array<RawValue<VrelLinkRole>>({
        { VrelLinkRole::vrel, "vrel" },
        { VrelLinkRole::camera, "camera" },
        { VrelLinkRole::prompter, "prompter" },
    });
}

// Which networks the nearby link may use.
enum class VrelLinkMode { localNetwork, nearbyAllowed };

constexpr auto rawValueTable(VrelLinkMode)
{
    return std::to_array<RawValue<VrelLinkMode>>({
        { VrelLinkMode::localNetwork, "localNetwork" },
        { VrelLinkMode::nearbyAllowed, "nearbyAllowed" },
    });
}

// Lists every role in declaration order; a new enum case must be added here and in the table
// above.
inline QList<VrelLinkRole> allVrelLinkRoles()
{
    return { VrelLinkRole::vrel, VrelLinkRole::camera, VrelLinkRole::prompter };
}

inline QList<VrelLinkMode> allVrelLinkModes()
{
    return { VrelLinkMode::localNetwork, VrelLinkMode::nearbyAllowed };
}

} // namespace kavro
