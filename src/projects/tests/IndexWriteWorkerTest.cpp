// The review's saves leave the index write to the store's write worker: what
// the window thread does per switch, the order the writes land in, a write
// made meanwhile on the window thread, a failing queued write, the readers
// and the erasure that must see the queued writes, and a process killed at
// each step of a queued write.
#include "ProjectStoreTestSupport.h"

#include "projects/ProjectFiles.h"
#include "testing/BuildSlowdown.h"
#include "testing/ChildTestProcess.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QSemaphore>
#include <QtCore/QThread>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

namespace kavro {
namespace {

// Encoding a review a hundred times the usual size takes some 4 s in the
// sanitizer build, and a burst waits for eight of them.
constexpr int kWait = 60000 * testing::kBuildSlowdown;

// A review a hundred times the usual size.
QList<ReviewClip> largeReview(qsizetype count = 5000)
{
    QList<ReviewClip> clips;
    for (qsizetype i = 0; i < count; ++i) {
        ReviewClip clip;
        clip.id = i + 1;
        clip.start = i * 0.5;
        clip.end = (i + 1) * 0.5;
        clip.transcript = QStringLiteral("words of section %1").arg(i + 1);
        clip.keep = i % 2 == 0;
        clip.reason = QStringLiteral("Speech");
        clips.append(clip);
    }
    return clips;
}

QList<ReviewClip> switched(QList<ReviewClip> clips, qsizetype index)
{
    clips[index].keep = !clips[index].keep;
    return clips;
}

// The states of a burst of changes are the review flags "state 1", "state 2" …
// of the one project; 0 before the first.
QStringList stateFlags(int state)
{
    return {QStringLiteral("state %1").arg(state)};
}

int stateOf(const QList<KavroProject>& projects)
{
    if (projects.isEmpty() || !projects.first().reviewFlags || projects.first().reviewFlags->isEmpty())
        return 0;
    return projects.first().reviewFlags->first().section(QLatin1Char(' '), 1).toInt();
}

// Wraps the index encoder: notes the state each encoding holds (also in a
// file, which outlives a killed process) and makes it take at least `delayMs`.
struct EncodeLog {
    std::mutex lock;
    QList<int> states;
    qint64 nanoseconds = 0;
    std::atomic<bool> on{false};
    int delayMs = 0;
    QString file;

    QList<int> snapshot()
    {
        const std::lock_guard<std::mutex> locked(lock);
        return states;
    }
    qsizetype size() { return snapshot().size(); }
};

std::function<QByteArray(const QList<KavroProject>&)> loggingEncoder(std::shared_ptr<EncodeLog> log)
{
    return [log](const QList<KavroProject>& projects) {
        if (!log->on)
            return encodeProjectIndex(projects);
        const int state = stateOf(projects);
        if (!log->file.isEmpty()) {
            QFile file(log->file);
            if (file.open(QIODevice::WriteOnly | QIODevice::Append))
                file.write(QByteArray::number(state) + '\n');
        }
        QElapsedTimer timer;
        timer.start();
        {
            const std::lock_guard<std::mutex> locked(log->lock);
            log->states.append(state);
        }
        if (log->delayMs > 0)
            QThread::msleep(static_cast<unsigned long>(log->delayMs));
        QByteArray data = encodeProjectIndex(projects);
        const std::lock_guard<std::mutex> locked(log->lock);
        log->nanoseconds += timer.nsecsElapsed();
        return data;
    };
}

pid_t threadID()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Releases `release` once the thread `waiting` sleeps in the kernel on a lock
// (a futex), or after 20 s; tells whether it saw the thread waiting.
class ReleaseWhenWaiting {
public:
    ReleaseWhenWaiting(pid_t waiting, QSemaphore& release)
        : m_thread([this, waiting, &release] {
            const QString wchan = QStringLiteral("/proc/self/task/%1/wchan").arg(waiting);
            for (int i = 0; i < 20000 && !m_seen; ++i) {
                QFile file(wchan);
                if (file.open(QIODevice::ReadOnly) && file.readAll().contains("futex"))
                    m_seen = true;
                else
                    QThread::msleep(1);
            }
            release.release();
        })
    {
    }
    ~ReleaseWhenWaiting() { m_thread.join(); }
    bool seen() const { return m_seen; }

private:
    std::atomic<bool> m_seen{false};
    std::thread m_thread;
};

class IndexWriteWorkerTest : public testing::StoreFixture {
protected:
    QUuid largeProject()
    {
        const QUuid id = signInWithProject();
        store->saveReview(id, largeReview(), std::nullopt, 2500);
        written();
        return id;
    }

    // Waits until the queued writes have ended.
    void written() { ASSERT_TRUE(QTest::qWaitFor([&] { return !store->indexWriting(); }, kWait)); }

    // Changes the flags to the next state about once a millisecond, never
    // pausing, until `enough` holds; returns the last state.
    int burst(const QUuid& id, int state, const std::function<bool()>& enough)
    {
        QElapsedTimer timer;
        timer.start();
        while (!enough()) {
            if (timer.elapsed() > kWait) {
                ADD_FAILURE() << "the burst never got far enough";
                break;
            }
            store->setReviewFlags(stateFlags(++state), id);
            QTest::qWait(1);
        }
        return state;
    }

    // The state the index on disk holds now.
    int diskState() const { return stateOf(decodeProjectIndex(readAll(indexPath()))); }

    // The project as a new store reads it from the disk.
    std::optional<KavroProject> onDisk(const QUuid& id) const
    {
        auto relaunched = makeStore();
        relaunched->setAccount(QStringLiteral("account-1"));
        return relaunched->project(id);
    }
};

TEST_F(IndexWriteWorkerTest, SwitchesOfALargeReviewWriteNothingOnTheWindowThreadAndTheLastStateLands)
{
    const QUuid id = largeProject();
    const QString root = store->root();

    // The first write holds on the worker until every later switch is made:
    // each switch returns without waiting for it, and the window thread
    // touches nothing in the account's folder.
    QThread* const window = QThread::currentThread();
    QSemaphore entered;
    QSemaphore release;
    std::atomic<int> windowOperations{0};
    std::atomic<int> renames{0};
    FileSystemFaults watch([&](FileOperation operation, const QString& path) {
        if (operation == FileOperation::read || !path.startsWith(root))
            return 0;
        if (QThread::currentThread() == window)
            ++windowOperations;
        else if (operation == FileOperation::rename && renames++ == 0) {
            entered.release();
            release.acquire();
        }
        return 0;
    });
    QList<ReviewClip> clips = switched(*store->project(id)->clips, 0);
    store->saveReview(id, clips, std::nullopt, 2500);
    ASSERT_EQ(windowOperations.load(), 0) << "the index was written on the window thread";
    ASSERT_TRUE(entered.tryAcquire(1, kWait));
    constexpr int switches = 300;
    for (int i = 1; i < switches; ++i) {
        clips = switched(clips, i);
        store->saveReview(id, clips, std::nullopt, 2500);
        if (i == switches / 2)
            store->setReviewFlags({QStringLiteral("Check the middle.")}, id);
        // The list shows each switch at once.
        ASSERT_EQ(store->project(id)->clips, clips);
    }
    EXPECT_TRUE(store->indexWriting());
    release.release();
    written();

    EXPECT_EQ(windowOperations.load(), 0);
    EXPECT_LT(renames.load(), switches) << "writes a newer one replaces are skipped";
    EXPECT_FALSE(store->error());
    const auto saved = onDisk(id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->clips, clips);
    EXPECT_EQ(saved->reviewFlags, QStringList{QStringLiteral("Check the middle.")});
    EXPECT_EQ(*saved, *store->project(id));
}

// A write done on the window thread while older queued writes wait: they are
// skipped, so its change (and theirs, which it carries) stays on disk.
TEST_F(IndexWriteWorkerTest, AWriteOnTheWindowThreadIsNotUndoneByOlderQueuedOnes)
{
    const QUuid id = largeProject();
    const QString root = store->root();
    QSemaphore entered;
    QSemaphore release;
    std::atomic<int> renames{0};
    QThread* const window = QThread::currentThread();
    FileSystemFaults hold([&](FileOperation operation, const QString& path) {
        if (operation == FileOperation::rename && path.startsWith(root)) {
            if (renames++ == 0 && QThread::currentThread() != window) {
                entered.release();
                release.acquire();
            }
        }
        return 0;
    });
    const QList<ReviewClip> first = switched(*store->project(id)->clips, 0);
    store->saveReview(id, first, std::nullopt, 2500);
    ASSERT_TRUE(entered.tryAcquire(1, kWait));
    // Two more queued behind the held one.
    store->saveReview(id, switched(first, 1), std::nullopt, 2500);
    const QList<ReviewClip> last = switched(switched(first, 1), 2);
    store->saveReview(id, last, std::nullopt, 2500);

    // Written on the window thread: it waits for the write in progress only.
    const KavroEditPreferences preferences{-20, 0.8, 0.3, 0.1, KavroPausePacing::custom};
    {
        ReleaseWhenWaiting releaser(threadID(), release);
        store->saveEditPreferences(preferences, id);
        EXPECT_TRUE(releaser.seen()) << "the window thread's write waited for the one in progress";
    }
    written();

    EXPECT_FALSE(store->error());
    const auto saved = onDisk(id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->editPreferences(), preferences);
    EXPECT_EQ(saved->clips, last);
}

// A queued write that fails tells it once nothing newer was made, and the
// list goes back to what the disk holds; a newer change's write decides.
TEST_F(IndexWriteWorkerTest, AFailedQueuedWriteIsToldAndPutBackOnlyWhenItIsTheNewest)
{
    const QUuid id = largeProject();
    const KavroProject before = *store->project(id);
    QSignalSpy failed(store.get(), &ProjectStore::indexWriteFailed);
    clock->advance(1);

    const std::function<void()> queued[] = {
        [&] { store->saveReview(id, {}, std::nullopt, 3); },
        [&] { store->setReviewFlags({QStringLiteral("flag")}, id); },
    };
    {
        FileSystemFaults faults(FileOperation::write, QStringLiteral("projects.json"));
        for (const auto& call : queued) {
            failed.clear();
            call();
            // Changed at once; put back when the write fails.
            EXPECT_NE(*store->project(id), before);
            written();
            ASSERT_EQ(failed.size(), 1);
            EXPECT_EQ(failed.first().first().value<QUuid>(), id);
            EXPECT_EQ(store->error(), testing::kIndexWriteFailure);
            EXPECT_EQ(*store->project(id), before);
            store->setError(std::nullopt);
        }
    }

    // The older write fails, the newer one lands: nothing is told or put back.
    failed.clear();
    {
        QSemaphore entered;
        QSemaphore release;
        std::atomic<int> writes{0};
        // The first write is held past its skip check until the newer one is
        // queued, then fails.
        FileSystemFaults firstFails([&](FileOperation operation, const QString& path) {
            if (operation != FileOperation::write || !path.endsWith(QStringLiteral("projects.json")) ||
                writes++ != 0)
                return 0;
            entered.release();
            release.acquire();
            return EIO;
        });
        store->saveReview(id, {}, std::nullopt, 3);
        ASSERT_TRUE(entered.tryAcquire(1, kWait));
        store->setReviewFlags({QStringLiteral("newer")}, id);
        release.release();
        written();
        EXPECT_EQ(writes.load(), 2);
    }
    EXPECT_EQ(failed.size(), 0);
    EXPECT_FALSE(store->error());
    EXPECT_EQ(onDisk(id)->reviewFlags, QStringList{QStringLiteral("newer")});
    EXPECT_EQ(onDisk(id)->clips, QList<ReviewClip>{});
}

// Reading the index again and erasing the account wait for the queued writes:
// the read sees the newest switch, and nothing comes back after the erasure.
TEST_F(IndexWriteWorkerTest, ReadingAgainAndErasingWaitForTheQueuedWrites)
{
    const QUuid id = largeProject();
    const QString root = store->root();
    struct Case {
        const char* name;
        std::function<void()> act;
        std::function<void()> check;
    };
    const QList<ReviewClip> clips = switched(*store->project(id)->clips, 7);
    const Case cases[] = {
        {"switching the account away and back",
         [&] {
             store->setAccount(QStringLiteral("account-2"));
             store->setAccount(QStringLiteral("account-1"));
         },
         [&] { EXPECT_EQ(store->project(id)->clips, clips); }},
        {"erasing the account's records",
         [&] { store->deleteLocalData(QStringLiteral("account-1"), true); },
         [&] {
             EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/projects.json")));
             EXPECT_TRUE(store->projects().isEmpty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSemaphore entered;
        QSemaphore release;
        std::atomic<bool> held{false};
        QThread* const window = QThread::currentThread();
        FileSystemFaults hold([&](FileOperation operation, const QString& path) {
            if (operation == FileOperation::rename && path.startsWith(root) && QThread::currentThread() != window &&
                !held.exchange(true)) {
                entered.release();
                release.acquire();
            }
            return 0;
        });
        store->saveReview(id, clips, std::nullopt, 2500);
        ASSERT_TRUE(entered.tryAcquire(1, kWait));
        {
            ReleaseWhenWaiting releaser(threadID(), release);
            c.act();
            EXPECT_TRUE(releaser.seen());
        }
        written();
        c.check();
    }
}

// A process killed at each step of a queued write: the next load reads the
// index it had before or the new one whole, and no temporary is left.
TEST_F(IndexWriteWorkerTest, AProcessKilledAtEachStepOfAQueuedWriteLeavesAReadableIndex)
{
    enum Step { beforeTheTemporary, beforeTheRename, afterTheRename };
    const char* const variable = "KAVRO_PROJECTS_TEST_KILL_STEP";
    const char* const baseVariable = "KAVRO_PROJECTS_TEST_BASE";
    if (qEnvironmentVariableIsSet(variable)) {
        // The child: the store on the parent's folder, killed on the worker.
        base = qEnvironmentVariable(baseVariable);
        store = makeStore();
        store->setAccount(QStringLiteral("account-1"));
        ASSERT_EQ(store->projects().size(), 1);
        const QUuid id = store->projects().first().id;
        const int step = qEnvironmentVariableIntValue(variable);
        std::atomic<int> writes{0};
        FileSystemFaults kill([&](FileOperation operation, const QString& path) {
            if (!path.endsWith(QStringLiteral("projects.json")))
                return 0;
            const bool write = operation == FileOperation::write;
            const int seen = write ? writes++ : writes.load();
            if ((step == beforeTheTemporary && write && seen == 0) ||
                (step == beforeTheRename && operation == FileOperation::rename && seen == 1) ||
                (step == afterTheRename && write && seen == 1))
                ::kill(::getpid(), SIGKILL);
            return 0;
        });
        store->saveReview(id, switched(*store->projects().first().clips, 3), std::nullopt, 2500);
        if (step == afterTheRename) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !store->indexWriting(); }, kWait));
            store->setReviewFlags({QStringLiteral("next")}, id);
        }
        QTest::qWait(kWait);
        ADD_FAILURE() << "not killed";
        return;
    }

    const QUuid id = largeProject();
    const QList<ReviewClip> old = *store->project(id)->clips;
    const QList<ReviewClip> changed = switched(old, 3);
    for (const Step step : {beforeTheTemporary, beforeTheRename, afterTheRename}) {
        SCOPED_TRACE(static_cast<int>(step));
        // The child's own temporary folders stay inside this test's.
        const QString temporary = dir.filePath(QStringLiteral("child-tmp"));
        QDir().mkpath(temporary);
        pid_t child = 0;
        ASSERT_EQ(testing::startCurrentTestInChild({{variable, QByteArray::number(step)},
                                                    {baseVariable, QFile::encodeName(base)},
                                                    {"TMPDIR", QFile::encodeName(temporary)}},
                                                   child),
                  0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

        auto relaunched = makeStore();
        relaunched->setAccount(QStringLiteral("account-1"));
        ASSERT_FALSE(relaunched->indexLoadFailure());
        ASSERT_TRUE(relaunched->project(id));
        EXPECT_EQ(relaunched->project(id)->clips, step == afterTheRename ? changed : old);
        const QStringList left = QDir(relaunched->root()).entryList(QDir::Files | QDir::Hidden);
        EXPECT_EQ(left, QStringList{QStringLiteral("projects.json")});
        // The next step starts from the old index again.
        relaunched->saveReview(id, old, std::nullopt, 2500);
        relaunched->waitForIndexWrites();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !relaunched->indexWriting(); }, kWait));
    }
}

// Changes that come faster than one encoding of the index: each encoded state
// is written although newer ones were queued meanwhile, so the disk moves
// forward during the burst, never more than two encodings behind, and the
// last state lands within two encodings once the changes stop.
TEST_F(IndexWriteWorkerTest, ABurstFasterThanOneEncodingMovesTheDiskForward)
{
    struct Case {
        const char* name;
        qsizetype sections;
        int delayMs;
    };
    const Case cases[] = {
        {"an encoding made slow", 10, 30},
        {"a review a hundred times the usual size, changed every millisecond", 5000, 0},
    };
    int account = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<EncodeLog>();
        log->delayMs = c.delayMs;
        encodeIndex = loggingEncoder(log);
        store = makeStore();
        const QUuid id = signInWithProject(QStringLiteral("account-%1").arg(++account));
        store->saveReview(id, largeReview(c.sections), std::nullopt, 2500);
        written();
        ASSERT_EQ(diskState(), 0);

        log->on = true;
        constexpr qsizetype encodings = 8;
        QElapsedTimer burstTime;
        burstTime.start();
        int state = burst(id, 0, [&] { return log->size() >= encodings; });
        // Still in the burst: the change before this read was made a moment ago.
        const QList<int> encoded = log->snapshot();
        const int onDisk = diskState();
        ASSERT_GE(encoded.size(), encodings);
        EXPECT_GE(onDisk, encoded[encoded.size() - 2])
            << "the disk is more than two encodings behind during the burst (it holds state " << onDisk << " of "
            << state << ")";

        store->setReviewFlags(stateFlags(++state), id);
        QElapsedTimer landing;
        landing.start();
        const qsizetype before = log->size();
        written();
        const qint64 landedAfter = landing.elapsed();
        EXPECT_LE(log->size() - before, 2) << "the last state took more than two encodings to land";
        EXPECT_EQ(diskState(), state);
        EXPECT_FALSE(store->error());
        const QList<int> all = log->snapshot();
        std::cout << "[ figures  ] " << c.name << ": " << state << " changes in " << burstTime.elapsed()
                  << " ms, " << all.size() << " encodings of " << log->nanoseconds / all.size() / 1000 / 1000.0
                  << " ms each; the last change landed after " << landedAfter << " ms" << std::endl;
    }
}

// A process killed in the middle of a burst faster than the encoding: a new
// process loads a state no older than the one of the encoding before the one
// in progress at the kill.
TEST_F(IndexWriteWorkerTest, AProcessKilledInABurstLeavesAStateAtMostTwoEncodingsOld)
{
    const char* const childVariable = "KAVRO_PROJECTS_TEST_BURST_CHILD";
    const char* const baseVariable = "KAVRO_PROJECTS_TEST_BASE";
    const char* const logVariable = "KAVRO_PROJECTS_TEST_ENCODE_LOG";
    constexpr qsizetype encodings = 8;
    if (qEnvironmentVariableIsSet(childVariable)) {
        auto log = std::make_shared<EncodeLog>();
        log->delayMs = 25;
        log->file = qEnvironmentVariable(logVariable);
        encodeIndex = loggingEncoder(log);
        base = qEnvironmentVariable(baseVariable);
        store = makeStore();
        store->setAccount(QStringLiteral("account-1"));
        ASSERT_EQ(store->projects().size(), 1);
        const QUuid id = store->projects().first().id;
        log->on = true;
        burst(id, 0, [&] { return log->size() >= encodings; });
        // In the middle of the burst, whatever the worker is doing.
        ::kill(::getpid(), SIGKILL);
        QTest::qWait(kWait);
        ADD_FAILURE() << "not killed";
        return;
    }

    const QUuid id = largeProject();
    ASSERT_EQ(diskState(), 0);
    const QString logFile = dir.filePath(QStringLiteral("encodings.txt"));
    const QString temporary = dir.filePath(QStringLiteral("child-tmp"));
    QDir().mkpath(temporary);
    pid_t child = 0;
    ASSERT_EQ(testing::startCurrentTestInChild({{childVariable, "1"},
                                                {baseVariable, QFile::encodeName(base)},
                                                {logVariable, QFile::encodeName(logFile)},
                                                {"TMPDIR", QFile::encodeName(temporary)}},
                                               child),
              0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    QList<int> encoded;
    for (const QByteArray& line : readAll(logFile).split('\n')) {
        if (!line.isEmpty())
            encoded.append(line.toInt());
    }
    ASSERT_GE(encoded.size(), encodings);
    auto relaunched = makeStore();
    relaunched->setAccount(QStringLiteral("account-1"));
    ASSERT_FALSE(relaunched->indexLoadFailure());
    const int loaded = stateOf(relaunched->projects());
    EXPECT_GE(loaded, encoded[encoded.size() - 2])
        << "loaded state " << loaded << "; the last encodings held " << encoded[encoded.size() - 2] << " and "
        << encoded.last();
    EXPECT_EQ(relaunched->project(id)->clips, largeReview());
    const QStringList left = QDir(relaunched->root()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(left, QStringList{QStringLiteral("projects.json")});
}

} // namespace
} // namespace kavro
