#pragma once

#include "base/Crypto.h"
#include "base/SerialQueue.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>

namespace kavro {

// SHA-256 of blocks a thread hands over as it goes: each block is hashed on a
// serial queue of its own, in the order posted, while the poster goes on with
// the next. At most `maximumQueued` blocks wait; post() waits beyond that, so
// the hash holds a fast poster back instead of collecting its blocks.
class QueuedSha256 {
public:
    QueuedSha256(QString queueName, int maximumQueued);
    QueuedSha256(const QueuedSha256&) = delete;
    QueuedSha256& operator=(const QueuedSha256&) = delete;

    // Queues the bytes of `block` from `from` on; the block is only read. A
    // failure to hash one is kept for finalize().
    void post(QByteArray block, qsizetype from = 0);
    // The digest of every block posted, once all of them are hashed.
    // Rethrows what made the hashing fail. Call it once.
    QByteArray finalize();

private:
    struct State;
    const int m_maximumQueued;
    const std::shared_ptr<State> m_state;
    // Last: shut down first, while the state its items use still exists.
    SerialQueue m_queue;
};

} // namespace kavro
