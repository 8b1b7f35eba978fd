#pragma once

// Crash tests: the current test runs again in a child process (this test
// executable, filtered to this one test, told its part through the
// environment), which kills itself with SIGKILL at the moment under test.
// The test then recovers in its own process, which never held the child's
// objects: only what reached the disk is left, as after a real crash.
//
//   if (isKilledChild()) { ...; killThisProcess(); }
//   ASSERT_TRUE(runKilledChild({{"KAVRO_CAMERA_TEST_CAPTURE", ...}}));

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QThread>
#include <gtest/gtest.h>

#include "testing/ChildTestProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kavro::cameratest {

inline constexpr const char* kKilledChildVariable = "KAVRO_CAMERA_TEST_KILLED_CHILD";

// This process is the child of a crash test.
inline bool isKilledChild()
{
    return qEnvironmentVariableIsSet(kKilledChildVariable);
}

// Ends this process at once, as a crash or a power cut would: nothing is
// flushed, closed or destroyed.
[[noreturn]] inline void killThisProcess()
{
    ::kill(::getpid(), SIGKILL);
    for (;;)
        ::pause();
}

// Runs the current test in a child process with `variables` added to the
// environment, and waits for it. Succeeds only when SIGKILL ended it; a child
// that finished by itself (a failed assertion before its kill) or outlived
// `timeoutSeconds` (then killed here) fails the test.
inline ::testing::AssertionResult runKilledChild(const QMap<QByteArray, QByteArray>& variables,
                                                 int timeoutSeconds = 90)
{
    QList<QPair<QByteArray, QByteArray>> environment{{kKilledChildVariable, "1"}};
    for (auto it = variables.cbegin(); it != variables.cend(); ++it)
        environment.append({it.key(), it.value()});
    pid_t child = 0;
    if (const int error = testing::startCurrentTestInChild(environment, child))
        return ::testing::AssertionFailure() << "the child could not start: " << error;
    QElapsedTimer elapsed;
    elapsed.start();
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child)
            break;
        if (ended < 0)
            return ::testing::AssertionFailure() << "waiting for the child failed";
        if (elapsed.elapsed() > qint64(timeoutSeconds) * 1000) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return ::testing::AssertionFailure() << "the child did not reach its kill in " << timeoutSeconds << " s";
        }
        QThread::msleep(20);
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        return ::testing::AssertionSuccess();
    if (WIFEXITED(status))
        return ::testing::AssertionFailure() << "the child ended by itself with status " << WEXITSTATUS(status);
    return ::testing::AssertionFailure() << "the child ended by signal " << WTERMSIG(status);
}

} // namespace kavro::cameratest
