// Ending the process without the libraries' teardown must still finish what
// was handed to the global thread pool and what sits in stdio buffers.
#include "platform/ProcessEnd.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QThreadPool>
#include <gtest/gtest.h>

#include <cstdio>

namespace kavro {
namespace {

// Queues a write that is still running when the end is asked for, and leaves
// text in a stdio buffer, then ends with `status`. Returns (the buffer's file)
// only where the end returns.
FILE* endWithWorkUnderWay(const QString& folder, int status)
{
    const QString written = folder + QStringLiteral("/written");
    QThreadPool::globalInstance()->start([written] {
        QThread::msleep(200);
        QFile file(written);
        if (file.open(QIODevice::WriteOnly))
            file.write("done");
    });
    FILE* buffered = std::fopen(QFile::encodeName(folder + QStringLiteral("/buffered")).constData(), "w");
    if (buffered)
        std::fputs("kept", buffered);
    endProcessWithoutLibraryTeardown(status);
    return buffered;
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

TEST(ProcessEnd, QueuedWorkAndBufferedOutputSurviveTheEnd)
{
    // The death test runs this body again in a new process: the folder is
    // handed down in the environment.
    constexpr const char* folderVariable = "KAVRO_PROCESS_END_TEST_FOLDER";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const bool child = qEnvironmentVariableIsSet(folderVariable);
    const QString folder = child ? qEnvironmentVariable(folderVariable) : dir.path();
    if (!child)
        qputenv(folderVariable, QFile::encodeName(folder));
#if defined(__SANITIZE_ADDRESS__)
    // The leak check runs at exit, so the end returns here and main returns.
    if (FILE* buffered = endWithWorkUnderWay(folder, 3))
        std::fclose(buffered);
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(endWithWorkUnderWay(folder, 3), ::testing::ExitedWithCode(3), "");
#endif
    qunsetenv(folderVariable);
    EXPECT_EQ(contents(folder + QStringLiteral("/written")), "done");
    EXPECT_EQ(contents(folder + QStringLiteral("/buffered")), "kept");
}

} // namespace
} // namespace kavro
