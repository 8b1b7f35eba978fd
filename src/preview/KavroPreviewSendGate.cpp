/*
 * Admits one frame in flight at a time: a fresh random token is issued when none is active and the
 * cadence agrees, and only that token frees the gate.
 */
#include "preview/KavroPreviewSendGate.h"

namespace kavro {

std::optional<QUuid> KavroPreviewSendGate::admit(double time)
{
    if (activeToken)
        return std::nullopt;
    if (!cadence.admit(time))
        return std::nullopt;
    activeToken = QUuid::createUuid();
    return activeToken;
}

void KavroPreviewSendGate::complete(const QUuid& token)
{
    if (activeToken && *activeToken == token)
        activeToken.reset();
}

} // namespace kavro
