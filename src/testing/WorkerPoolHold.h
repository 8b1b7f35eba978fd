#pragma once

// Keeps work handed to runOnWorker from finishing while a test acts.
//
// A coroutine that awaits work on the global pool only suspends when the work
// has not finished yet; work that finished first lets the coroutine run on at
// once, past the moment the test meant to act in. While a hold lives, the
// pool's one allowed thread waits on the hold, so work started meanwhile is
// queued behind it and runs only after release().

#include <QtCore/QSemaphore>
#include <QtCore/QThreadPool>

#include <memory>

namespace kavro::testing {

class WorkerPoolHold {
public:
    WorkerPoolHold()
        : m_pool(QThreadPool::globalInstance())
        , m_threads(m_pool->maxThreadCount())
    {
        m_pool->setMaxThreadCount(1);
        m_pool->start([gate = m_gate] { gate->acquire(); });
    }
    ~WorkerPoolHold() { release(); }
    WorkerPoolHold(const WorkerPoolHold&) = delete;
    WorkerPoolHold& operator=(const WorkerPoolHold&) = delete;

    void release()
    {
        if (!m_held)
            return;
        m_held = false;
        m_gate->release();
        m_pool->setMaxThreadCount(m_threads);
    }

private:
    QThreadPool* m_pool;
    int m_threads;
    std::shared_ptr<QSemaphore> m_gate = std::make_shared<QSemaphore>();
    bool m_held = true;
};

} // namespace kavro::testing
