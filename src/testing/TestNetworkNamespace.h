#pragma once

// The network namespace the `netns` test service made for this run. A test
// executable joins it before any thread starts, so that every socket the
// process opens (and every thread it starts) lives in the namespace and
// nothing reaches the machine's own interfaces.

#include <QtCore/QString>

#include <cstdlib>

namespace kavro::testing {

// Joins the namespace named by KAVRO_TEST_NETNS. Returns false when it is
// not set or cannot be joined (then the process stays where it was).
bool joinTestNetworkNamespace();

// Joins the network namespace at `path` (a /run/netns entry). Returns false
// when the path is empty or cannot be joined. Called before any thread
// starts, it moves the whole process; called on a thread of its own, only
// that thread (and the sockets it opens from then on).
bool joinNetworkNamespace(const char* path);

// Whether this process has joined the namespace.
bool joinedTestNetworkNamespace();

// The two addresses of the namespace's veth pair.
QString netnsHostAddress();
QString netnsPeerAddress();

// The USB network pair: the computer's and the phone's namespaces, the
// computer's interface and the two addresses (the phone's is the router).
QString netnsUsbComputer();
QString netnsUsbPhone();
QString netnsUsbInterface();
QString netnsUsbComputerAddress();
QString netnsUsbPhoneAddress();

} // namespace kavro::testing

// Put once at namespace scope in a test file of a `netns` test executable:
// joins during static initialisation, before main() starts any thread.
#define KAVRO_JOIN_TEST_NETWORK_NAMESPACE()                                                  \
    [[maybe_unused]] static const bool kavroJoinedTestNetworkNamespace =                   \
        ::kavro::testing::joinTestNetworkNamespace()

// The same for a test executable that plays the computer of the USB network
// pair: joins KAVRO_TEST_NETNS_USB_COMPUTER during static initialisation.
#define KAVRO_JOIN_USB_COMPUTER_NETWORK_NAMESPACE()                                         \
    [[maybe_unused]] static const bool kavroJoinedUsbComputerNamespace =                   \
        ::kavro::testing::joinNetworkNamespace(std::getenv("KAVRO_TEST_NETNS_USB_COMPUTER"))
