// An export in a real process that ends mid-render: killed with SIGKILL, or
// quitting (the screen destroyed, then the process ends, which waits for the
// worker threads); and a delivery killed at each of its write steps. The test
// runs again in a child process (this executable, filtered to the one test,
// told its part through the environment) on the parent's project store; the
// parent sees only what reached the disk.
#include "editor/tests/EditTestSupport.h"

#include "editor/KavroExportDestinationStore.h"
#include "editor/VideoExport.h"
#include "platform/ProcessEnd.h"
#include "testing/ChildTestProcess.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QScopeGuard>
#include <QtCore/QThread>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace kavro {
namespace {

using namespace edittest;

constexpr char kChildRoot[] = "KAVRO_EDITOR_TEST_EXPORT_ROOT";
constexpr char kChildProject[] = "KAVRO_EDITOR_TEST_EXPORT_PROJECT";
constexpr char kChildQuits[] = "KAVRO_EDITOR_TEST_EXPORT_QUITS";
constexpr char kChildDeliveryFolder[] = "KAVRO_EDITOR_TEST_DELIVERY_FOLDER";
constexpr char kChildDeliveryExport[] = "KAVRO_EDITOR_TEST_DELIVERY_EXPORT";
constexpr char kChildDeliveryStep[] = "KAVRO_EDITOR_TEST_DELIVERY_STEP";
constexpr char kChildLockless[] = "KAVRO_EDITOR_TEST_DELIVERY_LOCKLESS";
constexpr char kChildStuckMarker[] = "KAVRO_EDITOR_TEST_DELIVERY_STUCK_MARKER";
constexpr int kTimeoutMs = 120000;

bool isChild() { return qEnvironmentVariableIsSet(kChildRoot); }

// The write steps of a delivery, in order, each told by the seam call that
// comes as it begins.
struct DeliveryStep {
    const char* name;
    FileOperation operation;
    bool onRecord;          // the record's path, else the delivery folder's
    bool delivered;         // the movie has its name once the process dies here
};

const DeliveryStep kDeliverySteps[] = {
    {"writing the record", FileOperation::write, true, false},
    {"locking the new copy", FileOperation::lock, false, false},
    {"copying", FileOperation::write, false, false},
    {"reading the copy back", FileOperation::read, false, false},
    {"renaming", FileOperation::rename, false, false},
    {"clearing the record", FileOperation::remove, true, true},
};

bool isStep(const DeliveryStep& step, FileOperation operation, const QString& path, const QString& folder)
{
    if (operation != step.operation)
        return false;
    if (step.onRecord)
        return path.startsWith(KavroExportDestinationStore::deliveryRecordsFolder() + QLatin1Char('/')) &&
               path.endsWith(QStringLiteral(".json"));
    return path.startsWith(folder + QLatin1Char('/')) &&
           (step.operation == FileOperation::rename ||
            QFileInfo(path).fileName().startsWith(KavroExportDestinationStore::temporaryPrefix));
}

int withoutLocks(FileOperation operation)
{
    return operation == FileOperation::lock ? ENOLCK : 0;
}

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

// HOME set to `folder` for as long as it lives; children started meanwhile
// inherit it, and with it the delivery records folder.
class HomeIn {
public:
    explicit HomeIn(const QString& folder)
        : m_old(qgetenv("HOME"))
    {
        qputenv("HOME", QFile::encodeName(folder));
    }
    ~HomeIn() { qputenv("HOME", m_old); }
    HomeIn(const HomeIn&) = delete;
    HomeIn& operator=(const HomeIn&) = delete;

private:
    QByteArray m_old;
};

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

    // The child's part of a delivery stuck in its folder: exports into the
    // folder, whose share stops answering at the copy's first piece (held in
    // user space, where nothing but the end of the process gets it out);
    // then quits as the application does, the screen first.
    static void runStuckDeliveryChild()
    {
        // Killed with the test, should it be stopped waiting for this end.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        EditFixture fixture(qEnvironmentVariable(kChildRoot));
        const QUuid id = QUuid::fromString(qEnvironmentVariable(kChildProject));
        const QString folder = qEnvironmentVariable(kChildDeliveryFolder);
        auto model = loadedModel(fixture, id);
        useFolder(model->destination(), folder);
        const auto share = hungShare(folder, FileOperation::write);
        auto writes = std::make_shared<std::atomic<int>>(0);
        share->holds = [folder, writes](FileOperation operation, const QString& path) {
            return operation == FileOperation::write && path.startsWith(folder + QStringLiteral("/.kavro-export-")) &&
                   ++*writes == 2;
        };
        FileSystemFaults hung(HungShare::hang(share));
        model->requestDelivery(KavroEditModel::DestinationAction::export_);
        ASSERT_TRUE(QTest::qWaitFor([&] { return share->calls == 1; }, kTimeoutMs));
        QFile marker(qEnvironmentVariable(kChildStuckMarker));
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        marker.close();
        model.reset();
        endProcessWithoutLibraryTeardown(0);
        // Returns only under the address sanitizer, whose leak check runs at exit.
    }

    // The child's part of a delivery: killed by the seam as the step begins.
    static void runDeliveryChild()
    {
        const QString folder = qEnvironmentVariable(kChildDeliveryFolder);
        const QString exportPath = qEnvironmentVariable(kChildDeliveryExport);
        const DeliveryStep step = kDeliverySteps[qEnvironmentVariableIntValue(kChildDeliveryStep)];
        const bool lockless = qEnvironmentVariableIsSet(kChildLockless);
        const QString hash = fileSHA256Hex(exportPath);
        FileSystemFaults kill([&](FileOperation operation, const QString& path) {
            if (isStep(step, operation, path, folder))
                ::kill(::getpid(), SIGKILL);
            return lockless ? withoutLocks(operation) : 0;
        });
        KavroExportDestinationStore::copyExport(exportPath, folder, hash);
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

// A delivery killed with SIGKILL at each of its write steps, into a folder
// with locks and into one without: the next load (a new process) finds what
// it left by its record and removes it, and the records are gone. Only a
// movie that had its name stays.
TEST_F(ExportInAProcessTest, ADeliveryKilledAtAnyStepLeavesNothingTheNextLoadDoesNotRemove)
{
    if (qEnvironmentVariableIsSet(kChildDeliveryFolder)) {
        runDeliveryChild();
        return;
    }
    EditFixture fixture;
    // The records live in this test's own home, shared with its children.
    const HomeIn home(fixture.dir.path());
    const QUuid id = reviewedProject(fixture);
    const QString exportPath = fixture.dir.filePath(QStringLiteral("A.mp4"));
    ASSERT_TRUE(QFile::copy(Original::shared().path, exportPath));
    const QString temporary = fixture.dir.filePath(QStringLiteral("child-tmp"));
    ASSERT_TRUE(QDir().mkpath(temporary));
    int round = 0;
    for (const bool lockless : {false, true}) {
        for (int index = 0; index < int(std::size(kDeliverySteps)); ++index) {
            const DeliveryStep& step = kDeliverySteps[index];
            SCOPED_TRACE(std::string(step.name) + (lockless ? ", without locks" : ", with locks"));
            const QString folder = fixture.dir.filePath(QStringLiteral("delivered-%1").arg(++round));
            ASSERT_TRUE(QDir().mkpath(folder));
            QList<QPair<QByteArray, QByteArray>> variables{
                {kChildDeliveryFolder, QFile::encodeName(folder)},
                {kChildDeliveryExport, QFile::encodeName(exportPath)},
                {kChildDeliveryStep, QByteArray::number(index)},
                {"TMPDIR", QFile::encodeName(temporary)}};
            if (lockless)
                variables.append(qMakePair(QByteArray(kChildLockless), QByteArray("1")));
            const pid_t child = startChild(variables);
            ASSERT_GT(child, 0);
            const std::optional<int> status = waitForChild(child);
            ASSERT_TRUE(status) << "the child did not end";
            ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "status " << *status;
            const QStringList left =
                QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
            std::cout << "[ figures  ] killed " << step.name << (lockless ? " (no locks)" : "") << ": left "
                      << left.join(u' ').toStdString() << " and "
                      << QDir(KavroExportDestinationStore::deliveryRecordsFolder())
                             .entryList(QDir::Files | QDir::Hidden | QDir::System)
                             .size()
                      << " record files\n";

            // A new process loads the editor: the sweep runs apart from the
            // load, and only in the folders the records name.
            {
                std::optional<FileSystemFaults> noLocks;
                if (lockless)
                    noLocks.emplace([](FileOperation operation, const QString&) { return withoutLocks(operation); });
                auto model = loadedModel(fixture, id);
                ASSERT_TRUE(KavroExportDestinationStore::waitForBackgroundWork(std::chrono::milliseconds(kTimeoutMs)));
            }
            const QStringList after =
                QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
            EXPECT_EQ(after.join(u'|').toStdString(), step.delivered ? "A.mp4" : "");
            if (step.delivered) {
                EXPECT_EQ(fileSHA256Hex(folder + QStringLiteral("/A.mp4")), fileSHA256Hex(exportPath));
            }
            EXPECT_EQ(QDir(KavroExportDestinationStore::deliveryRecordsFolder())
                          .entryList(QDir::Files | QDir::Hidden | QDir::System)
                          .join(u'|')
                          .toStdString(),
                      "");
        }
    }
}

// A process quits while its delivery is stuck in a folder that stopped
// answering: it ends, never waiting for the copy; the hidden copy it leaves
// is recorded, and the next sweep removes it.
TEST_F(ExportInAProcessTest, QuittingWithADeliveryStuckInItsFolderEndsAtOnce)
{
    if (qEnvironmentVariableIsSet(kChildStuckMarker)) {
        runStuckDeliveryChild();
        return;
    }
    EditFixture fixture;
    // The records live in this test's own home, shared with its child.
    const HomeIn home(fixture.dir.path());
    const QUuid id = reviewedProject(fixture);
    const QString folder = QDir::cleanPath(fixture.dir.filePath(QStringLiteral("Share")));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString marker = fixture.dir.filePath(QStringLiteral("stuck"));
    const pid_t child = startChild({{kChildRoot, fixture.rootFolder.toUtf8()},
                                    {kChildProject, id.toString(QUuid::WithoutBraces).toUtf8()},
                                    {kChildDeliveryFolder, QFile::encodeName(folder)},
                                    {kChildStuckMarker, QFile::encodeName(marker)}});
    ASSERT_GT(child, 0);
    int status = 0;
    const auto reap = qScopeGuard([&] {
        if (::waitpid(child, &status, WNOHANG) == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
    });
    QElapsedTimer elapsed;
    elapsed.start();
    while (!QFile::exists(marker) && elapsed.elapsed() < kTimeoutMs && ::waitpid(child, &status, WNOHANG) == 0)
        QThread::msleep(5);
    ASSERT_TRUE(QFile::exists(marker)) << "the child's delivery was not stuck";
    // The child's copy stays stuck for good: a child that waited for it would
    // never end, and the test runner's limit would stop this test (and the
    // child with it). So the end itself is what is waited for.
    QElapsedTimer quitting;
    quitting.start();
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::cout << "[ figures  ] the child quit " << quitting.elapsed() << " ms after its delivery was stuck\n";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    const QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    ASSERT_EQ(left.size(), 1);
    EXPECT_TRUE(left.first().startsWith(KavroExportDestinationStore::temporaryPrefix));
    EXPECT_EQ(KavroExportDestinationStore::sweepRecordedDeliveries().size(), 1);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    EXPECT_EQ(deliveryRecords(), QStringList());
}

} // namespace
} // namespace kavro
