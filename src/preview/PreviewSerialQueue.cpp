#include "preview/PreviewSerialQueue.h"

#include <pthread.h>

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
        std::lock_guard lock(m_state->mutex);
        if (!m_state->stopping) {
            m_state->tasks.push_back(std::move(task));
            m_state->wake.notify_one();
            return true;
        }
    }
    // A refused task may hold the last reference to the queue's owner.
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
        state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
        if (state->tasks.empty())
            break;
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
        if (state->tasks.empty())
            state->idle.notify_all();
    }
    state->idle.notify_all();
}

} // namespace kavro
