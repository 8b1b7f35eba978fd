#pragma once

#include "sony/SonyCameraMovie.h"

#include <QtCore/QString>

namespace kavro {

// A camera original imported into a verified, retained file.
struct SonyOriginalTransferResult {
    QString path;   // the retained file
    qint64 bytes = 0;
    QString sha256; // 64 lowercase hexadecimal characters
    SonyCameraMovie movie;

    bool operator==(const SonyOriginalTransferResult&) const = default;
};

} // namespace kavro
