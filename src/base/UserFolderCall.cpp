#include "base/UserFolderCall.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QPromise>
#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

namespace kavro {

FolderNotAnsweringError::FolderNotAnsweringError(QString folder)
    : Error(QStringLiteral("The folder \u201C") + QDir::cleanPath(folder) + QStringLiteral("\u201D is not answering."))
    , m_folder(QDir::cleanPath(folder))
{
}

struct detail::UserFolderCall::State {
    QString folder;
    std::function<void()> job;
    std::atomic<quint64> progress = 0;
    std::atomic<bool> abandoned = false;
    std::mutex mutex;
    bool finished = false; // under `mutex`, as is the abandonment's count
    QPromise<void> done;
};

namespace {

using State = detail::UserFolderCall::State;

// The calls given up and not returned, per folder. Never destroyed: a stuck
// thread may end after everything else of the process.
struct StuckCalls {
    std::mutex mutex;
    QHash<QString, int> byFolder;
    int total = 0;
};

StuckCalls& stuckRegistry()
{
    static StuckCalls* const calls = new StuckCalls;
    return *calls;
}

// The call whose job runs on this thread, if any.
thread_local State* tCurrent = nullptr;

// Gives the call up unless its job has already returned; whether it had.
bool abandon(State& state)
{
    const std::lock_guard lock(state.mutex);
    if (state.finished)
        return true;
    if (state.abandoned.exchange(true))
        return false;
    StuckCalls& stuck = stuckRegistry();
    const std::lock_guard registry(stuck.mutex);
    ++stuck.byFolder[state.folder];
    ++stuck.total;
    return false;
}

void finish(State& state)
{
    const std::lock_guard lock(state.mutex);
    state.finished = true;
    if (!state.abandoned)
        return;
    StuckCalls& stuck = stuckRegistry();
    const std::lock_guard registry(stuck.mutex);
    if (--stuck.byFolder[state.folder] <= 0)
        stuck.byFolder.remove(state.folder);
    --stuck.total;
}

} // namespace

namespace userfolder {

void noteProgress()
{
    if (!progressed())
        throw CancellationError();
}

bool progressed() noexcept
{
    State* const state = tCurrent;
    if (!state)
        return true;
    state->progress.fetch_add(1, std::memory_order_relaxed);
    return !state->abandoned.load(std::memory_order_acquire);
}

bool isStuck(const QString& folder)
{
    StuckCalls& stuck = stuckRegistry();
    const std::lock_guard lock(stuck.mutex);
    return stuck.byFolder.value(QDir::cleanPath(folder)) > 0;
}

int stuckCalls()
{
    StuckCalls& stuck = stuckRegistry();
    const std::lock_guard lock(stuck.mutex);
    return stuck.total;
}

} // namespace userfolder

std::shared_ptr<detail::UserFolderCall> detail::UserFolderCall::start(const QString& folder, std::function<void()> job)
{
    if (userfolder::isStuck(folder))
        throw FolderNotAnsweringError(folder);
    auto call = std::make_shared<UserFolderCall>();
    auto state = std::make_shared<State>();
    state->folder = QDir::cleanPath(folder);
    state->job = std::move(job);
    state->done.start();
    call->m_state = state;
    try {
        // The thread owns the state with the job and what it captured: an
        // abandoned job touches nothing of the side that gave it up.
        std::thread([state] {
            tCurrent = state.get();
            state->job();
            // What the job captured goes here, on its own thread.
            state->job = nullptr;
            tCurrent = nullptr;
            finish(*state);
            state->done.finish();
        }).detach();
    } catch (const std::system_error&) {
        // No thread now: the folder cannot be reached this time.
        throw FolderNotAnsweringError(folder);
    }
    return call;
}

QCoro::Task<void> detail::UserFolderCall::ended(std::shared_ptr<UserFolderCall> call, CancellationToken cancellation,
                                                std::chrono::milliseconds stallLimit)
{
    const std::shared_ptr<State> state = call->m_state;
    QFutureWatcher<void> watcher;
    watcher.setFuture(state->done.future());
    // Often enough that Cancel ends the wait at once for the user, and that
    // a limit of milliseconds in a test is kept.
    const auto poll = std::clamp(stallLimit / 4, std::chrono::milliseconds(1), std::chrono::milliseconds(50));
    quint64 seen = state->progress.load();
    QElapsedTimer quiet;
    quiet.start();
    for (;;) {
        // The watcher tells even a job that ended at once through the event
        // loop, so the caller's next steps always run before this goes on.
        auto ending = qCoro(&watcher, &QFutureWatcherBase::finished, poll);
        const auto ended = co_await std::move(ending);
        if (ended || watcher.isFinished())
            co_return;
        // A job that returned meanwhile is taken as it ended.
        if (cancellation.isCancelled()) {
            if (abandon(*state))
                co_return;
            throw CancellationError();
        }
        const quint64 now = state->progress.load();
        if (now != seen) {
            seen = now;
            quiet.restart();
        } else if (quiet.elapsed() >= stallLimit.count()) {
            if (abandon(*state))
                co_return;
            throw FolderNotAnsweringError(state->folder);
        }
    }
}

} // namespace kavro
