// The editor's export and re-delivery on the model, with the real renderer,
// the real destination store and the real project store on temporary folders:
// what is rendered, recorded and delivered, when the destination sheet comes
// first, and what late or voided work leaves alone.
#include "editor/tests/EditTestSupport.h"

#include "autoedit/PhoneSilenceAnalyzer.h"
#include "base/FileDigest.h"
#include "editor/KavroExportDestinationStore.h"
#include "editor/VideoExport.h"
#include "media/MediaProbe.h"
#include "platform/StandardFolders.h"
#include "testing/AsyncTest.h"
#include "testing/BuildSlowdown.h"

#include <qcoro/qcorotimer.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QScopeGuard>
#include <QtCore/QThread>
#include <QtCore/QThreadPool>
#include <QtCore/QTimer>
#include <QtCore/QUuid>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <optional>

namespace kavro {
namespace {

using namespace edittest;
using Destination = KavroExportDestinationStore::Destination;

constexpr int renderTimeout = 60000;

QStringList exportsIn(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("KavroVrel-*.mp4")}, QDir::Files, QDir::Name);
}

QStringList stagingIn(const QString& folder)
{
    return QDir(folder).entryList({VideoExport::stagingPrefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden);
}

class ExportFlowModelTest : public ::testing::Test, public EditFixture {
protected:
    static void SetUpTestSuite() { Original::shared(); }

    void SetUp() override
    {
        // Photos is the user's Videos folder: one in a home folder of the test's own.
        m_oldHome = qgetenv("HOME");
        qputenv("HOME", dir.path().toUtf8());
        movies = dir.filePath(QStringLiteral("Movies"));
        ASSERT_TRUE(QDir().mkpath(movies));
    }

    void TearDown() override { qputenv("HOME", m_oldHome); }

    // Kept 0…1 s, cut 1…1.6 s, kept to the end; or every section cut.
    QUuid reviewedProject(bool keepAny = true)
    {
        const double end = Original::shared().duration;
        return makeProject([&](KavroProject& project) {
            project.clips = QList<ReviewClip>{section(1, 0, 1.0, keepAny), section(2, 1.0, 1.6, false),
                                              section(3, 1.6, end, keepAny)};
            project.duration = end;
        });
    }

    // A model shown and loaded; its second and later loads wait in their
    // level measurement while `holdMeasuring` is set.
    std::unique_ptr<KavroEditModel> loadedModel(const QUuid& id)
    {
        KavroEditCollaborators collaborators = fixtureCollaborators();
        collaborators.savedWordTiming = [](auto&&...) { return std::optional<QList<PhoneAutoEditWord>>(); };
        collaborators.measureLevels = [this](QString path, CancellationToken cancel) -> QCoro::Task<PhoneSilenceAnalysis> {
            while (holdMeasuring)
                co_await QCoro::sleepFor(std::chrono::milliseconds(5));
            QCoro::Task<PhoneSilenceAnalysis> measuring = PhoneSilenceAnalyzer::measure(path, cancel);
            co_return co_await std::move(measuring);
        };
        // The real renderer, started only once `holdBeforeRender` is cleared
        // or its work cancelled; what it rendered comes back only once
        // `holdRendered` is cleared.
        collaborators.render = [this](QString source, QList<ClipRange> clips, QString to,
                                      CancellationToken cancel) -> QCoro::Task<QString> {
            renderCancellations.append(cancel);
            while (holdBeforeRender && !cancel.isCancelled())
                co_await QCoro::sleepFor(std::chrono::milliseconds(5));
            QCoro::Task<QString> rendering = VideoExport::export_(source, clips, to, cancel);
            const QString written = co_await rendering;
            rendered = true;
            while (holdRendered)
                co_await QCoro::sleepFor(std::chrono::milliseconds(5));
            co_return written;
        };
        auto model = std::make_unique<KavroEditModel>(id, std::move(collaborators));
        model->appeared();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !model->isLoading() && !model->isBusy(); }, renderTimeout));
        EXPECT_TRUE(model->canEdit());
        return model;
    }

    // Every status sentence the model published, in order, without repeats.
    void watchStatuses(KavroEditModel& model)
    {
        statuses.clear();
        QObject::connect(&model, &KavroEditModel::changed, &model, [this, &model] {
            if (model.isBusy() && (statuses.isEmpty() || statuses.last() != model.status()))
                statuses.append(model.status());
        });
    }

    QStringList recorded(const QUuid& id)
    {
        const std::optional<KavroProject> project = store.project(id);
        if (!project) {
            ADD_FAILURE() << "the project is not in the store's list";
            return {};
        }
        return project->exportedFileNames;
    }

    QString movies;
    bool holdMeasuring = false;
    bool holdRendered = false;
    bool holdBeforeRender = false;
    QList<CancellationToken> renderCancellations;
    bool rendered = false;
    bool dropModel = false;
    QStringList statuses;

private:
    QByteArray m_oldHome;
};

TEST_F(ExportFlowModelTest, ExportRendersRecordsAndDeliversOnce)
{
    struct Case {
        Destination destination;
        QString saving;
        QString saved;
        QString deliveredFolder; // relative to the temporary home
    };
    const QList<Case> cases{
        {Destination::photos, QStringLiteral("Saving to Photos…"), QStringLiteral("Saved to Videos"),
         QStringLiteral("Videos")},
        {Destination::files, QStringLiteral("Saving to Files · Movies…"), QStringLiteral("Saved to Movies"),
         QStringLiteral("Movies")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved.toStdString());
        const QUuid id = reviewedProject();
        auto model = loadedModel(id);
        model->destination().setDestination(c.destination);
        if (c.destination == Destination::files)
            useFolder(model->destination(), movies);
        watchStatuses(*model);
        const int pausesBefore = player->pauseCount();

        model->exportButtonPressed();
        EXPECT_GT(player->pauseCount(), pausesBefore);
        EXPECT_FALSE(model->showDestination());
        WAIT_UNTIL_FOR(!model->isBusy(), renderTimeout);

        EXPECT_EQ(model->error(), std::nullopt);
        EXPECT_EQ(statuses, (QStringList{KavroEditModel::exportingStatus, c.saving}));
        EXPECT_EQ(model->deliveryStatus(), c.saved);
        const QString folder = store.projectFolder(id);
        const QStringList files = exportsIn(folder);
        ASSERT_EQ(files.size(), 1);
        // "KavroVrel-" + an upper-case UUID + ".mp4"
        const QString uuid = files.first().mid(10, 36);
        EXPECT_FALSE(QUuid::fromString(uuid).isNull()) << files.first().toStdString();
        EXPECT_EQ(uuid, uuid.toUpper());
        EXPECT_EQ(files.first().size(), 10 + 36 + 4);
        ASSERT_TRUE(model->exportURL());
        EXPECT_EQ(QDir::cleanPath(*model->exportURL()), QDir::cleanPath(folder + QLatin1Char('/') + files.first()));
        EXPECT_EQ(recorded(id), files);
        EXPECT_EQ(store.project(id)->stage, KavroProject::Stage::exported);
        // The kept 0…1 s and 1.6 s…end: the cut 0.6 s is gone.
        const double length = probePlayableMovie(*model->exportURL()).duration;
        EXPECT_NEAR(length, Original::shared().duration - 0.6, 0.1);
        EXPECT_EQ(QDir(dir.filePath(c.deliveredFolder)).entryList(QDir::Files), QStringList{files.first()});

        // A second export of the same review is a second file; both are recorded.
        model->requestDelivery(KavroEditModel::DestinationAction::export_);
        WAIT_UNTIL_FOR(exportsIn(folder).size() == 2 && !model->isBusy(), renderTimeout);
        QStringList both = recorded(id);
        both.sort();
        EXPECT_EQ(both, exportsIn(folder));
        EXPECT_EQ(QDir(dir.filePath(c.deliveredFolder)).entryList(QDir::Files).size(), 2);
        QDir(dir.filePath(c.deliveredFolder)).removeRecursively();
        QDir().mkpath(movies);
    }
}

TEST_F(ExportFlowModelTest, WithoutADestinationTheSheetComesFirstAndOnlyAConfirmationStarts)
{
    const QUuid id = reviewedProject();
    auto model = loadedModel(id);
    const QString folder = store.projectFolder(id);
    ASSERT_FALSE(model->destination().isReady());

    for (auto action : {KavroEditModel::DestinationAction::export_, KavroEditModel::DestinationAction::delivery}) {
        model->requestDelivery(action);
        EXPECT_TRUE(model->showDestination());
        EXPECT_EQ(model->destinationAction(), action);
        EXPECT_FALSE(model->destinationChoiceConfirmed());
        EXPECT_FALSE(model->isBusy());
        // Cancelled: nothing starts, the action is forgotten.
        model->destinationSheetClosed();
        EXPECT_FALSE(model->showDestination());
        EXPECT_EQ(model->destinationAction(), std::nullopt);
        EXPECT_FALSE(model->isBusy());
    }
    // "Change export destination" opens the sheet to choose only: even a
    // confirmation starts nothing.
    model->changeExportDestination();
    EXPECT_TRUE(model->showDestination());
    EXPECT_EQ(model->destinationAction(), std::nullopt);
    model->setDestinationChoiceConfirmed(true);
    model->destinationSheetClosed();
    EXPECT_FALSE(model->showDestination());
    EXPECT_FALSE(model->destinationChoiceConfirmed());
    EXPECT_FALSE(model->isBusy());
    QTest::qWait(300);
    EXPECT_TRUE(exportsIn(folder).isEmpty());

    model->exportButtonPressed();
    model->destination().setDestination(Destination::photos);
    model->setDestinationChoiceConfirmed(true);
    EXPECT_FALSE(model->isBusy()); // not before the sheet has closed
    model->destinationSheetClosed();
    EXPECT_TRUE(model->isBusy());
    EXPECT_FALSE(model->destinationChoiceConfirmed());
    WAIT_UNTIL_FOR(!model->isBusy(), renderTimeout);
    EXPECT_EQ(model->deliveryStatus(), QStringLiteral("Saved to Videos"));
    EXPECT_EQ(exportsIn(folder).size(), 1);
}

TEST_F(ExportFlowModelTest, ExportsThatCannotStartChangeNothing)
{
    // Every section cut; and a re-delivery before any export since the load.
    const QUuid cut = reviewedProject(false);
    auto model = loadedModel(cut);
    model->destination().setDestination(Destination::photos);
    model->requestDelivery(KavroEditModel::DestinationAction::export_);
    EXPECT_FALSE(model->isBusy());

    const QUuid fresh = reviewedProject();
    auto other = loadedModel(fresh);
    other->destination().setDestination(Destination::photos);
    ASSERT_FALSE(other->exportURL());
    other->requestDelivery(KavroEditModel::DestinationAction::delivery);
    EXPECT_FALSE(other->isBusy());
    QTest::qWait(300);
    EXPECT_TRUE(exportsIn(store.projectFolder(cut)).isEmpty());
    EXPECT_EQ(model->status(), other->status());
    EXPECT_EQ(model->error(), std::nullopt);
    EXPECT_EQ(other->error(), std::nullopt);
    EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("Videos"))).exists() &&
                 !QDir(dir.filePath(QStringLiteral("Videos"))).isEmpty());
}

TEST_F(ExportFlowModelTest, FailuresNameWhatIsRetained)
{
    const QUuid id = reviewedProject();
    auto model = loadedModel(id);
    const QString folder = store.projectFolder(id);
    model->destination().setDestination(Destination::files);
    useFolder(model->destination(), movies);

    // The chosen folder went away: the render is kept and recorded.
    ASSERT_TRUE(QDir(movies).removeRecursively());
    model->requestDelivery(KavroEditModel::DestinationAction::export_);
    WAIT_UNTIL_FOR(!model->isBusy(), renderTimeout);
    ASSERT_TRUE(model->error());
    EXPECT_TRUE(model->error()->endsWith(KavroEditModel::exportRetainedSuffix)) << model->error()->toStdString();
    EXPECT_GT(model->error()->size(), KavroEditModel::exportRetainedSuffix.size());
    const QStringList files = exportsIn(folder);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(recorded(id), files);
    ASSERT_TRUE(model->exportURL());
    const QString exported = *model->exportURL();

    // Re-delivery into a missing folder fails too, with the other suffix.
    model->dismissError();
    model->requestDelivery(KavroEditModel::DestinationAction::delivery);
    EXPECT_EQ(model->status(), QStringLiteral("Saving to Files · Movies…"));
    WAIT_UNTIL_FOR(!model->isBusy(), renderTimeout);
    ASSERT_TRUE(model->error());
    EXPECT_TRUE(model->error()->endsWith(KavroEditModel::localExportRetainedSuffix)) << model->error()->toStdString();
    EXPECT_EQ(model->exportURL(), exported);
    EXPECT_EQ(exportsIn(folder), files);

    // With the folder back, "Save existing export" delivers that same file.
    model->dismissError();
    ASSERT_TRUE(QDir().mkpath(movies));
    model->requestDelivery(KavroEditModel::DestinationAction::delivery);
    WAIT_UNTIL_FOR(!model->isBusy(), renderTimeout);
    EXPECT_EQ(model->error(), std::nullopt);
    EXPECT_EQ(model->deliveryStatus(), QStringLiteral("Saved to Movies"));
    EXPECT_EQ(QDir(movies).entryList(QDir::Files), files);
    EXPECT_EQ(exportsIn(folder), files);

    // A render that fails (the original no longer reads as a movie): the
    // renderer's sentence, no new file, nothing recorded. (Tests run as root,
    // so an unwritable folder cannot stand in for it.)
    model->dismissError();
    {
        QFile original(store.originalURL(id));
        ASSERT_TRUE(original.open(QIODevice::WriteOnly | QIODevice::Truncate));
        original.write(QByteArray("not a movie").repeated(100));
    }
    model->requestDelivery(KavroEditModel::DestinationAction::export_);
    WAIT_UNTIL_FOR(!model->isBusy(), renderTimeout);
    ASSERT_TRUE(model->error());
    EXPECT_TRUE(model->error()->endsWith(KavroEditModel::exportRetainedSuffix));
    EXPECT_EQ(exportsIn(folder), files);
    EXPECT_EQ(recorded(id), files);
    EXPECT_EQ(model->exportURL(), exported);
}

TEST_F(ExportFlowModelTest, VoidedExportsWriteNothing)
{
    // A switch of account once the movie is rendered: it stays unrecorded, no sentence.
    {
        const QUuid id = reviewedProject();
        auto model = loadedModel(id);
        const QString folder = store.projectFolder(id);
        model->destination().setDestination(Destination::photos);
        holdRendered = true;
        rendered = false;
        model->requestDelivery(KavroEditModel::DestinationAction::export_);
        ASSERT_TRUE(model->isBusy());
        WAIT_UNTIL_FOR(rendered, renderTimeout);
        store.setAccount(QStringLiteral("account-2"));
        holdRendered = false;
        WAIT_UNTIL_FOR(exportsIn(folder).size() == 1, renderTimeout);
        QTest::qWait(300);
        EXPECT_EQ(model->error(), std::nullopt);
        EXPECT_EQ(model->deliveryStatus(), QString());
        EXPECT_FALSE(model->isBusy()); // the load for the new account reset it
        store.setAccount(owner);
        EXPECT_TRUE(recorded(id).isEmpty());
        EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("Videos"))).exists() &&
                     !QDir(dir.filePath(QStringLiteral("Videos"))).isEmpty());
        WAIT_UNTIL_FOR(!model->isLoading(), renderTimeout);
    }
    // A new load for the same account once the movie is rendered: the old
    // export neither records, nor delivers, nor ends the new load's busy state.
    {
        const QUuid id = reviewedProject();
        auto model = loadedModel(id);
        const QString folder = store.projectFolder(id);
        model->destination().setDestination(Destination::photos);
        holdRendered = true;
        rendered = false;
        model->requestDelivery(KavroEditModel::DestinationAction::export_);
        ASSERT_TRUE(model->isBusy());
        WAIT_UNTIL_FOR(rendered, renderTimeout);
        holdMeasuring = true;
        model->disappeared();
        model->appeared();
        holdRendered = false;
        WAIT_UNTIL_FOR(exportsIn(folder).size() == 1, renderTimeout);
        QTest::qWait(300);
        EXPECT_TRUE(model->isBusy());
        EXPECT_EQ(model->status(), KavroEditModel::measuringStatus);
        EXPECT_EQ(model->error(), std::nullopt);
        EXPECT_TRUE(recorded(id).isEmpty());
        EXPECT_EQ(model->exportURL(), std::nullopt);
        holdMeasuring = false;
        WAIT_UNTIL_FOR(!model->isLoading() && !model->isBusy(), renderTimeout);
        EXPECT_EQ(model->error(), std::nullopt);
    }
}

TEST_F(ExportFlowModelTest, LeavingWhileRenderingStopsTheRenderAndLeavesNoFile)
{
    const struct {
        const char* name;
        std::function<void(KavroEditModel&)> leave;
    } cases[] = {
        {"the screen goes away", [](KavroEditModel& model) { model.disappeared(); }},
        {"another account signs in", [this](KavroEditModel&) { store.setAccount(QStringLiteral("account-2")); }},
        {"the screen is destroyed", [this](KavroEditModel&) { dropModel = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.setAccount(owner);
        const QUuid id = reviewedProject();
        auto model = loadedModel(id);
        const QString folder = store.projectFolder(id);
        model->destination().setDestination(Destination::photos);
        rendered = false;
        model->requestDelivery(KavroEditModel::DestinationAction::export_);
        ASSERT_TRUE(model->isBusy());
        // Mid-render: the movie exists only under its staging name.
        WAIT_UNTIL_FOR(!stagingIn(folder).isEmpty(), renderTimeout);
        ASSERT_TRUE(exportsIn(folder).isEmpty());

        dropModel = false;
        c.leave(*model);
        if (dropModel)
            model.reset();
        // The staging file goes either way: removed by a stopped render, or
        // renamed into place by one that ran to its end.
        WAIT_UNTIL_FOR(stagingIn(folder).isEmpty(), renderTimeout);
        QTest::qWait(100);
        EXPECT_FALSE(rendered);
        EXPECT_EQ(exportsIn(folder), QStringList());
        // Read from the owner's own list, signed in again where another
        // account took over.
        if (store.accountID() != owner)
            store.setAccount(owner);
        EXPECT_TRUE(recorded(id).isEmpty());
        if (model) {
            EXPECT_EQ(model->error(), std::nullopt);
            EXPECT_EQ(model->exportURL(), std::nullopt);
        }
    }
    store.setAccount(owner);
}

// A request that reaches the model while an export runs (a second press, a
// remembered destination action, a run of auto edit) changes nothing: leaving
// the screen still stops the running export, which leaves no movie.
TEST_F(ExportFlowModelTest, ARequestWhileExportingLeavesTheRunningExportCancellable)
{
    const struct {
        const char* name;
        std::function<void(KavroEditModel&)> request;
    } cases[] = {
        {"a second export", [](KavroEditModel& model) {
             model.requestDelivery(KavroEditModel::DestinationAction::export_);
         }},
        {"a delivery of the existing export", [](KavroEditModel& model) {
             model.requestDelivery(KavroEditModel::DestinationAction::delivery);
         }},
        {"a confirmed destination sheet", [](KavroEditModel& model) {
             model.setDestinationAction(KavroEditModel::DestinationAction::export_);
             model.setDestinationChoiceConfirmed(true);
             model.destinationSheetClosed();
         }},
        {"a run of auto edit", [](KavroEditModel& model) { model.startAutoEdit(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QUuid id = reviewedProject();
        auto model = loadedModel(id);
        const QString folder = store.projectFolder(id);
        model->destination().setDestination(Destination::photos);
        renderCancellations.clear();
        rendered = false;
        holdBeforeRender = true;
        model->requestDelivery(KavroEditModel::DestinationAction::export_);
        ASSERT_TRUE(model->isBusy());
        ASSERT_EQ(renderCancellations.size(), 1);
        const QString status = model->status();

        c.request(*model);
        EXPECT_TRUE(model->isBusy());
        EXPECT_EQ(model->status(), status);
        EXPECT_EQ(renderCancellations.size(), 1);

        model->disappeared();
        EXPECT_TRUE(renderCancellations.first().isCancelled()) << "the running export lost its cancellation";
        holdBeforeRender = false;
        QTest::qWait(200);
        WAIT_UNTIL_FOR(stagingIn(folder).isEmpty(), renderTimeout);
        EXPECT_FALSE(rendered);
        EXPECT_EQ(exportsIn(folder), QStringList());
        EXPECT_TRUE(recorded(id).isEmpty());
    }
}

TEST_F(ExportFlowModelTest, ALoadSweepsTheStagingFilesOfAKilledRender)
{
    const QUuid id = reviewedProject();
    const QString folder = store.projectFolder(id);
    const QString left = folder + QLatin1Char('/') + VideoExport::stagingPrefix + QStringLiteral("LEFT.mp4");
    {
        QFile file(left);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(48, 'x'));
    }
    // And the hidden copies killed deliveries of this install left in the
    // account's folder and in Photos, found by their records; a user's file
    // named like one, and a hidden copy no record names, stay.
    {
        KavroExportDestinationStore choice(*settings);
        choice.bind(owner);
        useFolder(choice, movies);
    }
    const QString videos = dir.filePath(QStringLiteral("Videos"));
    ASSERT_TRUE(QDir().mkpath(videos));
    const QString usersOwn = KavroExportDestinationStore::temporaryPrefix + QStringLiteral("draft");
    const QString unrecorded = newHiddenName();
    for (const QString& folder : {movies, videos}) {
        leaveKilledDelivery(folder, newHiddenName());
        for (const QString& name : {usersOwn, unrecorded}) {
            QFile file(folder + QLatin1Char('/') + name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(48, 'x'));
        }
    }
    ASSERT_EQ(deliveryRecords().size(), 2);
    QStringList stays{usersOwn, unrecorded};
    stays.sort();
    auto model = loadedModel(id);
    EXPECT_FALSE(QFile::exists(left));
    EXPECT_TRUE(QFile::exists(store.originalURL(id)));
    // The delivery folders are swept apart from the load, which does not wait for it.
    for (const QString& folder : {movies, videos}) {
        SCOPED_TRACE(folder.toStdString());
        WAIT_UNTIL(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name) == stays);
    }
    WAIT_UNTIL(deliveryRecords().isEmpty());
}

// Without an unfinished delivery of this install, a load touches no
// delivery folder: nothing lists, opens or removes anything in the chosen
// folder or in Videos, whatever lies there; only the chosen folder's check
// (off the window thread) looks at the folder itself.
TEST_F(ExportFlowModelTest, ALoadWithoutUnfinishedDeliveriesTouchesNoDeliveryFolder)
{
    const QUuid id = reviewedProject();
    {
        KavroExportDestinationStore choice(*settings);
        choice.bind(owner);
        useFolder(choice, movies);
    }
    const QString videos = dir.filePath(QStringLiteral("Videos"));
    ASSERT_TRUE(QDir().mkpath(videos));
    for (const QString& folder : {movies, videos}) {
        QFile file(folder + QLatin1Char('/') + newHiddenName());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    std::mutex mutex;
    QStringList touched;
    {
        FileSystemFaults counting([&](FileOperation operation, const QString& path) {
            for (const QString& folder : {movies, videos}) {
                if (path == folder || path.startsWith(folder + QLatin1Char('/'))) {
                    const std::lock_guard lock(mutex);
                    touched.append(QStringLiteral("%1 %2").arg(int(operation)).arg(path));
                }
            }
            return 0;
        });
        auto model = loadedModel(id);
        ASSERT_TRUE(KavroExportDestinationStore::waitForBackgroundWork(std::chrono::milliseconds(renderTimeout)));
        EXPECT_EQ(model->destination().folder(), movies);
    }
    const QStringList expected{QStringLiteral("%1 %2").arg(int(FileOperation::inspect)).arg(movies)};
    EXPECT_EQ(touched.join(u'\n').toStdString(), expected.join(u'\n').toStdString());
    for (const QString& folder : {movies, videos})
        EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

// The folder of an unfinished delivery is on a share that stopped answering:
// listing it never returns. The editor loads without waiting on it, work
// queued on the shared workers afterwards still runs, and the one sweep
// stuck there holds the sweep thread alone: the loads asked for meanwhile
// leave one more turn waiting, not a stuck sweep each.
TEST_F(ExportFlowModelTest, ALoadNeverWaitsOnADeliveryFolderThatDoesNotAnswer)
{
    const QUuid id = reviewedProject();
    {
        KavroExportDestinationStore choice(*settings);
        choice.bind(owner);
        useFolder(choice, movies);
    }
    const QString name = newHiddenName();
    leaveKilledDelivery(movies, name);
    const QString leftover = movies + QLatin1Char('/') + name;
    const auto share = hungShare(QDir::cleanPath(movies), FileOperation::read);
    FileSystemFaults hung(HungShare::hang(share));
    // One shared worker: a sweep held there would leave no other work a thread.
    QThreadPool* const pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(1);
    const auto restore = qScopeGuard([&] {
        share->answerAgain();
        KavroExportDestinationStore::waitForBackgroundWork(std::chrono::milliseconds(renderTimeout));
        pool->setMaxThreadCount(threads);
    });

    QElapsedTimer loading;
    loading.start();
    auto model = loadedModel(id);
    const qint64 firstLoad = loading.elapsed();
    ASSERT_TRUE(model->canEdit());
    std::cout << "[ figures  ] loaded in " << firstLoad << " ms with the delivery folder hung\n";
    WAIT_UNTIL(share->calls == 1);

    std::atomic<bool> ran = false;
    pool->start([&ran] { ran = true; });
    WAIT_UNTIL(ran);

    for (int again = 0; again < 2; ++again) {
        model->disappeared();
        model->appeared();
        WAIT_UNTIL_FOR(!model->isLoading() && !model->isBusy(), renderTimeout);
        EXPECT_TRUE(model->canEdit());
    }
    EXPECT_EQ(share->calls, 1);

    // The share answers again: the stuck sweep removes the leftover, and
    // the one more turn finds nothing left to do there.
    share->answerAgain();
    ASSERT_TRUE(KavroExportDestinationStore::waitForBackgroundWork(std::chrono::milliseconds(renderTimeout)));
    EXPECT_EQ(share->calls, 1);
    EXPECT_FALSE(QFile::exists(leftover));
    EXPECT_TRUE(deliveryRecords().isEmpty());
}

// The chosen folder is on a share whose server is gone: even `stat` of it
// never returns. The editor loads and its window thread keeps turning; the
// store reports the folder as being checked, then as not answering, and
// takes it once it answers again.
TEST_F(ExportFlowModelTest, ALoadNeverWaitsOnAChosenFolderWhoseStatDoesNotReturn)
{
    const QUuid id = reviewedProject();
    {
        KavroExportDestinationStore choice(*settings);
        choice.bind(owner);
        useFolder(choice, movies);
    }
    const auto share = hungShare(QDir::cleanPath(movies), FileOperation::inspect);
    FileSystemFaults hung(HungShare::hang(share));
    const auto restore = qScopeGuard([&] {
        share->answerAgain();
        KavroExportDestinationStore::waitForBackgroundWork(std::chrono::milliseconds(renderTimeout));
    });
    // Counts turns of the window thread's event loop.
    int turns = 0;
    QTimer ticking;
    QObject::connect(&ticking, &QTimer::timeout, [&turns] { ++turns; });
    ticking.start(10);

    auto model = loadedModel(id);
    ASSERT_TRUE(model->canEdit());
    const KavroExportDestinationStore& destination = model->destination();
    EXPECT_EQ(destination.checkedFolder(), share->folder);
    EXPECT_EQ(destination.summary(), QStringLiteral("Files · Movies"));
    EXPECT_FALSE(destination.isReady());
    const int turnsLoaded = turns;
    WAIT_UNTIL_FOR(destination.folderCheck() == KavroExportDestinationStore::FolderCheck::notAnswering, renderTimeout);
    // The window thread keeps turning while the folder's check hangs.
    WAIT_UNTIL_FOR(turns > turnsLoaded + 10, renderTimeout);
    EXPECT_EQ(share->calls, 1);

    share->answerAgain();
    WAIT_UNTIL_FOR(destination.folderCheck() == KavroExportDestinationStore::FolderCheck::none, renderTimeout);
    EXPECT_EQ(destination.folder(), share->folder);
    EXPECT_TRUE(destination.isReady());
    EXPECT_FALSE(destination.error());
}

// Where a delivery's copy is held when its folder stops answering: a write
// of the copy (after the first piece's check), its flush, the rename to its
// name. Only a rename the system finishes late delivers the movie.
struct StuckStep {
    const char* name;
    FileOperation operation;
    int nth;
    bool deliveredOnceItReturns;
};

const StuckStep kStuckSteps[] = {
    {"a write of the copy", FileOperation::write, 2, false},
    {"the copy's flush", FileOperation::sync, 1, false},
    {"the rename", FileOperation::rename, 1, true},
};

// A share under `folder` that stops answering at `step` of a delivery.
std::shared_ptr<HungShare> stuckAt(const QString& folder, const StuckStep& step)
{
    auto share = hungShare(folder, step.operation);
    auto seen = std::make_shared<std::atomic<int>>(0);
    share->holds = [folder, step, seen](FileOperation operation, const QString& path) {
        if (operation != step.operation || !path.startsWith(folder + QLatin1Char('/')))
            return false;
        if (operation != FileOperation::rename &&
            !QFileInfo(path).fileName().startsWith(KavroExportDestinationStore::temporaryPrefix))
            return false;
        return ++*seen == step.nth;
    };
    return share;
}

class StuckDeliveryTest : public ExportFlowModelTest {
protected:
    // A loaded model whose project has an export (saved to Photos), so that
    // each delivery below copies without rendering again.
    std::unique_ptr<KavroEditModel> exportedModel()
    {
        const QUuid id = reviewedProject();
        auto model = loadedModel(id);
        model->destination().setDestination(Destination::photos);
        model->exportButtonPressed();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !model->isBusy(); }, renderTimeout));
        EXPECT_TRUE(model->exportURL());
        EXPECT_FALSE(model->error()) << model->error()->toStdString();
        return model;
    }

    static QStringList entries(const QString& folder)
    {
        return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }

    // Lets the share answer again and waits until the abandoned copy returned.
    static void answerAgain(HungShare& share)
    {
        share.answerAgain();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !userfolder::isStuck(share.folder); }, renderTimeout));
    }
};

// The folder stops answering at each step of the copy: the delivery ends
// after its limit without progress, with the folder's sentence, and the bar
// is free again. Ten more tries are each told at once and reach the share no
// more; with a single shared worker, a job on it still runs. Once the share
// answers, the abandoned copy stops and clears its hidden copy and record
// (a rename the system finished late has delivered the movie).
TEST_F(StuckDeliveryTest, ADeliveryWhoseFolderStopsAnsweringEndsByItsLimit)
{
    auto model = exportedModel();
    ASSERT_TRUE(model->exportURL());
    const auto limit = std::chrono::milliseconds(300);
    model->destination().setStallLimit(limit);
    QThreadPool* const pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(1);
    const auto restore = qScopeGuard([&] { pool->setMaxThreadCount(threads); });
    int round = 0;
    for (const StuckStep& step : kStuckSteps) {
        SCOPED_TRACE(step.name);
        const QString folder = QDir::cleanPath(dir.filePath(QStringLiteral("Share-%1").arg(++round)));
        ASSERT_TRUE(QDir().mkpath(folder));
        useFolder(model->destination(), folder);
        const auto share = stuckAt(folder, step);
        FileSystemFaults hung(HungShare::hang(share));
        const auto release = qScopeGuard([&] { answerAgain(*share); });

        QElapsedTimer elapsed;
        elapsed.start();
        model->requestDelivery(KavroEditModel::DestinationAction::delivery);
        ASSERT_TRUE(model->isDelivering());
        WAIT_UNTIL_FOR(share->calls == 1, renderTimeout);
        WAIT_UNTIL_FOR(!model->isBusy(), renderTimeout);
        std::cout << "[ figures  ] stuck at " << step.name << ": the delivery ended after " << elapsed.elapsed()
                  << " ms with a limit of " << limit.count() << " ms\n";
        EXPECT_GE(elapsed.elapsed(), limit.count());
        EXPECT_FALSE(model->isDelivering());
        EXPECT_EQ(model->error().value_or(QString()).toStdString(),
                  KavroExportDestinationStore::FolderStoppedAnswering::sentence(folder).toStdString());

        for (int again = 0; again < 10; ++again) {
            model->dismissError();
            model->requestDelivery(KavroEditModel::DestinationAction::delivery);
            WAIT_UNTIL_FOR(!model->isBusy(), renderTimeout);
            EXPECT_EQ(model->error().value_or(QString()).toStdString(),
                      KavroExportDestinationStore::FolderStoppedAnswering::sentence(folder).toStdString());
        }
        EXPECT_EQ(share->calls, 1);
        // The one shared worker is free: a copy stuck on it would hold it
        // until the share answers, below.
        std::atomic<bool> ran = false;
        pool->start([&ran] { ran = true; });
        WAIT_UNTIL(ran);

        answerAgain(*share);
        const QStringList expected = step.deliveredOnceItReturns
                                         ? QStringList{QFileInfo(*model->exportURL()).fileName()}
                                         : QStringList();
        EXPECT_EQ(entries(folder), expected);
        EXPECT_EQ(deliveryRecords(), QStringList());
        model->dismissError();
    }
}

// Cancel, and leaving the screen, end a delivery stuck in its folder at once,
// long before any limit: the bar is free (Cancel says the export stays in the
// project; nothing is blamed on the folder), and the abandoned copy clears
// its hidden copy and record once the share answers.
TEST_F(StuckDeliveryTest, CancelEndsADeliveryStuckInItsFolderAtOnce)
{
    auto model = exportedModel();
    ASSERT_TRUE(model->exportURL());
    model->destination().setStallLimit(std::chrono::hours(1));
    for (const bool leaving : {false, true}) {
        SCOPED_TRACE(leaving ? "leaving the screen" : "Cancel");
        const QString folder = QDir::cleanPath(dir.filePath(leaving ? QStringLiteral("Left") : QStringLiteral("Cancelled")));
        ASSERT_TRUE(QDir().mkpath(folder));
        useFolder(model->destination(), folder);
        const auto share = stuckAt(folder, kStuckSteps[0]);
        FileSystemFaults hung(HungShare::hang(share));
        const auto release = qScopeGuard([&] { answerAgain(*share); });

        model->requestDelivery(KavroEditModel::DestinationAction::delivery);
        WAIT_UNTIL_FOR(share->calls == 1, renderTimeout);
        ASSERT_TRUE(model->isDelivering());
        QElapsedTimer elapsed;
        elapsed.start();
        if (leaving) {
            model->disappeared();
            // Given up: the copy is stuck on its own, no one waits for it.
            WAIT_UNTIL_FOR(userfolder::isStuck(folder), renderTimeout);
        } else {
            model->cancelDelivery();
            WAIT_UNTIL_FOR(!model->isBusy(), renderTimeout);
            EXPECT_FALSE(model->isDelivering());
            EXPECT_FALSE(model->error());
            EXPECT_EQ(model->deliveryStatus(), KavroEditModel::deliveryCancelledStatus);
            EXPECT_FALSE(model->destination().error());
        }
        // The share still holds the copy and the limit is an hour: ending
        // at all is ending without waiting for either.
        std::cout << "[ figures  ] " << (leaving ? "leaving the screen" : "Cancel") << " ended a stuck delivery after "
                  << elapsed.elapsed() << " ms\n";
        EXPECT_EQ(share->calls, 1);

        answerAgain(*share);
        EXPECT_EQ(entries(folder), QStringList());
        EXPECT_EQ(deliveryRecords(), QStringList());
    }
}

// A share that takes `bytesPerSecond` and no more, seen through the steps of
// the hidden copies in `folder`. Writes (`pacedWrites`): a write step waits
// until the share has taken what was written before it, so a piece is taken
// while the next one waits, as when the system holds back a writer. Flushes
// (`pacedFlushes`, a share caching writes and sending them when asked to
// flush): a flush step waits for what it will send.
struct PacedShare {
    QString folder;
    double bytesPerSecond = 0;
    bool pacedWrites = false;
    bool pacedFlushes = false;
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> started;
    qint64 flushed = 0;

    static FileSystemFaults::Decider pace(const std::shared_ptr<PacedShare>& share)
    {
        return [share](FileOperation operation, const QString& path) {
            if (!path.startsWith(share->folder + QLatin1Char('/') + KavroExportDestinationStore::temporaryPrefix))
                return 0;
            const qint64 written = QFileInfo(path).size();
            const auto seconds = [share](qint64 bytes) {
                return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(double(bytes) / share->bytesPerSecond));
            };
            std::optional<std::chrono::steady_clock::time_point> until;
            {
                const std::lock_guard lock(share->mutex);
                const auto now = std::chrono::steady_clock::now();
                if (operation == FileOperation::write && share->pacedWrites) {
                    if (!share->started)
                        share->started = now;
                    until = *share->started + seconds(written);
                } else if (operation == FileOperation::sync && share->pacedFlushes) {
                    until = now + seconds(written - share->flushed);
                    share->flushed = written;
                }
            }
            if (until)
                std::this_thread::sleep_until(*until);
            return 0;
        };
    }
};

// The slowest share kept: 50 kB/s (400 kbit/s, a VPN share over a phone's
// weak hotspot), its writes taken at that pace, or its cached writes sent at
// that pace when flushed. The limit is shorter than the copy takes and far
// shorter than a piece of 8 MiB would (168 s): the copy arrives whole and is
// never given up, since each of its steps moves little enough to end well
// inside the limit.
TEST_F(StuckDeliveryTest, ASlowFolderThatStillAnswersIsNeverGivenUp)
{
    constexpr double kSlowestShare = 50000;
    constexpr qint64 kSize = 512 << 10;
    const auto limit = testing::scaledForThisBuild(std::chrono::milliseconds(6000));
    const QString large = dir.filePath(QStringLiteral("Large.mp4"));
    {
        QFile file(large);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray bytes(kSize, Qt::Uninitialized);
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i * 7 + i / 4096);
        ASSERT_EQ(file.write(bytes), kSize);
    }
    for (const bool flushes : {false, true}) {
        SCOPED_TRACE(flushes ? "cached writes flushed slowly" : "slow writes");
        KavroExportDestinationStore store(*settings);
        store.bind(owner);
        const QString slow = QDir::cleanPath(dir.filePath(flushes ? QStringLiteral("SlowFlush") : QStringLiteral("Slow")));
        ASSERT_TRUE(QDir().mkpath(slow));
        useFolder(store, slow);
        store.setStallLimit(limit);
        const auto share = std::make_shared<PacedShare>();
        share->folder = slow;
        share->bytesPerSecond = kSlowestShare;
        share->pacedWrites = !flushes;
        share->pacedFlushes = flushes;
        FileSystemFaults paced(PacedShare::pace(share));
        QElapsedTimer elapsed;
        elapsed.start();
        QString sentence;
        try {
            sentence = testing::runTask(store.deliver(large, owner), std::chrono::milliseconds(renderTimeout) + 4 * limit);
        } catch (const Error& error) {
            ADD_FAILURE() << error.message().toStdString();
        }
        std::cout << "[ figures  ] " << kSize << " bytes into a folder taking " << kSlowestShare << " B/s ("
                  << (flushes ? "flushes" : "writes") << ") took " << elapsed.elapsed() << " ms with a limit of "
                  << limit.count() << " ms\n";
        EXPECT_EQ(sentence, QStringLiteral("Saved to ") + QFileInfo(slow).fileName());
        EXPECT_EQ(entries(slow), QStringList{QStringLiteral("Large.mp4")});
        if (QFile::exists(slow + QStringLiteral("/Large.mp4"))) {
            EXPECT_EQ(fileSHA256Hex(slow + QStringLiteral("/Large.mp4")), fileSHA256Hex(large));
        }
        EXPECT_FALSE(store.error());
    }
}

// The share stops answering once the copy has its name: in the folder's
// flush that follows the rename, or in the copy's close. The video is there
// whole, so the delivery says it is saved (and that the folder did not
// confirm it), never that it is not; the sheet blames nothing. Once the share
// answers, the leftover record goes, and a new try finds the same video and
// copies nothing.
TEST_F(StuckDeliveryTest, AShareThatStopsAfterTheRenameStillSaysSaved)
{
    const QString exported = dir.filePath(QStringLiteral("Take.mp4"));
    {
        QFile file(exported);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(QByteArray(300 << 10, 'k')), 300 << 10);
    }
    struct AfterRename {
        const char* name;
        bool atClose;
        bool photos;
    };
    for (const AfterRename step : {AfterRename{"the folder's flush", false, false},
                                   AfterRename{"the copy's close", true, false},
                                   AfterRename{"the Videos folder's flush", false, true}}) {
        SCOPED_TRACE(step.name);
        KavroExportDestinationStore store(*settings);
        store.bind(owner);
        const QString folder =
            QDir::cleanPath(step.photos ? standardFolder(StandardFolder::videos)
                                        : dir.filePath(step.atClose ? QStringLiteral("Closing") : QStringLiteral("Syncing")));
        ASSERT_TRUE(QDir().mkpath(folder));
        if (step.photos)
            store.setDestination(Destination::photos);
        else
            useFolder(store, folder);
        const QString saved = step.photos ? QStringLiteral("Saved to Videos") : QStringLiteral("Saved to ") + QFileInfo(folder).fileName();
        // Room for the steps before the first progress (the sweep, the record's
    // flush) on a loaded machine.
    store.setStallLimit(testing::scaledForThisBuild(std::chrono::milliseconds(2000)));
        const QString delivered = folder + QStringLiteral("/Take.mp4");
        const auto share = hungShare(step.atClose ? delivered : folder, FileOperation::sync);
        FileSystemFaults hung(HungShare::hang(share));
        // Until the abandoned copy returned from the folder (the share's
        // hold may be on the copy, not the folder).
        const auto answerAgain = [&] {
            share->answerAgain();
            EXPECT_TRUE(QTest::qWaitFor([&] { return !userfolder::isStuck(folder); }, renderTimeout));
        };
        const auto release = qScopeGuard(answerAgain);

        const QString sentence = testing::runTask(store.deliver(exported, owner), std::chrono::milliseconds(renderTimeout));
        EXPECT_EQ(share->calls, 1);
        EXPECT_EQ(sentence.toStdString(), KavroExportDestinationStore::savedUnconfirmedSentence(folder).toStdString());
        EXPECT_FALSE(store.error());
        EXPECT_EQ(fileSHA256Hex(delivered), fileSHA256Hex(exported));

        answerAgain();
        EXPECT_EQ(entries(folder), QStringList{QStringLiteral("Take.mp4")});
        EXPECT_EQ(deliveryRecords(), QStringList());
        EXPECT_EQ(testing::runTask(store.deliver(exported, owner)), saved);
        EXPECT_EQ(entries(folder), QStringList{QStringLiteral("Take.mp4")});
    }
}

// The destination sheet after a delivery into the folder failed, then one
// that succeeded: the failure's sentence goes. A folder that stopped
// answering puts its own sentence there (it will answer again: choosing it
// again does not help), which a success clears too.
TEST_F(StuckDeliveryTest, TheSheetShowsTheLastDeliverysOwnSentence)
{
    const QString exported = dir.filePath(QStringLiteral("Sheet.mp4"));
    {
        QFile file(exported);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(QByteArray(64 << 10, 's')), 64 << 10);
    }
    KavroExportDestinationStore store(*settings);
    store.bind(owner);
    // Room for the steps before the first progress (the sweep, the record's
    // flush) on a loaded machine.
    store.setStallLimit(testing::scaledForThisBuild(std::chrono::milliseconds(2000)));
    const QString folder = QDir::cleanPath(dir.filePath(QStringLiteral("Sheet")));
    ASSERT_TRUE(QDir().mkpath(folder));
    useFolder(store, folder);
    const QString saved = QStringLiteral("Saved to Sheet");

    {
        FileSystemFaults failing([folder](FileOperation operation, const QString& path) {
            return operation == FileOperation::write &&
                           path.startsWith(folder + QLatin1Char('/') + KavroExportDestinationStore::temporaryPrefix)
                       ? EIO
                       : 0;
        });
        EXPECT_THROW(testing::runTask(store.deliver(exported, owner)), Error);
    }
    EXPECT_EQ(store.error().value_or(QString()), KavroExportDestinationStore::folderFailedSentence());
    EXPECT_EQ(testing::runTask(store.deliver(exported, owner)), saved);
    EXPECT_FALSE(store.error()) << store.error()->toStdString();

    ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/Sheet.mp4")));
    const auto share = stuckAt(folder, kStuckSteps[0]);
    {
        FileSystemFaults hung(HungShare::hang(share));
        const auto release = qScopeGuard([&] { answerAgain(*share); });
        EXPECT_THROW(testing::runTask(store.deliver(exported, owner)), KavroExportDestinationStore::FolderStoppedAnswering);
        EXPECT_EQ(store.error().value_or(QString()).toStdString(),
                  KavroExportDestinationStore::FolderStoppedAnswering::sentence(folder).toStdString());
    }
    EXPECT_EQ(testing::runTask(store.deliver(exported, owner)), saved);
    EXPECT_FALSE(store.error()) << store.error()->toStdString();
}

} // namespace
} // namespace kavro
