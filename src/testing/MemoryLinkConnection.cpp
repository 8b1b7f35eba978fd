/*
 * Provides a pair of in-memory link connections and a queue that runs their completions only when
 * the test asks. Each connection holds an inbox of chunks pushed by its peer and at most one armed
 * receive; satisfyLocked matches the two, handing over queued data before reporting a break or end
 * of stream. Completions are never called inline but posted to the connection's KavroLinkIOQueue,
 * with the mutex released around the post.
 */
#include "testing/MemoryLinkConnection.h"

#include <algorithm>

namespace kavro::testing {

void ManualLinkQueue::async(std::function<void()> task)
{
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
}

int ManualLinkQueue::runAll()
{
    int ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(m_mutex);
            if (m_tasks.empty())
                return ran;
            // Each task is taken out under the lock and run without it, so a task may queue more;
            // this loop runs those too before returning, and counts them.
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
        ++ran;
    }
}

int ManualLinkQueue::pending() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_tasks.size());
}

MemoryLinkConnection::MemoryLinkConnection(std::shared_ptr<KavroLinkIOQueue> queue) : m_queue(std::move(queue)) {}

std::pair<std::shared_ptr<MemoryLinkConnection>, std::shared_ptr<MemoryLinkConnection>> MemoryLinkConnection::pair(
    std::shared_ptr<KavroLinkIOQueue> first, std::shared_ptr<KavroLinkIOQueue> second)
{
    // The peers point at each other weakly, so the pair forms no ownership cycle; once one side is
    // gone, the other's sends reach no one.
    auto a = std::make_shared<MemoryLinkConnection>(std::move(first));
    auto b = std::make_shared<MemoryLinkConnection>(std::move(second));
    a->m_peer = b;
    b->m_peer = a;
    return { a, b };
}

// The first argument is ignored: a receive completes with at most `maximum` bytes of one chunk,
// and a new receive replaces any receive still armed.
void MemoryLinkConnection::receive(qsizetype, qsizetype maximum, ReceiveCompletion completion)
{
    std::unique_lock lock(m_mutex);
    m_receive = std::move(completion);
    m_receiveMaximum = maximum;
    ++m_receivesArmed;
    m_largestAsked = std::max(m_largestAsked, maximum);
    satisfyLocked(lock);
}

void MemoryLinkConnection::satisfyLocked(std::unique_lock<std::mutex>& lock)
{
    if (!m_receive)
        return;
    Received received;
    if (!m_inbox.empty()) {
        QByteArray& front = m_inbox.front();
        if (front.size() <= m_receiveMaximum) {
            received.content = std::move(front);
            m_inbox.pop_front();
        } else {
            // An oversized chunk is split: a 10-byte chunk with a maximum of 4 delivers 4 bytes
            // and leaves 6 at the front.
            received.content = front.left(m_receiveMaximum);
            front.remove(0, m_receiveMaximum);
        }
    } else if (m_broken) {
        received.failed = true;
    } else if (m_finished) {
        received.isComplete = true;
    } else {
        return;
    }
    // The receive is disarmed before posting, so each armed receive completes once.
    auto completion = std::exchange(m_receive, nullptr);
    lock.unlock();
    m_queue->async([completion = std::move(completion), received = std::move(received)]() mutable {
        completion(std::move(received));
    });
    lock.lock();
}

void MemoryLinkConnection::push(QByteArray chunk)
{
    std::unique_lock lock(m_mutex);
    // An empty chunk is not queued, so it never becomes an empty delivery, though an armed receive
    // may still be satisfied by other state.
    if (!chunk.isEmpty())
        m_inbox.push_back(std::move(chunk));
    satisfyLocked(lock);
}

void MemoryLinkConnection::finish()
{
    std::unique_lock lock(m_mutex);
    m_finished = true;
    satisfyLocked(lock);
}

void MemoryLinkConnection::breakConnection()
{
    std::unique_lock lock(m_mutex);
    m_broken = true;
    satisfyLocked(lock);
}

bool MemoryLinkConnection::receiveArmed() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<bool>(m_receive);
}

int MemoryLinkConnection::receivesArmed() const
{
    std::lock_guard lock(m_mutex);
    return m_receivesArmed;
}

qsizetype MemoryLinkConnection::largestReceiveAsked() const
{
    std::lock_guard lock(m_mutex);
    return m_largestAsked;
}

void MemoryLinkConnection::send(QByteArray message, std::function<void(bool failed)> completion)
{
    std::shared_ptr<MemoryLinkConnection> peer;
    SendMode mode;
    {
        std::lock_guard lock(m_mutex);
        // Every message is recorded, whatever the send mode.
        m_written.append(message);
        mode = m_sendMode;
        if (mode == SendMode::hold)
            m_held.append(std::move(completion));
        peer = m_peer.lock();
    }
    // In fail mode the peer never gets the message and the completion reports failure; in hold
    // mode the peer gets it but the completion waits for completeHeldSends.
    if (peer && mode != SendMode::fail)
        peer->push(std::move(message));
    if (mode != SendMode::hold)
        m_queue->async([completion = std::move(completion), failed = mode == SendMode::fail] { completion(failed); });
}

void MemoryLinkConnection::setSendMode(SendMode mode)
{
    std::lock_guard lock(m_mutex);
    m_sendMode = mode;
}

void MemoryLinkConnection::completeHeldSends(bool failed)
{
    QList<std::function<void(bool)>> held;
    {
        std::lock_guard lock(m_mutex);
        // The held completions are swapped out under the lock and posted outside it, each with the
        // same `failed`.
        held.swap(m_held);
    }
    for (auto& completion : held)
        m_queue->async([completion = std::move(completion), failed] { completion(failed); });
}

QList<QByteArray> MemoryLinkConnection::written() const
{
    std::lock_guard lock(m_mutex);
    return m_written;
}

} // namespace kavro::testing
