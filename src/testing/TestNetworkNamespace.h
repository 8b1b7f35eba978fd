#pragma once

// The network namespace the `netns` test service made for this run. A test
// executable joins it before any thread starts, so that every socket the
// process opens (and every thread it starts) lives in the namespace and
// nothing reaches the machine's own interfaces.

#include <QtCore/QString>

namespace kavro::testing {

// Joins the namespace named by KAVRO_TEST_NETNS. Returns false when it is
// not set or cannot be joined (then the process stays where it was).
bool joinTestNetworkNamespace();

// Whether this process has joined the namespace.
bool joinedTestNetworkNamespace();

// The two addresses of the namespace's veth pair.
QString netnsHostAddress();
QString netnsPeerAddress();

} // namespace kavro::testing

// Put once at namespace scope in a test file of a `netns` test executable:
// joins during static initialisation, before main() starts any thread.
#define KAVRO_JOIN_TEST_NETWORK_NAMESPACE()                                                  \
    [[maybe_unused]] static const bool kavroJoinedTestNetworkNamespace =                   \
        ::kavro::testing::joinTestNetworkNamespace()
