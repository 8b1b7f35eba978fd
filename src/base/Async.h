#pragma once

// Running work off the main thread and awaiting its result from a coroutine.
//
// The awaiting coroutine resumes on the thread that awaited (it needs that
// thread's event loop), so code after `co_await runOnWorker(...)` runs on the
// main thread again when it started there. It always resumes from that event
// loop, never inside the call that started the work, even when the worker
// finished first.

#include "base/CancellationToken.h"

#include <QtCore/QFuture>
#include <QtCore/QFutureWatcher>
#include <QtCore/QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kavro {

namespace detail {

// What a worker produced: a value (none for void) or the exception it threw.
// QtConcurrent only carries QException subclasses across threads, so every
// exception is caught on the worker and rethrown, with its dynamic type, on the
// awaiting thread.
template <typename R>
struct WorkerOutcome {
    std::optional<R> value;
    std::exception_ptr error;
    bool ran = false;

    R take()
    {
        if (error)
            std::rethrow_exception(error);
        if (!value)
            throw CancellationError(); // the pool dropped the work before it ran
        return std::move(*value);
    }
};

template <>
struct WorkerOutcome<void> {
    std::exception_ptr error;
    bool ran = false;

    void take()
    {
        if (error)
            std::rethrow_exception(error);
        if (!ran)
            throw CancellationError(); // the pool dropped the work before it ran
    }
};

// Runs `fn` and stores its value or exception in `outcome`; never throws.
template <typename R, typename Fn>
void runInto(WorkerOutcome<R>& outcome, Fn& fn) noexcept
{
    try {
        if constexpr (std::is_void_v<R>)
            std::invoke(fn);
        else
            outcome.value.emplace(std::invoke(fn));
    } catch (...) {
        outcome.error = std::current_exception();
    }
    outcome.ran = true;
}

// The coroutine owns `fn` by value, so nothing the caller passed by reference
// has to outlive the call.
template <typename R, typename Fn>
QCoro::Task<R> runOnPool(QThreadPool* pool, Fn fn)
{
    auto outcome = std::make_shared<WorkerOutcome<R>>();
    auto shared = std::make_shared<Fn>(std::move(fn));
    QFuture<void> done = QtConcurrent::run(pool, [outcome, shared]() { runInto<R>(*outcome, *shared); });
    // Awaiting the future itself would go on at once when the worker has
    // already finished (a short job, the caller preempted), so the caller's
    // code after starting the task would run after the continuation. A
    // watcher reports even a finished future through the event loop.
    QFutureWatcher<void> watcher;
    watcher.setFuture(done);
    co_await qCoro(&watcher, &QFutureWatcher<void>::finished);
    co_return outcome->take();
}

} // namespace detail

// Runs `f` on a thread of the global thread pool and completes with its result
// on the awaiting thread. An exception thrown by `f` (any type, kavro::Error
// subclasses included) is rethrown to the awaiter unchanged.
//
// `f` is moved (or copied) into the task before this function returns: it must
// not capture references to things that may be gone while it runs, and whatever
// it touches must not be used by the main thread at the same time.
template <typename F>
QCoro::Task<std::invoke_result_t<F>> runOnWorker(F&& f)
{
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_reference_v<R>, "runOnWorker returns values; return a copy or a pointer instead of a reference");
    return detail::runOnPool<R, std::decay_t<F>>(QThreadPool::globalInstance(), std::forward<F>(f));
}

} // namespace kavro
