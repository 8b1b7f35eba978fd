// Entry point of every test executable: a Qt application object (widgets run
// offscreen), isolated standard folders, then GoogleTest.
#include <QtCore/QStandardPaths>
#include <gmock/gmock.h>

#ifdef KAVRO_TEST_GUI
#include <QtWidgets/QApplication>
using TestApplication = QApplication;
#else
#include <QtCore/QCoreApplication>
using TestApplication = QCoreApplication;
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define KAVRO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVRO_TEST_SANITIZED 1
#endif
#endif

#ifdef KAVRO_TEST_SANITIZED
#include <sanitizer/common_interface_defs.h>

#include <cstdint>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#endif


#if defined(KAVRO_TEST_SANITIZED) && defined(__GNUC__) && !defined(__clang__)
// The check of an object's dynamic type on a member call (vptr) tests
// whether the object's vtable is readable by writing it into a pipe it opens
// for the purpose. A child that runs out of descriptors on purpose (a
// listener under a flood) cannot open one, and the check then takes every
// live object for one of another type and ends the child. Such a child sets
// KAVRO_TEST_NO_VPTR_CHECK and has this one check switched off: its slow
// path, which the instrumented code calls on a miss of the checked types'
// cache, returns at once. Every other process, and every other check in that
// child, keep the runtime's own. (Defined here, in the executable, these
// take the place of the runtime's for the whole program.)
namespace {
using TypeCacheMiss = void (*)(void*, std::uintptr_t, std::uintptr_t);

bool vptrCheckOff()
{
    static const bool off = std::getenv("KAVRO_TEST_NO_VPTR_CHECK") != nullptr;
    return off;
}

TypeCacheMiss runtimes(const char* name)
{
    return reinterpret_cast<TypeCacheMiss>(::dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" void __ubsan_handle_dynamic_type_cache_miss(void* data, std::uintptr_t pointer, std::uintptr_t hash)
{
    static const TypeCacheMiss check = runtimes("__ubsan_handle_dynamic_type_cache_miss");
    if (!vptrCheckOff() && check)
        check(data, pointer, hash);
}

extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort(void* data, std::uintptr_t pointer, std::uintptr_t hash)
{
    static const TypeCacheMiss check = runtimes("__ubsan_handle_dynamic_type_cache_miss_abort");
    if (!vptrCheckOff() && check)
        check(data, pointer, hash);
}
#endif

namespace {

#ifdef KAVRO_TEST_SANITIZED
// A sanitizer report in a child process the tests start (the account
// service, an application instance, this executable run again) would only
// change that child's exit code, which a test stopping it from outside may
// not look at, and land in an error output nobody reads. So every child
// writes its reports to a folder of this process's (log_path, inherited
// through the environment), and each test fails with the reports its
// children wrote. This process's own reports still go to its error output;
// they fail it through its exit code.
constexpr const char* reportFolderVariable = "KAVRO_CHILD_SANITIZER_REPORTS";

// In a child that is this executable run again: its reports go to a file of
// the folder opened now. Through log_path the runtime would open its file
// only when it has something to say, and a child that runs out of
// descriptors on purpose could then not open it: the runtime would die with
// its report on the error output.
void keepTheReportFileOpen(const char* folder)
{
    const std::string path = std::string(folder) + "/report.child." + std::to_string(::getpid());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    void* const report = reinterpret_cast<void*>(static_cast<std::uintptr_t>(fd));
    __sanitizer_set_report_fd(report);
    // gcc links AddressSanitizer and UndefinedBehaviorSanitizer as two
    // libraries, each with its own report file: the call above reaches the
    // first; the other is told through its own copy of the function.
    for (const char* runtime : {"libasan.so.8", "libubsan.so.1"}) {
        if (void* library = ::dlopen(runtime, RTLD_LAZY | RTLD_NOLOAD)) {
            if (auto* set = reinterpret_cast<void (*)(void*)>(::dlsym(library, "__sanitizer_set_report_fd")))
                set(report);
            ::dlclose(library);
        }
    }
}

class ChildSanitizerReports : public ::testing::EmptyTestEventListener {
public:
    // False in a child: it inherited the folder, and its parent reads it.
    bool start()
    {
        if (const char* folder = std::getenv(reportFolderVariable)) {
            keepTheReportFileOpen(folder);
            return false;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "kavro-sanitizer-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::perror("kavro tests: cannot make the folder for child sanitizer reports");
            std::exit(1);
        }
        m_folder = pattern;
        ::setenv(reportFolderVariable, m_folder.c_str(), 1);
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char* options = std::getenv(name);
            std::string value = options && *options ? std::string(options) + ":" : std::string();
            value += "log_path=" + m_folder + "/report";
            ::setenv(name, value.c_str(), 1);
        }
        return true;
    }

    // Fails the current test (or, after the last, the run) with every report
    // written since the last look.
    void check()
    {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder, error)) {
            const std::string path = entry.path().string();
            // What was added since the last look (a child may still run).
            std::ifstream file(path);
            file.seekg(std::streamoff(m_read[path]));
            const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            m_read[path] += text.size();
            if (text.empty())
                continue;
            // Only errors fail; the runtimes also write warnings that are
            // no fault of the code (a stack they cannot unwind, say).
            if (text.find("ERROR: ") != std::string::npos || text.find("runtime error:") != std::string::npos)
                ADD_FAILURE() << "a child process wrote a sanitizer report (" << path << "):\n" << text;
            else
                std::printf("[ sanitizer] a child process wrote (%s):\n%s\n", path.c_str(), text.c_str());
        }
    }

    void finish()
    {
        check();
        std::error_code error;
        std::filesystem::remove_all(m_folder, error);
    }

    void OnTestEnd(const ::testing::TestInfo&) override { check(); }

private:
    std::string m_folder;
    std::map<std::string, std::size_t> m_read;
};

// Reports written after the last test ended (a child left running) fail the
// run; the folder goes with it.
class ChildSanitizerReportsAtEnd : public ::testing::Environment {
public:
    explicit ChildSanitizerReportsAtEnd(ChildSanitizerReports* reports)
        : m_reports(reports)
    {
    }
    void TearDown() override { m_reports->finish(); }

private:
    ChildSanitizerReports* m_reports;
};
#endif

} // namespace

int main(int argc, char** argv)
{
#ifdef KAVRO_TEST_GUI
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    QStandardPaths::setTestModeEnabled(true);
    ::testing::InitGoogleMock(&argc, argv);
#ifdef KAVRO_TEST_SANITIZED
    auto* reports = new ChildSanitizerReports;
    if (!GTEST_FLAG_GET(list_tests) && reports->start()) {
        // Appended last, so it sees a test's end before the printer does.
        ::testing::UnitTest::GetInstance()->listeners().Append(reports);
        ::testing::AddGlobalTestEnvironment(new ChildSanitizerReportsAtEnd(reports));
    } else {
        delete reports;
    }
#endif
    TestApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
