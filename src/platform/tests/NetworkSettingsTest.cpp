// Which network settings program is started for which desktop, looked up in a
// folder of stand-in programs, and a real start of one of them.
#include "platform/NetworkSettings.h"

#include "testing/WaitUntil.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <string_view>

namespace kavro {
namespace {

// Writes an executable shell script `name` into `dir`; it appends its
// arguments to `record` when run.
void installProgram(const QDir& dir, const QString& name, const QString& record = QString())
{
    // ASSERT_* in a void helper returns only from this helper, not from the test, so a failed
    // install leaves the test running with the program missing.
    QFile file(dir.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray body = "#!/bin/sh\n";
    // Without a record file the script exits at once; with one it appends all its arguments,
    // joined by spaces, as one line, so a test can see how it was started.
    if (!record.isEmpty())
        body += "printf '%s\\n' \"$*\" >> '" + record.toUtf8() + "'\n";
    file.write(body);
    file.close();
    // Owner execute permission is what the "not executable" case below withholds from its plain
    // file, which it expects the lookup to skip.
    ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
}

// Each case gets a fresh folder holding only its listed programs, and the lookup searches that
// folder alone. "Ubuntu's GNOME" lists Plasma's program first yet expects GNOME's, so the order in
// which programs are installed does not decide the result.
TEST(NetworkSettings, TheRunningDesktopsProgramComesFirstThenAnyInstalledOne)
{
    const QString gnome = QStringLiteral("gnome-control-center");
    const QString plasma = QStringLiteral("systemsettings");
    const QString editor = QStringLiteral("nm-connection-editor");
    const QStringList network {QStringLiteral("network")};
    const QStringList kcm {QStringLiteral("kcm_networkmanagement")};
    struct Case {
        const char* name;
        QString desktop;
        QStringList installed;
        QString expected; // empty: none
        QStringList arguments;
    };
    const Case cases[] = {
        {"GNOME", QStringLiteral("GNOME"), {gnome, plasma, editor}, gnome, network},
        {"Ubuntu's GNOME", QStringLiteral("ubuntu:GNOME"), {plasma, gnome}, gnome, network},
        {"Plasma before GNOME's when Plasma runs", QStringLiteral("KDE"), {gnome, plasma, editor}, plasma, kcm},
        {"Plasma 5", QStringLiteral("KDE"), {QStringLiteral("systemsettings5"), editor},
         QStringLiteral("systemsettings5"), kcm},
        {"Xfce has none of its own", QStringLiteral("XFCE"), {editor}, editor, {}},
        {"the desktop's own is missing", QStringLiteral("GNOME"), {plasma}, plasma, kcm},
        {"no desktop named", QString(), {editor, plasma}, plasma, kcm},
        {"a desktop named in lower case", QStringLiteral("kde"), {gnome, plasma}, plasma, kcm},
        {"nothing installed", QStringLiteral("GNOME"), {}, QString(), {}},
        {"a name that is not executable is not a program", QStringLiteral("GNOME"), {}, QString(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        for (const QString& name : c.installed)
            installProgram(QDir(dir.path()), name);
        // This case installs nothing, then creates gnome-control-center as a plain file without
        // the execute permission installProgram sets, and expects nothing to be found.
        if (std::string_view(c.name).starts_with("a name that")) {
            QFile plain(QDir(dir.path()).filePath(gnome));
            ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
        }
        const std::optional<NetworkSettingsProgram> found = findNetworkSettings(c.desktop, {dir.path()});
        if (c.expected.isEmpty()) {
            // The streamed name is evaluated only when the expectation fails, that is when a value
            // is present, so the dereference is guarded.
            EXPECT_FALSE(found.has_value()) << found->program.toStdString();
            continue;
        }
        ASSERT_TRUE(found.has_value());
        // The program comes back as a full path inside the searched folder, not as a bare name.
        EXPECT_EQ(found->program, QDir(dir.path()).filePath(c.expected));
        EXPECT_EQ(found->arguments, c.arguments);
    }
}

// The stub records its arguments in a file. The test polls for that file because the started
// program runs on its own.
TEST(NetworkSettings, TheFoundProgramIsStartedWithItsArguments)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString record = QDir(dir.path()).filePath(QStringLiteral("started"));
    installProgram(QDir(dir.path()), QStringLiteral("gnome-control-center"), record);
    const std::optional<NetworkSettingsProgram> found = findNetworkSettings(QStringLiteral("GNOME"), {dir.path()});
    ASSERT_TRUE(found.has_value());
    ASSERT_TRUE(openNetworkSettings(*found));
    WAIT_UNTIL(QFile(record).size() > 0);
    QFile started(record);
    ASSERT_TRUE(started.open(QIODevice::ReadOnly));
    // One line reading "network" is GNOME's single argument as the script's printf writes it.
    EXPECT_EQ(started.readAll(), QByteArray("network\n"));

    // A program path that does not exist makes the start report false rather than throw.
    EXPECT_FALSE(openNetworkSettings({QDir(dir.path()).filePath(QStringLiteral("gone")), {}}));
}

} // namespace
} // namespace kavro
