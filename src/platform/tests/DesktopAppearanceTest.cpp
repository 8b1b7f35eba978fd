// The desktop's appearance read from a portal over a real D-Bus daemon.
#include "platform/DesktopAppearance.h"

#include "testing/AsyncTest.h"
#include "testing/FakeDesktopPortal.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <gtest/gtest.h>

namespace kavro {
namespace {

using testing::FakeDesktopPortal;
using testing::spinUntil;
using Scheme = DesktopAppearance::ColorScheme;
using Contrast = DesktopAppearance::Contrast;

TEST(DesktopAppearance, ReadsTheSchemeAndContrastAndFollowsTheirChanges)
{
    // The fake portal runs on a real D-Bus daemon; values set before follow() are the ones the
    // first reads return.
    FakeDesktopPortal portal;
    ASSERT_TRUE(portal.isRunning());
    // In this test a color-scheme of 1 gives dark, 2 light and 0 no preference, while a contrast
    // of 1 gives high and 0 no preference.
    portal.set(QStringLiteral("color-scheme"), 1);
    portal.set(QStringLiteral("contrast"), 1);
    // Built on the fake portal's bus and service name rather than the session's.
    DesktopAppearance desktop(portal.clientBus(), portal.service());
    int changes = 0;
    QObject::connect(&desktop, &DesktopAppearance::changed, [&] { ++changes; });
    desktop.follow();
    // The values arrive after follow() returns, so the test spins the event loop until both are
    // present.
    ASSERT_TRUE(spinUntil([&] { return desktop.colorScheme() && desktop.contrast(); }));
    EXPECT_EQ(desktop.colorScheme(), Scheme::dark);
    EXPECT_EQ(desktop.contrast(), Contrast::high);

    struct Row {
        const char* key;
        uint value;
        std::optional<Scheme> scheme;
        std::optional<Contrast> contrast;
    };
    // Each row changes one key and expects the other to keep its last value; the second row, for
    // example, sets the scheme to light while contrast stays noPreference from the first row.
    const Row rows[] = {
        {"contrast", 0, Scheme::dark, Contrast::noPreference},
        {"color-scheme", 2, Scheme::light, Contrast::noPreference},
        {"color-scheme", 0, Scheme::noPreference, Contrast::noPreference},
        {"contrast", 1, Scheme::noPreference, Contrast::high},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.key) + "=" + std::to_string(row.value));
        const int before = changes;
        portal.change(QString::fromLatin1(row.key), row.value);
        // Waits until changed has fired at least once more before checking both values.
        ASSERT_TRUE(spinUntil([&] { return changes > before; }));
        EXPECT_EQ(desktop.colorScheme(), row.scheme);
        EXPECT_EQ(desktop.contrast(), row.contrast);
    }
}

TEST(DesktopAppearance, AKeyThePortalLacksOrAMissingPortalLeavesTheValueAbsent)
{
    FakeDesktopPortal portal;
    ASSERT_TRUE(portal.isRunning());
    portal.set(QStringLiteral("color-scheme"), 2);
    DesktopAppearance desktop(portal.clientBus(), portal.service());
    desktop.follow();
    ASSERT_TRUE(spinUntil([&] { return desktop.colorScheme().has_value(); }));
    EXPECT_EQ(desktop.colorScheme(), Scheme::light);

    // Nobody serves this name: both reads fail and nothing is set.
    DesktopAppearance nobody(portal.clientBus(), QStringLiteral("org.example.NoPortal"));
    nobody.follow();
    QElapsedTimer waited;
    waited.start();
    // No value arrives to wait on, so the loop runs events for a fixed 300 ms before checking.
    while (waited.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(nobody.colorScheme());
    EXPECT_FALSE(nobody.contrast());
    // The contrast read of the first one failed the same way meanwhile.
    EXPECT_FALSE(desktop.contrast());
}

} // namespace
} // namespace kavro
