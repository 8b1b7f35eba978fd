#include "preview/PreviewSerialQueue.h"

#include <pthread.h>

namespace kavro {

PreviewSerialQueue::PreviewSerialQueue(QByteArray label) : m_label(std::move(label))
{
    m_thread = std::thread([this] { run(); });
    // Thread names are limited to 15 bytes; keep the end, which is the distinctive part.
    const QByteArray name = m_label.size() > 15 ? m_label.right(15) : m_label;
    pthread_setname_np(m_thread.native_handle(), name.constData());
}

PreviewSerialQueue::~PreviewSerialQueue()
{
    shutdown();
    // Destroyed by its own last task: the thread ends by itself right after.
    if (m_thread.joinable())
        m_thread.detach();
}

void PreviewSerialQueue::async(std::function<void()> task)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void PreviewSerialQueue::waitUntilIdle()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_tasks.empty() && !m_running; });
}

void PreviewSerialQueue::shutdown()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping && !m_thread.joinable())
            return;
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable() && !isCurrentThread())
        m_thread.join();
}

void PreviewSerialQueue::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
        if (m_tasks.empty()) {
            if (m_stopping)
                break;
            continue;
        }
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        m_running = true;
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        m_running = false;
        if (m_tasks.empty())
            m_idle.notify_all();
    }
    m_idle.notify_all();
}

} // namespace kavro
