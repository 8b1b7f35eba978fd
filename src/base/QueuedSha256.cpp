/*
 * Hashes posted blocks on the queue while bounding how many wait: post() blocks until fewer than
 * the maximum are counted, and each item, once hashed, lowers the count and wakes the waiters. A
 * hashing failure is kept in the shared state, and finalize() waits for the count to reach zero
 * before rethrowing it or returning the digest.
 */
#include "base/QueuedSha256.h"

#include <condition_variable>
#include <exception>
#include <mutex>

namespace kavro {

struct QueuedSha256::State {
    std::mutex lock;
    std::condition_variable changed;
    int queued = 0;
    std::exception_ptr failure;
    Sha256Hasher hasher;
};

QueuedSha256::QueuedSha256(QString queueName, int maximumQueued)
    : m_maximumQueued(maximumQueued)
    , m_state(std::make_shared<State>())
    , m_queue(std::move(queueName))
{
}

void QueuedSha256::post(QByteArray block, qsizetype from)
{
    const std::shared_ptr<State> state = m_state;
    {
        std::unique_lock locked(state->lock);
        state->changed.wait(locked, [&] { return state->queued < m_maximumQueued; });
        // Counted before the item is queued, so finalize() also waits for items not yet started.
        ++state->queued;
    }
    m_queue.post([state, block = std::move(block), from]() {
        std::exception_ptr failure;
        try {
            // Written (read or received) on another core just now.
            state->hasher.updateFromAnotherCore(block.constData() + from, block.size() - from);
        } catch (...) {
            failure = std::current_exception();
        }
        const std::lock_guard locked(state->lock);
        // Only the first failure is kept; later ones are dropped.
        if (failure && !state->failure)
            state->failure = failure;
        --state->queued;
        // Wakes both posters waiting for room and finalize() waiting for zero.
        state->changed.notify_all();
    });
}

QByteArray QueuedSha256::finalize()
{
    std::unique_lock locked(m_state->lock);
    m_state->changed.wait(locked, [&] { return m_state->queued == 0; });
    if (m_state->failure)
        std::rethrow_exception(m_state->failure);
    return m_state->hasher.finalize();
}

} // namespace kavro
