#pragma once

#include <QtCore/QByteArray>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace kavro {

// A named serial queue on a thread of its own: tasks run one at a time in
// the order they were queued. Codec work runs here so that it never waits
// behind, or holds up, the main thread.
//
// The queue may be destroyed by one of its own tasks (an owner that ends
// its codec from inside a callback): the thread then finishes what is
// queued and ends by itself, touching nothing of the destroyed queue.
class PreviewSerialQueue {
public:
    explicit PreviewSerialQueue(QByteArray label);
    // Runs what is still queued, then ends the thread (joined unless this
    // runs on the queue itself). Tasks queued after that are dropped.
    ~PreviewSerialQueue();
    PreviewSerialQueue(const PreviewSerialQueue&) = delete;
    PreviewSerialQueue& operator=(const PreviewSerialQueue&) = delete;

    const QByteArray& label() const { return m_label; }

    // False when the queue no longer takes tasks; the task is then
    // destroyed before this returns, outside the queue's lock.
    bool async(std::function<void()> task);

    // Queues `task` to run once `seconds` have passed (at once when not
    // positive), behind what is queued by then. Tasks still waiting for
    // their time when the queue shuts down are dropped.
    bool asyncAfter(double seconds, std::function<void()> task);

    // Blocks until nothing is queued or running, including tasks that
    // queued tasks add; tasks waiting for their time do not count. Must not be called from the queue itself.
    void waitUntilIdle();

    // Refuses further tasks; what is queued still runs. Called from outside
    // the queue, waits for the thread to end.
    void shutdown();

    bool isCurrentThread() const { return std::this_thread::get_id() == m_threadID; }

private:
    // What the thread uses; it keeps this alive for as long as it runs.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable idle;
        std::deque<std::function<void()>> tasks;
        std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timed;
        bool running = false;
        bool stopping = false;
    };

    static void run(const std::shared_ptr<State>& state);

    QByteArray m_label;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
    std::thread::id m_threadID;
};

} // namespace kavro
