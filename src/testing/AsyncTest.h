#pragma once

// Running a coroutine to completion inside a test.

#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace kavro::testing {

// Thrown by runTask when the task did not finish in time.
class TaskTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {

template <typename T>
struct TaskRun {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool done = false;
    QPointer<QEventLoop> loop;
};

// Owns the task; the state is shared so that a task finishing after a timeout
// writes into live memory, not into the stack of a runTask that has returned.
template <typename T>
QCoro::Task<void> driveTask(QCoro::Task<T> task, std::shared_ptr<TaskRun<T>> run)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            run->value.emplace(true);
        } else {
            run->value.emplace(co_await task);
        }
    } catch (...) {
        run->error = std::current_exception();
    }
    run->done = true;
    if (run->loop)
        run->loop->quit();
}

} // namespace detail

// Runs the event loop until `task` finishes and returns its result, rethrowing
// what it threw. Throws TaskTimeout if it has not finished within `timeout`.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    auto run = std::make_shared<detail::TaskRun<T>>();
    QEventLoop loop;
    run->loop = &loop;
    auto driver = detail::driveTask<T>(std::move(task), run);
    if (!run->done) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(timeout);
        loop.exec();
    }
    run->loop = nullptr;
    if (!run->done)
        throw TaskTimeout("the task did not finish within " + std::to_string(timeout.count()) + " ms");
    if (run->error)
        std::rethrow_exception(run->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*run->value);
}

// Spins the event loop until `condition()` holds or `timeout` passes; returns
// whether it held. For tests that wait on a signal-driven state change.
// Once it held, it is not asked again: a measure that moves on its own (the
// descriptors a flooded process holds) may have dropped back by then, and the
// wait would report a timeout that never came.
template <typename Condition>
bool spinUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    QEventLoop loop;
    QTimer poll;
    bool held = false;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition()) {
            held = true;
            loop.quit();
        }
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (condition())
        return true;
    poll.start(1);
    deadline.start(timeout);
    loop.exec();
    return held || condition();
}

} // namespace kavro::testing
