#include "base/ConnectionSource.h"
#include "base/ConnectionSourceRule.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kavro {
namespace {

// "192.0.2.7", "2001:db8::1" or "fe80::1%3" (the scope an interface index),
// as accept() fills it in, port and flow label included.
SocketAddress socketAddress(const char* text)
{
    SocketAddress result;
    std::string address = text;
    unsigned scope = 0;
    if (const auto percent = address.find('%'); percent != std::string::npos) {
        scope = unsigned(std::stoul(address.substr(percent + 1)));
        address.resize(percent);
    }
    auto* in = reinterpret_cast<sockaddr_in*>(&result.storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&result.storage);
    if (::inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(40001);
        result.length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(40001);
        in6->sin6_flowinfo = htonl(0x12345);
        in6->sin6_scope_id = scope;
        result.length = sizeof(sockaddr_in6);
    } else {
        ADD_FAILURE() << text;
    }
    return result;
}

LocalNetworks::Prefix prefix(const char* address, int length)
{
    LocalNetworks::Prefix result;
    EXPECT_EQ(::inet_pton(AF_INET6, address, result.address.data()), 1) << address;
    result.length = length;
    return result;
}

// A host on the LAN 2001:db8:1:2::/64, with a ULA /48 on another interface.
LocalNetworks lan()
{
    return {{prefix("2001:db8:1:2::10", 64), prefix("fd00:aa:bb::1", 48), prefix("::1", 128)}};
}

TEST(ConnectionSource, NamesTheSourceABoundCounts)
{
    struct Case {
        const char* address;
        const char* source;
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"127.0.0.2", "127.0.0.2"},
        // What a dual-stack listener sees of an IPv4 client.
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"::ffff:c000:207", "192.0.2.7"},
        // Off the local network, every address of a /64 is one host's.
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"2001:db8:1:3:ffff:ffff:ffff:ffff", "2001:db8:1:3::/64"},
        {"2001:db8:1:4::1", "2001:db8:1:4::/64"},
        {"fd00:aa:cc::1", "fd00:aa:cc::/64"},
        {"::2", "::/64"},
        // On it, each sender is its own.
        {"2001:db8:1:2::1", "2001:db8:1:2::1"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2:ffff:ffff:ffff:ffff"},
        {"fd00:aa:bb:7::1", "fd00:aa:bb:7::1"},
        {"::1", "::1"},
        // A link-local sender with the scope it came in on: the same address
        // on another link is another sender.
        {"fe80::1%2", "fe80::1%2"},
        {"fe80::abcd:1%2", "fe80::abcd:1%2"},
        {"fe80::1%3", "fe80::1%3"},
        {"febf::1%3", "febf::1%3"},
        // Link-local even without one.
        {"fe80::1", "fe80::1"},
        // Scoped: on one of this host's links.
        {"2001:db8:9::1%4", "2001:db8:9::1%4"},
        {"fec0::1", "fec0::/64"},
    };
    const LocalNetworks local = lan();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const SocketAddress address = socketAddress(c.address);
        EXPECT_EQ(connectionSource(address.get(), address.length, local).toStdString(), c.source);
    }
}

// What a bound compares: one source or two.
TEST(ConnectionSource, OneHostIsOneSourceAndTwoSendersBesideUsAreTwo)
{
    struct Case {
        const char* first;
        const char* second;
        bool same;
    };
    const Case cases[] = {
        {"192.0.2.7", "::ffff:192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"2001:db8:0:1::1", "2001:db8:0:1:8000::99", true},
        {"2001:db8:0:1::1", "2001:db8:0:2::1", false},
        {"2001:db8:0:1::1", "2001:db8:1:1::1", false},
        {"2001:db8:1:2::1", "2001:db8:1:2::2", false},
        {"fe80::1%2", "fe80::2%2", false},
        {"fe80::1%2", "fe80::1%3", false},
        {"fe80::1%2", "fe80::1%2", true},
        {"fe80::1%2", "fe80::1", false},
        {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false},
        {"::ffff:192.0.2.7", "::192.0.2.7", false},
    };
    const LocalNetworks local = lan();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " / " + c.second);
        const SocketAddress first = socketAddress(c.first);
        const SocketAddress second = socketAddress(c.second);
        EXPECT_EQ(connectionSource(first.get(), first.length, local)
                      == connectionSource(second.get(), second.length, local),
                  c.same);
    }
}

TEST(ConnectionSource, AnAddressTooShortOrOfAnotherFamilyIsNoSource)
{
    const SocketAddress v4 = socketAddress("192.0.2.7");
    const SocketAddress v6 = socketAddress("fe80::1%2");
    EXPECT_EQ(connectionSource(v4.get(), sizeof(sockaddr_in) - 1, {}), QString());
    EXPECT_EQ(connectionSource(v6.get(), sizeof(sockaddr_in6) - 1, {}), QString());
    EXPECT_EQ(connectionSource(v6.get(), 1, {}), QString());
    EXPECT_EQ(connectionSource(nullptr, 0, {}), QString());
    SocketAddress other;
    other.storage.ss_family = AF_UNIX;
    EXPECT_EQ(connectionSource(other.get(), sizeof other.storage, {}), QString());
}

TEST(ConnectionSource, APrefixCoversItsLengthInBits)
{
    struct Case {
        const char* prefix;
        int length;
        const char* address;
        bool inside;
    };
    const Case cases[] = {
        {"2001:db8:1:2::", 64, "2001:db8:1:2:ffff::1", true},
        {"2001:db8:1:2::", 64, "2001:db8:1:3::1", false},
        {"2001:db8:1:2::", 63, "2001:db8:1:3::1", true},
        {"2001:db8:1:2::", 63, "2001:db8:1:4::1", false},
        {"2001:db8::1", 128, "2001:db8::1", true},
        {"2001:db8::1", 128, "2001:db8::2", false},
        {"2001:db8::", 0, "fd00::1", true},
        {"2001:db8::", 129, "2001:db8::", false},
        {"2001:db8::", -1, "2001:db8::", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + "/" + std::to_string(c.length) + " " + c.address);
        const LocalNetworks local {{prefix(c.prefix, c.length)}};
        std::array<quint8, 16> address {};
        ASSERT_EQ(::inet_pton(AF_INET6, c.address, address.data()), 1);
        EXPECT_EQ(local.contains(address), c.inside);
    }
}

// The address a listener makes of what accept() gave it keeps the scope,
// and the rule reads a scope given as a number or as the interface's name
// (as QAbstractSocket::peerAddress() gives it) alike.
TEST(ConnectionSource, AQHostAddressKeepsItsScope)
{
    const SocketAddress accepted = socketAddress("fe80::1%1");
    const QHostAddress address = scopedAddress(accepted.get());
    EXPECT_EQ(address.scopeId(), QStringLiteral("1"));
    EXPECT_EQ(connectionSource(address), QStringLiteral("fe80::1%1"));
    // Index 1 is the loopback interface, named "lo" on Linux.
    EXPECT_EQ(connectionSource(QHostAddress(QStringLiteral("fe80::1%lo"))), QStringLiteral("fe80::1%1"));
    EXPECT_EQ(connectionSource(QHostAddress(QStringLiteral("fe80::1%2"))), QStringLiteral("fe80::1%2"));
    EXPECT_EQ(connectionSource(QHostAddress(QStringLiteral("::ffff:192.0.2.7"))), QStringLiteral("192.0.2.7"));
    EXPECT_EQ(connectionSource(QHostAddress(QStringLiteral("192.0.2.7"))), QStringLiteral("192.0.2.7"));
    EXPECT_EQ(connectionSource(QHostAddress()), QString());
    EXPECT_EQ(scopedAddress(socketAddress("192.0.2.7").get()), QHostAddress(QStringLiteral("192.0.2.7")));
}

// Out of descriptors this host's networks cannot be read. Kept, that failed
// read would make every sender on the local network count as its whole /64
// until the next read; the last good read stands in instead, and the next
// call with descriptors back reads afresh.
TEST(ConnectionSource, AFailedReadOfThisHostsNetworksIsNotKept)
{
    const std::size_t before = LocalNetworks::ofThisHost()->prefixes.size();
    // Past the age at which the shared read is read again.
    std::this_thread::sleep_for(std::chrono::milliseconds(LocalNetworks::maximumAgeMs + 100));
    rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit lowered = limit;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> taken;
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0))
        taken.push_back(fd);
    const int error = errno;
    const bool readOutOfDescriptors = LocalNetworks::read().has_value();
    const std::size_t kept = LocalNetworks::ofThisHost()->prefixes.size();
    for (const int fd : taken)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_EQ(error, EMFILE);
    EXPECT_FALSE(readOutOfDescriptors);
    EXPECT_EQ(kept, before);
    EXPECT_EQ(LocalNetworks::ofThisHost()->prefixes.size(), before);
}

} // namespace
} // namespace kavro
