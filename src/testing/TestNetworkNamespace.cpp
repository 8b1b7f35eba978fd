/*
 * Moves the calling process or thread into a network namespace by calling setns on a descriptor
 * opened from a path, and reads the run's namespace details from environment variables. A
 * file-level flag records the outcome of joinTestNetworkNamespace, so later calls return true once
 * it has succeeded.
 */
#include "testing/TestNetworkNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

namespace kavro::testing {

namespace {
// Only joinTestNetworkNamespace sets this; a direct joinNetworkNamespace call, as in the USB
// macro, leaves it false.
bool joined = false;
}

bool joinTestNetworkNamespace()
{
    // After a failed join the next call tries again.
    if (joined)
        return true;
    // Static initialisation: no Qt yet, so plain getenv.
    joined = joinNetworkNamespace(std::getenv("KAVRO_TEST_NETNS"));
    return joined;
}

bool joinNetworkNamespace(const char* path)
{
    if (!path || !*path)
        return false;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The descriptor is closed whether or not setns succeeded; a joined namespace stays joined
    // after its descriptor is closed.
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

bool joinedTestNetworkNamespace()
{
    return joined;
}

// Each getter reads the environment on every call and gives an empty string when the variable is
// unset.
QString netnsHostAddress()
{
    return qEnvironmentVariable("KAVRO_TEST_NETNS_HOST_ADDRESS");
}

QString netnsPeerAddress()
{
    return qEnvironmentVariable("KAVRO_TEST_NETNS_PEER_ADDRESS");
}

QString netnsUsbComputer()
{
    return qEnvironmentVariable("KAVRO_TEST_NETNS_USB_COMPUTER");
}

QString netnsUsbPhone()
{
    return qEnvironmentVariable("KAVRO_TEST_NETNS_USB_PHONE");
}

QString netnsUsbInterface()
{
    return qEnvironmentVariable("KAVRO_TEST_NETNS_USB_INTERFACE");
}

QString netnsUsbComputerAddress()
{
    return qEnvironmentVariable("KAVRO_TEST_NETNS_USB_COMPUTER_ADDRESS");
}

QString netnsUsbPhoneAddress()
{
    return qEnvironmentVariable("KAVRO_TEST_NETNS_USB_PHONE_ADDRESS");
}

} // namespace kavro::testing
