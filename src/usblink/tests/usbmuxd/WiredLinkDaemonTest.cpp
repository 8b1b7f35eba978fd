// The USB camera link against the real daemon of the test run, which has no
// device attached: the usbmux attempt finds nothing and the link falls
// through to the USB network route on the same scan.
#include "testing/TestServices.h"
#include "usblink/tests/WiredLinkTestSupport.h"

namespace kavro::testing {
namespace {

class WiredLinkDaemon : public WiredLinkTest {};

TEST_F(WiredLinkDaemon, NoDeviceFallsThroughToTheNetworkRoute)
{
    KAVRO_REQUIRE_SERVICE("usbmuxd");
    KavroWiredCameraLink::Options o = options();
    o.usbmux = UsbmuxOptions { serviceAddress("usbmuxd") };
    makeLink(o);
    start();
    ASSERT_TRUE(waitForStatus(kPlugIn)) << qPrintable(statuses.join(" | "));
    EXPECT_EQ(statuses, (QStringList { "Waiting for a same-account USB camera.", kPlugIn }));
    EXPECT_EQ(link->fd(), -1);
    EXPECT_EQ(daemonRequests(), 0) << "the fake daemon was not asked";
    // And again after each retry.
    const int reads = interfaces->reads;
    EXPECT_TRUE(spinUntil([&] { return interfaces->reads >= reads + 2; }, 5s));
    EXPECT_EQ(link->status(), kPlugIn);
}

} // namespace
} // namespace kavro::testing
