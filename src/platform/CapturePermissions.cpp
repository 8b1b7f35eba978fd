/*
 * Answers every capture request with a grant at once.
 */
#include "platform/CapturePermissions.h"

namespace kavro {

QCoro::Task<bool> SystemCapturePermissions::requestAccess(CaptureMedium)
{
    co_return true;
}

} // namespace kavro
