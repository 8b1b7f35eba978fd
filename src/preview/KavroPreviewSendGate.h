#pragma once

#include "preview/KavroPreviewCadence.h"

#include <QtCore/QUuid>

#include <optional>

namespace kavro {

// The cadence plus one frame in flight for a sender: a frame is admitted
// only while none is in flight and the cadence admits it.
struct KavroPreviewSendGate {
    std::optional<QUuid> activeToken;
    KavroPreviewCadence cadence;

    // A token for the admitted frame, or nothing. While a frame is in
    // flight the cadence is not consulted at all.
    std::optional<QUuid> admit(double time);
    // Frees the gate when the token is the active one.
    void complete(const QUuid& token);
};

} // namespace kavro
