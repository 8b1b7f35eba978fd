#include "preview/PreviewSerialQueue.h"

#include <pthread.h>

#include <algorithm>

namespace kavro {

PreviewSerialQueue::PreviewSerialQueue(QByteArray label)
    : m_label(std::move(label)), m_state(std::make_shared<State>())
{
    m_thread = std::thread([state = m_state] { run(state); });
    m_threadID = m_thread.get_id();
    // Thread names are limited to 15 bytes; keep the end, which is the distinctive part.
    const QByteArray name = m_label.size() > 15 ? m_label.right(15) : m_label;
    pthread_setname_np(m_thread.native_handle(), name.constData());
}

PreviewSerialQueue::~PreviewSerialQueue()
{
    shutdown();
    // Destroyed by one of its own tasks: the thread ends by itself once the
    // queue is empty, holding only the shared state.
    if (m_thread.joinable())
        m_thread.detach();
}

bool PreviewSerialQueue::async(std::function<void()> task)
{
    {
        std::unique_lock lock(m_state->mutex);
        if (!m_state->stopping) {
            m_state->tasks.push_back(std::move(task));
            // Woken after the lock is let go, so the thread does not wake
            // only to wait for it.
            lock.unlock();
            m_state->wake.notify_one();
            return true;
        }
    }
    // A refused task may hold the last reference to the queue's owner.
    task = nullptr;
    return false;
}

bool PreviewSerialQueue::asyncAfter(double seconds, std::function<void()> task)
{
    if (!(seconds > 0))
        return async(std::move(task));
    const auto due = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::min(seconds, 3600.0)));
    {
        std::unique_lock lock(m_state->mutex);
        if (!m_state->stopping) {
            m_state->timed.emplace(due, std::move(task));
            lock.unlock();
            m_state->wake.notify_one();
            return true;
        }
    }
    task = nullptr;
    return false;
}

void PreviewSerialQueue::waitUntilIdle()
{
    std::unique_lock lock(m_state->mutex);
    m_state->idle.wait(lock, [this] { return m_state->tasks.empty() && !m_state->running; });
}

void PreviewSerialQueue::shutdown()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->wake.notify_one();
    if (m_thread.joinable() && !isCurrentThread())
        m_thread.join();
}

void PreviewSerialQueue::run(const std::shared_ptr<State>& state)
{
    std::unique_lock lock(state->mutex);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        while (!state->timed.empty() && state->timed.begin()->first <= now) {
            state->tasks.push_back(std::move(state->timed.begin()->second));
            state->timed.erase(state->timed.begin());
        }
        if (state->tasks.empty()) {
            if (state->stopping)
                break;
            if (state->timed.empty())
                state->wake.wait(lock);
            else
                state->wake.wait_until(lock, state->timed.begin()->first);
            continue;
        }
        std::function<void()> task = std::move(state->tasks.front());
        state->tasks.pop_front();
        state->running = true;
        lock.unlock();
        task();
        // Destroyed before the lock is taken again: the task may hold the
        // last reference to the queue's owner, whose destruction ends here.
        task = nullptr;
        lock.lock();
        state->running = false;
        if (state->tasks.empty()) {
            // Waiters are woken after the lock is let go, as in async().
            lock.unlock();
            state->idle.notify_all();
            lock.lock();
        }
    }
    // Tasks that never came due are destroyed outside the lock: one may
    // hold the last reference to the queue's owner.
    auto dropped = std::move(state->timed);
    state->timed.clear();
    lock.unlock();
    dropped.clear();
    lock.lock();
    state->idle.notify_all();
}

} // namespace kavro
