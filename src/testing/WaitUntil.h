#pragma once

// QTest's QTRY_ macros return silently when they time out outside a QTest
// run (the failure has no logger and the test body just returns, so the test
// passes); these waits fail the test instead.

#include <QtTest/QTest>
#include <gtest/gtest.h>

#define WAIT_UNTIL_FOR(condition, timeout) \
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(condition); }, timeout)) << #condition
#define WAIT_UNTIL(condition) WAIT_UNTIL_FOR(condition, 10000)
