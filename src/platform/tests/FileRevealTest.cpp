// Showing a file in the file manager over a real D-Bus daemon of the test's
// own, and the folder fallback.
#include "platform/FileReveal.h"

#include "testing/FakeFileManager.h"
#include "testing/WaitUntil.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>

namespace kavro {
namespace {

using testing::FakeFileManager;
using Outcome = FileReveal::Outcome;

TEST(FileReveal, TheFileManagerSelectsTheFileElseItsFolderOpens)
{
    struct Case {
        const char* name;
        bool fileManager; // something owns org.freedesktop.FileManager1
        bool fileRemoved;
        Outcome outcome;
    };
    // Only a running file manager with the file present gives fileManager; every other combination
    // falls back to opening the folder.
    const Case cases[] = {
        {"a file manager answers", true, false, Outcome::fileManager},
        {"no file manager on the bus", false, false, Outcome::folderOpened},
        {"the file is gone", true, true, Outcome::folderOpened},
        {"no file manager and the file is gone", false, true, Outcome::folderOpened},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        // Characters a URI must escape, and one outside ASCII.
        const QString folder = dir.filePath(QStringLiteral("Finished #1 videos"));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString path = folder + QStringLiteral("/KavroVrel-\u00e9 50%.mp4");
        {
            // Scoped so that the file is closed before it is removed or revealed.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("movie");
        }
        if (c.fileRemoved) {
            ASSERT_TRUE(QFile::remove(path));
        }

        // The flag decides whether the fake owns the file-manager name on its own bus.
        FakeFileManager files(c.fileManager);
        ASSERT_TRUE(files.isRunning());
        QList<QUrl> opened;
        // The callback receives the URL to open; it records it and returns true as a successful
        // open.
        FileReveal reveal(files.clientBus(), QString::fromLatin1(FileReveal::fileManagerService),
                          [&](const QUrl& url) {
                              opened.append(url);
                              return true;
                          });
        std::optional<Outcome> outcome;
        QObject::connect(&reveal, &FileReveal::finished, [&](Outcome o) { outcome = o; });
        reveal.show(path);
        // show() reports through finished, possibly after a D-Bus round trip, so the test waits
        // for that signal.
        WAIT_UNTIL(outcome.has_value());
        EXPECT_EQ(*outcome, c.outcome);

        if (c.outcome == Outcome::fileManager) {
            ASSERT_EQ(files.shown().size(), 1);
            ASSERT_EQ(files.shown().first().size(), 1);
            const QString uri = files.shown().first().first();
            // The file manager receives the URI fully percent-encoded, and decoding it gives back
            // the exact path with its '#', '%', space and 'é'.
            EXPECT_EQ(uri.toStdString(), QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded).toStdString());
            EXPECT_EQ(QUrl(uri).toLocalFile().toStdString(), path.toStdString());
            EXPECT_TRUE(opened.isEmpty());
        } else {
            EXPECT_TRUE(files.shown().isEmpty());
            ASSERT_EQ(opened.size(), 1);
            // The fallback opens the file's folder, not the file itself.
            EXPECT_EQ(opened.first(), QUrl::fromLocalFile(folder));
        }
    }
}

TEST(FileReveal, APathThatNamesNoFileOpensNothing)
{
    FakeFileManager files;
    ASSERT_TRUE(files.isRunning());
    int opened = 0;
    FileReveal reveal(files.clientBus(), QString::fromLatin1(FileReveal::fileManagerService), [&](const QUrl&) {
        ++opened;
        return true;
    });
    // An empty path and a relative path are both expected to give nothing, without calling the
    // file manager or the opener.
    for (const QString& path : {QString(), QStringLiteral("relative/movie.mp4")}) {
        std::optional<Outcome> outcome;
        // Disconnected after each path because the lambda refers to this iteration's outcome,
        // which ends with the iteration.
        const auto connection = QObject::connect(&reveal, &FileReveal::finished, [&](Outcome o) { outcome = o; });
        reveal.show(path);
        WAIT_UNTIL(outcome.has_value());
        QObject::disconnect(connection);
        EXPECT_EQ(*outcome, Outcome::nothing) << path.toStdString();
    }
    EXPECT_EQ(opened, 0);
    EXPECT_TRUE(files.shown().isEmpty());
}

} // namespace
} // namespace kavro
