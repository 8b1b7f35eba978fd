#include "base/ProcessIdentity.h"

#include <QtCore/QFile>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace kavro {
namespace {

QByteArray systemFile(const char* path)
{
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

// The computer and boot are the system's own, in one form whatever the file
// wrote them as; a test may stand in for another computer or boot, and the
// system's come back after it.
TEST(ProcessIdentityTest, ThisComputerAndBootAreTheSystemsUnlessATestSaysOtherwise)
{
    QByteArray machine = systemFile("/etc/machine-id");
    if (machine.isEmpty())
        machine = systemFile("/var/lib/dbus/machine-id");
    const QString boot = QString::fromLatin1(systemFile("/proc/sys/kernel/random/boot_id")).remove(u'-').toLower();
    ASSERT_EQ(boot.size(), 32);
    EXPECT_EQ(thisBootID(), boot);
    EXPECT_EQ(thisMachineID(), QString::fromLatin1(machine).toLower());
    {
        const ComputerIdentityOverride outer(QStringLiteral("a"), QStringLiteral("b"));
        {
            const ComputerIdentityOverride inner(QStringLiteral("c"), QStringLiteral("d"));
            EXPECT_EQ(thisProcess().machineID, QStringLiteral("c"));
            EXPECT_EQ(thisProcess().bootID, QStringLiteral("d"));
        }
        EXPECT_EQ(thisMachineID(), QStringLiteral("a"));
        EXPECT_EQ(thisBootID(), QStringLiteral("b"));
    }
    EXPECT_EQ(thisBootID(), boot);
    EXPECT_EQ(thisProcess().processID, ::getpid());
}

// The start time of a process as the kernel keeps it; a process that is gone
// has none.
TEST(ProcessIdentityTest, AProcessThatEndedHasNoStartTime)
{
    const std::optional<quint64> start = processStartTime(::getpid());
    ASSERT_TRUE(start);
    EXPECT_EQ(thisProcess().processStart, *start);
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(processStartTime(child));
    EXPECT_FALSE(processStartTime(0));
}

} // namespace
} // namespace kavro
