/*
 * Waits for queued thread-pool work, flushes all C output streams, then calls _exit, except in
 * address-sanitizer builds.
 */
#include "platform/ProcessEnd.h"

#include <QtCore/QThreadPool>

#include <cstdio>

#include <unistd.h>

namespace kavro {

void endProcessWithoutLibraryTeardown(int status)
{
    QThreadPool::globalInstance()->waitForDone();
#if defined(__SANITIZE_ADDRESS__)
    (void)status;
#else
    std::fflush(nullptr);
    ::_exit(status);
#endif
}

} // namespace kavro
