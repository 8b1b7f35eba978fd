/*
 * Names the three device roles and converts them to and from their stored, capitalized text.
 */
#pragma once

#include <QtCore/QString>

#include <optional>

namespace kavro {

// The role this device takes among the account's devices.
enum class KavroDeviceRole { control, teleprompter, camera };

inline QString rawValue(KavroDeviceRole role)
{
    switch (role) {
    case KavroDeviceRole::control:
        return QStringLiteral("Control");
    case KavroDeviceRole::teleprompter:
        return QStringLiteral("Teleprompter");
    case KavroDeviceRole::camera:
        return QStringLiteral("Camera");
    }
    // Reached only for a value outside the three enumerators, such as one cast from an integer; it
    // falls back to the control role's text.
    return QStringLiteral("Control");
}

inline std::optional<KavroDeviceRole> deviceRoleFromRawValue(const QString& text)
{
    // Matching is exact and case-sensitive: only "Camera" gives the camera role, while "camera"
    // gives nothing.
    for (KavroDeviceRole role : {KavroDeviceRole::control, KavroDeviceRole::teleprompter, KavroDeviceRole::camera})
        if (rawValue(role) == text)
            return role;
    return std::nullopt;
}

} // namespace kavro
