// This host's networks, as the source rule reads them: the prefixes of the
// interfaces in the network namespace of the calling thread.
#include "base/ConnectionSource.h"

#include "testing/OwnNetworkNamespace.h"
#include "testing/TestServices.h"

#include <gtest/gtest.h>

#include <QtTest/QTest>

#include <unistd.h>

namespace kavro::testing {
namespace {

std::string sourceOf(const char* address)
{
    return connectionSource(QHostAddress(QString::fromLatin1(address))).toStdString();
}

TEST(LocalNetworks, AreTheInterfacesOfTheCallingThreadsNamespace)
{
    KAVRO_REQUIRE_SERVICE("netns");
    if (::geteuid() != 0)
        GTEST_SKIP() << "making network namespaces needs root";
    OwnNetworkNamespace lan({QStringLiteral("fd31:0:0:5::1/64"), QStringLiteral("fd31:0:1:10::1/60")});
    OwnNetworkNamespace elsewhere;
    ASSERT_TRUE(lan.ready());
    ASSERT_TRUE(elsewhere.ready());

    ASSERT_TRUE(lan.enter());
    EXPECT_EQ(sourceOf("fd31:0:0:5::9"), "fd31:0:0:5::9");
    EXPECT_EQ(sourceOf("fd31:0:1:1f::9"), "fd31:0:1:1f::9");
    EXPECT_EQ(sourceOf("fd31:0:1:20::9"), "fd31:0:1:20::/64");
    EXPECT_EQ(sourceOf("fd31:0:0:6::9"), "fd31:0:0:6::/64");

    // Another namespace is read afresh at once, whatever the last read's age.
    ASSERT_TRUE(elsewhere.enter());
    EXPECT_EQ(sourceOf("fd31:0:0:5::9"), "fd31:0:0:5::/64");
    ASSERT_TRUE(elsewhere.leave());
    EXPECT_EQ(sourceOf("fd31:0:0:5::9"), "fd31:0:0:5::9");

    // A network joined later is read within the last read's age.
    ASSERT_TRUE(lan.configure("addr add fd31:0:0:6::1/64 dev lo nodad\n"));
    EXPECT_TRUE(QTest::qWaitFor([] { return sourceOf("fd31:0:0:6::9") == "fd31:0:0:6::9"; },
                                10 * LocalNetworks::maximumAgeMs));
    ASSERT_TRUE(lan.leave());
}

} // namespace
} // namespace kavro::testing
