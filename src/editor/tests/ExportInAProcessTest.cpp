// An export in a real process that ends mid-render: killed with SIGKILL, or
// quitting (the screen destroyed, then the process ends, which waits for the
// worker threads). The test runs again in a child process (this executable,
// filtered to the one test, told its part through the environment) on the
// parent's project store; the parent sees only what reached the disk.
#include "editor/tests/EditTestSupport.h"

#include "editor/VideoExport.h"
#include "testing/ChildTestProcess.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kavro {
namespace {

using namespace edittest;

constexpr char kChildRoot[] = "KAVRO_EDITOR_TEST_EXPORT_ROOT";
constexpr char kChildProject[] = "KAVRO_EDITOR_TEST_EXPORT_PROJECT";
constexpr char kChildQuits[] = "KAVRO_EDITOR_TEST_EXPORT_QUITS";
constexpr int kTimeoutMs = 120000;

bool isChild() { return qEnvironmentVariableIsSet(kChildRoot); }

QStringList exportsIn(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("KavroVrel-*.mp4")}, QDir::Files);
}

QStringList stagingIn(const QString& folder)
{
    return QDir(folder).entryList({VideoExport::stagingPrefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden);
}

// Starts the current test again in a child with `variables` added.
pid_t startChild(const QList<QPair<QByteArray, QByteArray>>& variables)
{
    pid_t child = 0;
    return testing::startCurrentTestInChild(variables, child) == 0 ? child : -1;
}

// Waits for the child to end by itself; kills it when it outlives the timeout.
std::optional<int> waitForChild(pid_t child)
{
    QElapsedTimer elapsed;
    elapsed.start();
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (elapsed.elapsed() > kTimeoutMs) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return std::nullopt;
        }
        QThread::msleep(10);
    }
    return status;
}

class ExportInAProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Original::shared(); }

    // The parent's project: one section kept, the whole recording.
    QUuid reviewedProject(EditFixture& fixture)
    {
        return fixture.makeProject([](KavroProject& project) {
            project.clips = QList<ReviewClip>{section(1, 0, Original::shared().duration, true)};
            project.duration = Original::shared().duration;
        });
    }

    // A shown, loaded model of `id` on `fixture`'s stores.
    static std::unique_ptr<KavroEditModel> loadedModel(EditFixture& fixture, const QUuid& id)
    {
        KavroEditCollaborators collaborators = fixture.fixtureCollaborators();
        collaborators.savedWordTiming = [](auto&&...) { return std::optional<QList<PhoneAutoEditWord>>(); };
        auto model = std::make_unique<KavroEditModel>(id, std::move(collaborators));
        model->appeared();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !model->isLoading() && !model->isBusy(); }, kTimeoutMs));
        EXPECT_TRUE(model->canEdit());
        return model;
    }

    // The child's part: starts an export on the parent's project; then waits
    // to be killed, or, told to quit, ends the screen once the render is
    // under way and leaves, as the application does when it quits.
    static void runChild()
    {
        EditFixture fixture(qEnvironmentVariable(kChildRoot));
        const QUuid id = QUuid::fromString(qEnvironmentVariable(kChildProject));
        auto model = loadedModel(fixture, id);
        model->destination().setDestination(KavroExportDestinationStore::Destination::photos);
        model->requestDelivery(KavroEditModel::DestinationAction::export_);
        ASSERT_TRUE(model->isBusy());
        const QString folder = fixture.store.projectFolder(id);
        if (qEnvironmentVariableIsSet(kChildQuits)) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !stagingIn(folder).isEmpty(); }, kTimeoutMs));
            model.reset();
            return;
        }
        QTest::qWait(kTimeoutMs);
        ADD_FAILURE() << "the child was not killed";
    }
};

TEST_F(ExportInAProcessTest, AKilledExportLeavesNoMovieAndTheNextLoadSweepsItsStaging)
{
    if (isChild()) {
        runChild();
        return;
    }
    EditFixture fixture;
    const QUuid id = reviewedProject(fixture);
    const QString folder = fixture.store.projectFolder(id);
    const pid_t child = startChild({{kChildRoot, fixture.rootFolder.toUtf8()},
                                    {kChildProject, id.toString(QUuid::WithoutBraces).toUtf8()}});
    ASSERT_GT(child, 0);
    QElapsedTimer elapsed;
    elapsed.start();
    while (stagingIn(folder).isEmpty() && elapsed.elapsed() < kTimeoutMs && ::waitpid(child, nullptr, WNOHANG) == 0)
        QThread::msleep(2);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // Killed mid-render: only the staging file, nothing under a final name.
    ASSERT_EQ(stagingIn(folder).size(), 1);
    EXPECT_EQ(exportsIn(folder), QStringList());

    // A new process loads the project: the leftover goes, nothing else changes.
    auto model = loadedModel(fixture, id);
    EXPECT_EQ(stagingIn(folder), QStringList());
    EXPECT_EQ(exportsIn(folder), QStringList());
    EXPECT_TRUE(fixture.store.project(id)->exportedFileNames.isEmpty());
    EXPECT_TRUE(QFile::exists(fixture.store.originalURL(id)));
}

TEST_F(ExportInAProcessTest, QuittingMidExportStopsTheRenderAndLeavesNothing)
{
    if (isChild()) {
        runChild();
        return;
    }
    EditFixture fixture;
    const QUuid id = reviewedProject(fixture);
    const QString folder = fixture.store.projectFolder(id);
    const pid_t child = startChild({{kChildRoot, fixture.rootFolder.toUtf8()},
                                    {kChildProject, id.toString(QUuid::WithoutBraces).toUtf8()},
                                    {kChildQuits, "1"}});
    ASSERT_GT(child, 0);
    const std::optional<int> status = waitForChild(child);
    ASSERT_TRUE(status) << "the child did not end";
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // A render that ran on while the process waited for its threads would
    // have left a finished movie here.
    EXPECT_EQ(exportsIn(folder), QStringList());
    EXPECT_EQ(stagingIn(folder), QStringList());
}

} // namespace
} // namespace kavro
