/*
 * Moves the open import request through its phases. Each method returns whether `id` matches the
 * open request, and changes nothing when it does not.
 */
#include "projects/KavroVideoImportPresentation.h"

namespace kavro {

bool KavroVideoImportPresentation::beginLoading(const QUuid& id)
{
    if (requestID != id)
        return false;
    // There is no phase check, so a request that is choosing or already loading becomes loading.
    phase = Phase::loading;
    return true;
}

bool KavroVideoImportPresentation::cancelChoosing(const QUuid& id)
{
    if (requestID != id || phase != Phase::choosing)
        return false;
    requestID.reset();
    phase.reset();
    return true;
}

bool KavroVideoImportPresentation::finish(const QUuid& id)
{
    if (requestID != id)
        return false;
    requestID.reset();
    phase.reset();
    return true;
}

} // namespace kavro
