// The client against the real usbmuxd daemon of the test run (started with
// hotplug off, so no device is attached).
#include "testing/TestServices.h"
#include "usblink/Usbmux.h"

#include <gtest/gtest.h>

namespace kavro::testing {
namespace {

TEST(UsbmuxDaemon, ListsNoDeviceAndRefusesToConnectToAnAbsentOne)
{
    KAVRO_REQUIRE_SERVICE("usbmuxd");
    const UsbmuxOptions options { serviceAddress("usbmuxd") };
    EXPECT_TRUE(usbmuxListDevices(options).isEmpty());
    try {
        usbmuxConnect(1, 52381, options);
        ADD_FAILURE() << "connected";
    } catch (const UsbmuxError& error) {
        EXPECT_EQ(error.kind(), UsbmuxError::Kind::connectFailed);
        EXPECT_EQ(error.number(), 2);
        EXPECT_EQ(error.message(), "usbmux Connect failed (Number=2)");
    }
    // The daemon serves one request per connection again and again.
    EXPECT_TRUE(usbmuxListDevices(options).isEmpty());
}

} // namespace
} // namespace kavro::testing
