#include "testing/TestNetworkNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

namespace kavro::testing {

namespace {
bool joined = false;
}

bool joinTestNetworkNamespace()
{
    if (joined)
        return true;
    // Static initialisation: no Qt yet, so plain getenv.
    const char* path = std::getenv("KAVRO_TEST_NETNS");
    if (!path || !*path)
        return false;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    joined = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return joined;
}

bool joinedTestNetworkNamespace()
{
    return joined;
}

QString netnsHostAddress()
{
    return qEnvironmentVariable("KAVRO_TEST_NETNS_HOST_ADDRESS");
}

QString netnsPeerAddress()
{
    return qEnvironmentVariable("KAVRO_TEST_NETNS_PEER_ADDRESS");
}

} // namespace kavro::testing
