/*
 * Checks that PRETTY_HOSTNAME is read from machine-info text in double-quoted form with escapes,
 * single-quoted form and unquoted UTF-8, and that it gives an empty string when the key is absent
 * or empty. It then checks that computerName returns a non-empty name.
 */
#include "platform/ComputerName.h"

#include <QtCore/QList>

#include <gtest/gtest.h>

namespace kavro {
namespace {

TEST(ComputerName, PrettyHostNameIsReadFromMachineInfo)
{
    struct Case {
        const char* name;
        QByteArray machineInfo;
        QString expected;
    };
    const QList<Case> cases = {
        {"double quotes with an escape", "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Anna's \\\"Studio\\\" Mac\"\n",
         QStringLiteral("Anna's \"Studio\" Mac")},
        {"single quotes", "PRETTY_HOSTNAME='Desk'\n", QStringLiteral("Desk")},
        {"unquoted UTF-8", "PRETTY_HOSTNAME=K\xC3\xBC" "che\n", QStringLiteral("K\u00FCche")},
        {"absent", "CHASSIS=desktop\n", QString()},
        {"empty", "PRETTY_HOSTNAME=\n", QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prettyHostNameFromMachineInfo(c.machineInfo), c.expected);
    }
    // This reads the real machine, so only non-emptiness is checked.
    EXPECT_FALSE(computerName().isEmpty());
}

} // namespace
} // namespace kavro
