#pragma once

// In-memory stand-ins for a link session's I/O queue and byte connection,
// for tests of the frame pump, the preview relay and what runs over them.

#include "preview/KavroLinkConnection.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace kavro::testing {

// A session queue that runs only when the test says so.
class ManualLinkQueue final : public KavroLinkIOQueue {
public:
    void async(std::function<void()> task) override;
    // Runs queued tasks, including those they queue, until none is left;
    // returns how many ran.
    int runAll();
    int pending() const;

private:
    mutable std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
};

// One end of an in-memory byte stream. Each receive takes at most one
// pushed chunk (or its first `maximum` bytes), so a test decides exactly how
// the stream is split. Completions run on the end's queue.
class MemoryLinkConnection final : public KavroLinkConnection,
                                   public std::enable_shared_from_this<MemoryLinkConnection> {
public:
    explicit MemoryLinkConnection(std::shared_ptr<KavroLinkIOQueue> queue);

    // Two ends joined: what one sends, the other receives.
    static std::pair<std::shared_ptr<MemoryLinkConnection>, std::shared_ptr<MemoryLinkConnection>> pair(
        std::shared_ptr<KavroLinkIOQueue> first, std::shared_ptr<KavroLinkIOQueue> second);

    void receive(qsizetype minimum, qsizetype maximum, ReceiveCompletion completion) override;
    void send(QByteArray message, std::function<void(bool failed)> completion) override;

    // Incoming side.
    void push(QByteArray chunk);
    // The peer ends the stream once what was pushed has been read.
    void finish();
    // The stream fails once what was pushed has been read (as a socket
    // still hands out what it decrypted before the error).
    void breakConnection();
    bool receiveArmed() const;
    int receivesArmed() const;
    qsizetype largestReceiveAsked() const;

    // Outgoing side. By default each write completes at once (on the queue)
    // as taken; held writes wait for completeHeldSends.
    enum class SendMode { complete, fail, hold };
    void setSendMode(SendMode mode);
    void completeHeldSends(bool failed);
    QList<QByteArray> written() const;

private:
    void satisfyLocked(std::unique_lock<std::mutex>& lock);

    const std::shared_ptr<KavroLinkIOQueue> m_queue;
    std::weak_ptr<MemoryLinkConnection> m_peer;
    mutable std::mutex m_mutex;
    std::deque<QByteArray> m_inbox;
    bool m_finished = false;
    bool m_broken = false;
    ReceiveCompletion m_receive;
    qsizetype m_receiveMaximum = 0;
    int m_receivesArmed = 0;
    qsizetype m_largestAsked = 0;
    SendMode m_sendMode = SendMode::complete;
    QList<QByteArray> m_written;
    QList<std::function<void(bool)>> m_held;
};

} // namespace kavro::testing
