#include "base/ConnectionSource.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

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
        // Every address of a /64 is one host's.
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        // A scope is part of the source: the same prefix on another link is
        // another network.
        {"fe80::1%eth0", "fe80::/64%eth0"},
        {"fe80::abcd:1%eth0", "fe80::/64%eth0"},
        {"fe80::1%eth1", "fe80::/64%eth1"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const QHostAddress address(QString::fromLatin1(c.address));
        EXPECT_EQ(address.isNull(), !*c.address);
        EXPECT_EQ(connectionSource(address), QString::fromLatin1(c.source));
    }
}

// What a bound compares: one source or two.
TEST(ConnectionSource, OneHostIsOneSourceAndTwoNetworksAreTwo)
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
        {"2001:db8:0:1::1", "2001:db9:0:1::1", false},
        {"fe80::1%eth0", "fe80::2%eth0", true},
        {"fe80::1%eth0", "fe80::1%eth1", false},
        {"fe80::1%eth0", "fe80::1", false},
        {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false},
        {"::ffff:192.0.2.7", "::192.0.2.7", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " / " + c.second);
        const QHostAddress first(QString::fromLatin1(c.first));
        const QHostAddress second(QString::fromLatin1(c.second));
        ASSERT_FALSE(first.isNull());
        ASSERT_FALSE(second.isNull());
        EXPECT_EQ(connectionSource(first) == connectionSource(second), c.same);
    }
}

} // namespace
} // namespace kavro
