/*
 * Supplies each thread's resume context for SonyIOGate.
 */
#include "sony/SonyIOGate.h"

namespace kavro::detail {

QObject* sonyResumeContext()
{
    // Created on first use in each thread and destroyed when that thread ends.
    thread_local QObject context;
    return &context;
}

} // namespace kavro::detail
