#pragma once

// Runs the current test again in a child process: this test executable,
// filtered to this one test, told its part through variables added to the
// environment. Crash tests kill the child at the moment under test; other
// tests let it end by itself or stop it from outside.

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/types.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kavro::testing {

// Starts the child with `variables` added to (or replacing those of) this
// process's environment; gives posix_spawn's error (0 once `child` names it).
inline int startCurrentTestInChild(const QList<QPair<QByteArray, QByteArray>>& variables, pid_t& child)
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string program = QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    // A variable given replaces the one inherited.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view inherited(*entry);
        const bool replaced = std::any_of(variables.begin(), variables.end(), [&](const auto& variable) {
            const std::string name = variable.first.toStdString() + "=";
            return inherited.substr(0, name.size()) == name;
        });
        if (!replaced)
            environment.emplace_back(*entry);
    }
    for (const auto& [name, value] : variables)
        environment.push_back(name.toStdString() + "=" + value.toStdString());
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    return ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
}

} // namespace kavro::testing
