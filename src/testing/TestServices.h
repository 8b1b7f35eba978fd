#pragma once

#include <QtCore/QString>
#include <gtest/gtest.h>

namespace kavro::testing {

// The address a system service started for the test run exported, or an empty
// string. Services are started by scripts/test; each exports
// KAVRO_TEST_<LABEL> with its address.
QString serviceAddress(const char* label);

// True when the run demands every service (scripts/test sets
// KAVRO_TEST_REQUIRE_SERVICES=1): a missing service is then a failure, not a skip.
bool servicesRequired();

} // namespace kavro::testing

// Skips the current test when the service is absent and the tests were started
// by hand; fails it under scripts/test (and so in CI).
#define KAVRO_REQUIRE_SERVICE(label)                                                          \
    do {                                                                                      \
        if (::kavro::testing::serviceAddress(label).isEmpty()) {                              \
            if (::kavro::testing::servicesRequired())                                         \
                FAIL() << "service '" << (label) << "' was not started for this test run";   \
            else                                                                              \
                GTEST_SKIP() << "service '" << (label) << "' is not running";                 \
        }                                                                                     \
    } while (false)
