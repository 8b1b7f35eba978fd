#pragma once

#include <QtCore/QByteArray>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kavro {

// A named serial queue on a thread of its own: tasks run one at a time in
// the order they were queued. Codec work runs here so that it never waits
// behind, or holds up, the main thread.
class PreviewSerialQueue {
public:
    explicit PreviewSerialQueue(QByteArray label);
    // Runs what is still queued, then ends the thread. Tasks queued after
    // that are dropped.
    ~PreviewSerialQueue();
    PreviewSerialQueue(const PreviewSerialQueue&) = delete;
    PreviewSerialQueue& operator=(const PreviewSerialQueue&) = delete;

    const QByteArray& label() const { return m_label; }

    void async(std::function<void()> task);

    // Blocks until nothing is queued or running, including tasks that
    // queued tasks add. Must not be called from the queue itself.
    void waitUntilIdle();

    // Runs what is queued, then refuses further tasks and ends the thread.
    void shutdown();

    bool isCurrentThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

private:
    void run();

    QByteArray m_label;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_tasks;
    bool m_running = false;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace kavro
