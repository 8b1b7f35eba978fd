#pragma once

// Blocking calls into a folder the user chose (a copy into it, a read of a
// file in it). Such a folder may be on a share that stops answering in the
// middle of a write, an fsync or a rename, and the call then never returns;
// not even a signal gets it out of the kernel. So each call runs on a thread
// of its own, never on the shared workers; the awaiting side watches its
// progress and gives it up (abandons it) once it has made none for a limit,
// or at once on cancellation. An abandoned call keeps running on its thread
// until the system lets it go, owning everything it uses; while it has not
// returned, a new call into the same folder is refused at once instead of
// stacking another stuck thread. Nothing waits for these threads, the end of
// the process included.

#include "base/Async.h"
#include "base/CancellationToken.h"
#include "base/Error.h"

#include <QtCore/QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace kavro {

// A call into `folder()` made no progress for its limit, or an earlier call
// there has not returned yet. The message is a plain fallback; callers word
// their own sentence after the folder.
class FolderNotAnsweringError : public Error {
public:
    explicit FolderNotAnsweringError(QString folder);
    const QString& folder() const noexcept { return m_folder; }

private:
    QString m_folder;
};

// How long a call into a user's folder may go without progress (no step
// returning, no piece written or read) before it is given up. A sleeping NAS
// spinning its disks up, or an SMB or NFS client reconnecting after a short
// outage, stalls calls for seconds to a few tens of seconds; a share whose
// server is gone stalls them for ever.
inline constexpr std::chrono::milliseconds kUserFolderStallLimit{60000};

namespace userfolder {

// Notes progress of the call running on this thread: a step returned, or a
// piece was written or read. Throws CancellationError when the call was
// given up meanwhile, so an abandoned call that the system lets go stops at
// its next step instead of going on unseen. Does nothing on other threads.
void noteProgress();

// The same for steps inside code that must not throw (a callback of a C
// library): false once the call was given up, where noteProgress throws.
bool progressed() noexcept;

// Whether a call into `folder` was given up and has not returned.
bool isStuck(const QString& folder);

// How many calls were given up and have not returned, in every folder.
int stuckCalls();

} // namespace userfolder

namespace detail {

// One call on its own thread; shared by that thread and the awaiting side,
// so either may be gone first.
class UserFolderCall {
public:
    // Starts `job` on a new detached thread. Throws FolderNotAnsweringError
    // when an earlier call into `folder` is stuck or no thread can be made.
    static std::shared_ptr<UserFolderCall> start(const QString& folder, std::function<void()> job);

    // Completes once the job has returned. Throws CancellationError as soon
    // as `cancellation` is set, and FolderNotAnsweringError once the job has
    // made no progress for `stallLimit`; either way the call is abandoned.
    static QCoro::Task<void> ended(std::shared_ptr<UserFolderCall> call, CancellationToken cancellation,
                                   std::chrono::milliseconds stallLimit);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace detail

// Runs `f` on a thread of its own as a call into `folder` and completes with
// its result (or rethrows its exception) on the awaiting thread. Throws
// FolderNotAnsweringError at once while an earlier call into `folder` is
// stuck, or once `f` has made no progress (userfolder::noteProgress) for
// `stallLimit`; CancellationError as soon as `cancellation` is set. In both
// cases the awaiting side goes on at once and `f` is abandoned: it keeps what
// it captured (capture by value) and its result is dropped when it returns.
// `f` itself checks nothing; blocking steps it calls note their progress.
template <typename F>
QCoro::Task<std::invoke_result_t<F>> runInUserFolder(QString folder, F f, CancellationToken cancellation = {},
                                                     std::chrono::milliseconds stallLimit = kUserFolderStallLimit)
{
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_reference_v<R>, "runInUserFolder returns values");
    auto outcome = std::make_shared<detail::WorkerOutcome<R>>();
    auto call = detail::UserFolderCall::start(
        folder, [outcome, fn = std::move(f)]() mutable { detail::runInto<R>(*outcome, fn); });
    QCoro::Task<void> ending = detail::UserFolderCall::ended(std::move(call), std::move(cancellation), stallLimit);
    co_await std::move(ending);
    co_return outcome->take();
}

} // namespace kavro
