// Stores and reads back an item through the Secret Service that scripts/test
// starts (gnome-keyring on a private D-Bus session).
#include "testing/TestServices.h"

#include <QtCore/QProcess>
#include <QtCore/QUuid>
#include <gtest/gtest.h>

namespace {

// exitCode stays -1 when secret-tool never started.
struct ToolResult {
    int exitCode = -1;
    QByteArray out;
};

// Runs secret-tool and writes `input` to its stdin, then closes the channel so a store call sees
// end of input. It waits 10 s for the start and 30 s for the finish.
ToolResult secretTool(const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    process.start(QStringLiteral("secret-tool"), arguments);
    if (!process.waitForStarted(10000))
        return {};
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(30000);
    return {process.exitCode(), process.readAllStandardOutput()};
}

TEST(SecretServiceSmoke, StoresReadsAndClearsAnItem)
{
    KAVRO_REQUIRE_SERVICE("keyring");

    // Fresh UUIDs keep each run's item and secret apart from any left by earlier runs.
    const QString item = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QByteArray secret = QUuid::createUuid().toByteArray();
    const QStringList attributes{QStringLiteral("service"), QStringLiteral("KavroVrel.smoke"),
                                 QStringLiteral("item"), item};

    ASSERT_EQ(secretTool(QStringList{QStringLiteral("store"), QStringLiteral("--label=Kavro Vrel smoke")} + attributes,
                         secret).exitCode, 0);

    const ToolResult lookup = secretTool(QStringList{QStringLiteral("lookup")} + attributes);
    EXPECT_EQ(lookup.exitCode, 0);
    // Compare without printing the secret on failure.
    EXPECT_TRUE(lookup.out == secret) << "the stored secret did not read back unchanged";

    EXPECT_EQ(secretTool(QStringList{QStringLiteral("clear")} + attributes).exitCode, 0);
    // Once cleared, the same attributes must no longer be found, so lookup must exit nonzero.
    EXPECT_NE(secretTool(QStringList{QStringLiteral("lookup")} + attributes).exitCode, 0);
}

} // namespace
