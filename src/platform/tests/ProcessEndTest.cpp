// Ending the process without the libraries' teardown must still finish what
// was handed to the global thread pool and what sits in stdio buffers.
#include "platform/ProcessEnd.h"

#include "base/Files.h"
#include "base/UserFolderCall.h"
#include "testing/ChildTestProcess.h"

#include <QtCore/QFile>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QThreadPool>
#include <gtest/gtest.h>

#include <semaphore.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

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

// A call into a user's folder that nobody waits for any more runs on past
// the end. In the sanitizer build the end returns from main, so the call may
// take its next step after the program's static objects are destroyed. This
// handler, registered before main, runs after those destructors (handlers and
// destructors run in the reverse of their registration): in the child below
// it lets the call take that step, and waits until it has.
namespace late {

std::atomic<bool> armed = false;
sem_t exitReached;
sem_t stepTaken;

void letTheCallStep()
{
    if (!armed)
        return;
    ::sem_post(&exitReached);
    struct timespec until {};
    ::clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 60;
    while (::sem_timedwait(&stepTaken, &until) != 0 && errno == EINTR) {
    }
}

const bool registered = [] {
    ::sem_init(&exitReached, 0, 0);
    ::sem_init(&stepTaken, 0, 0);
    return std::atexit(letTheCallStep) == 0;
}();

} // namespace late

// An atomic write, the step every save takes, goes through the registry of
// live temporaries, the file-system fault seam and this process's identity:
// all of it must outlive the end for such a call.
TEST(ProcessEnd, ACallIntoAUserFolderMayStepAfterTheEnd)
{
    constexpr const char* folderVariable = "KAVRO_PROCESS_END_LATE_FOLDER";
    if (qEnvironmentVariableIsSet(folderVariable)) {
        // Killed with the test, should it be stopped waiting for this end.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ASSERT_TRUE(late::registered);
        const QString folder = qEnvironmentVariable(folderVariable);
        // Every registry in use before the end, as in a program that saved.
        writeFileAtomically(folder + QStringLiteral("/early"), "early");
        {
            // Fault scopes that end out of order leave the outer one
            // installed, its state held by the seam alone: a seam destroyed
            // at exit would free it under the late call.
            auto outer = std::make_unique<FileSystemFaults>([](FileOperation, const QString&) { return 0; });
            auto inner = std::make_unique<FileSystemFaults>([](FileOperation, const QString&) { return 0; });
            outer.reset();
            inner.reset();
        }
        const QString target = folder + QStringLiteral("/late");
        late::armed = true;
        detail::UserFolderCall::start(folder, [target] {
            ::sem_wait(&late::exitReached);
            try {
                writeFileAtomically(target, "late");
            } catch (...) {
            }
            ::sem_post(&late::stepTaken);
        });
        endProcessWithoutLibraryTeardown(0);
        // Only under the address sanitizer, whose leak check runs at exit.
        return;
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    pid_t child = 0;
    ASSERT_EQ(kavro::testing::startCurrentTestInChild({{folderVariable, QFile::encodeName(dir.path())}}, child), 0);
    int status = 0;
    const auto reap = qScopeGuard([&] {
        if (::waitpid(child, &status, WNOHANG) == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
    });
    // The child ends by itself; a sanitizer report of it fails this test.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(contents(dir.filePath(QStringLiteral("early"))), "early");
#if defined(__SANITIZE_ADDRESS__)
    // The end returned and the static destructors ran before the step.
    EXPECT_EQ(contents(dir.filePath(QStringLiteral("late"))), "late");
#else
    // The end never waits for the call: it never stepped.
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("late"))));
#endif
}

} // namespace
} // namespace kavro
