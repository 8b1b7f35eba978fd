#pragma once

#include "protocol/VrelLinkRole.h"

#include <QtCore/QString>

namespace kavro {

struct VrelLinkMessage;

// One discovered or connected device as the link engine publishes it.
struct VrelLinkPeer {
    QString id;
    QString name;
    QString platform;
    VrelLinkRole role = VrelLinkRole::vrel;
    QString connectionState;
    bool isConnected = false;
    bool isAvailable = false;
    QString observedPath;
    bool supportsOriginalFiles = false;
    bool supportsSessionControl = false;
    bool supportsPrompterSeek = false;
    bool supportsWatchControl = false;
    bool supportsH264Preview = false;
    bool isAccountVerified = false;

    static constexpr qsizetype maximumNameCharacters = 60;
    static constexpr qsizetype maximumPlatformCharacters = 20;

    // Takes from a hello the name (first 60 characters), the platform (first
    // 20), each "Device" when absent, the role ("vrel" when absent) and the
    // capability flags. Identity and connection state stay the caller's.
    void applyHello(const VrelLinkMessage& hello);

    bool operator==(const VrelLinkPeer&) const = default;
};

} // namespace kavro
