#pragma once

// How many times longer work takes in this build than in the optimised builds
// the tests' bounds are set for: 1, except in the sanitizer build (Debug,
// AddressSanitizer and UndefinedBehaviorSanitizer), where CMakeLists.txt sets
// it (and scales CTest's time limits by it). A test's bound of time that must
// hold in that build too (a figure compared with a clock, a wait's budget
// near the test's time limit) is multiplied by this and by no other figure.

#include <chrono>

#ifndef KAVRO_TEST_SLOWDOWN
#define KAVRO_TEST_SLOWDOWN 1
#endif

namespace kavro::testing {

inline constexpr int kBuildSlowdown = KAVRO_TEST_SLOWDOWN;

template <typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> scaledForThisBuild(std::chrono::duration<Rep, Period> bound)
{
    return bound * kBuildSlowdown;
}

} // namespace kavro::testing
