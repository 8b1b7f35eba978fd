#include "app/KavroMainWindow.h"
#include "app/KavroVrelApp.h"

#include <QtTest/QTest>
#include <gtest/gtest.h>

namespace kavro {
namespace {

TEST(KavroVrelApp, ShowsOneWindowWithTitleAndSizes)
{
    KavroVrelApp app;
    app.show();
    KavroMainWindow* window = app.mainWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    EXPECT_EQ(window->windowTitle(), QStringLiteral("Kavro Vrel"));
    EXPECT_EQ(window->objectName(), QStringLiteral("main"));
    EXPECT_EQ(window->size(), QSize(780, 840));
    EXPECT_EQ(window->minimumSize(), QSize(480, 640));

    // The window cannot be made smaller than its minimum.
    window->resize(100, 100);
    EXPECT_GE(window->width(), 480);
    EXPECT_GE(window->height(), 640);
}

} // namespace
} // namespace kavro
