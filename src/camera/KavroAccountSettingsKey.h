#pragma once

// The settings keys of values kept per account ("KavroVrel.cameraOrientation.",
// "KavroVrel.cameraPreferences.", "KavroVrel.recordingPreferences." …): the
// prefix followed by the account digest, so that account deletion, which
// removes exactly these keys, finds every one of them.

#include "platform/AccountKey.h"

#include <QtCore/QString>

#include <optional>

namespace kavro::camera_detail {

inline QString accountSettingsKey(const QString& prefix, const std::optional<QString>& accountID)
{
    return prefix + accountDigest(accountID);
}

} // namespace kavro::camera_detail
