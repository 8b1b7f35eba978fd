#pragma once

#include "coordination/ui/KavroPrompterCanvas.h"

#include <QtTest/QTest>
#include <gtest/gtest.h>

namespace kavro::testing {

// Lets the event loop run until the canvas's layout has arrived from its
// worker.
inline void waitForLayout(const KavroPrompterCanvas& canvas)
{
    EXPECT_TRUE(QTest::qWaitFor([&] { return !canvas.layingOut(); }, 10000));
}

// Lets the canvas finish what it does between frames: its layout, every
// wanted line's image and a full pool of spare images.
inline void finishCanvas(KavroPrompterCanvas& canvas)
{
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            while (canvas.prepareNextLine()) {
            }
            return !canvas.waitsForWorker();
        },
        10000));
}

} // namespace kavro::testing
