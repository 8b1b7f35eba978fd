#pragma once

// A named serial queue: work submitted to it runs one item at a time, in the
// order submitted, on one worker thread of its own, and each submitter awaits
// its own item's result.

#include "base/Async.h"
#include "base/CancellationToken.h"

#include <QtCore/QString>
#include <QtCore/QThreadPool>

#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace kavro {

class SerialQueue {
public:
    explicit SerialQueue(QString name);
    // Shuts the queue down (see shutdown()).
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const QString& name() const noexcept { return m_name; }

    // Queues `f` behind everything submitted before and completes with its
    // result (or its exception) on the awaiting thread. After shutdown, and for
    // items still waiting when the queue shuts down, the task fails with
    // CancellationError and `f` is not run. `f` is moved into the queue before
    // run() returns.
    template <typename F>
    QCoro::Task<std::invoke_result_t<F>> run(F&& f)
    {
        using R = std::invoke_result_t<F>;
        static_assert(!std::is_reference_v<R>, "SerialQueue::run returns values");
        return detail::runOnPool<R>(&m_pool,
                                    [closed = m_closed, fn = std::decay_t<F>(std::forward<F>(f))]() mutable -> R {
                                        if (closed->load(std::memory_order_acquire))
                                            throw CancellationError();
                                        return std::invoke(fn);
                                    });
    }

    // Queues `f` behind everything submitted before without waiting for it:
    // for work whose outcome travels another way. Callable from any thread,
    // also one without an event loop. After shutdown, and for items still
    // waiting when the queue shuts down, `f` is not run. `f` must not throw.
    template <typename F>
    void post(F&& f)
    {
        m_pool.start([closed = m_closed, fn = std::decay_t<F>(std::forward<F>(f))]() mutable {
            if (!closed->load(std::memory_order_acquire))
                std::invoke(fn);
        });
    }

    // Stops taking work: items not yet started fail with CancellationError.
    // Blocks until the item running now (if any) has finished, so nothing the
    // queue's work uses is torn down under it. Idempotent.
    void shutdown();

private:
    QString m_name;
    std::shared_ptr<std::atomic<bool>> m_closed;
    QThreadPool m_pool;
};

} // namespace kavro
