/*
 * Adapts the TLS socket to the pull-style connection that the frame pump and preview relay use. A
 * receive is stored and satisfied from what the socket has decrypted, either at once or on a later
 * readable() or ended(). Sends go straight to the socket and complete once its queue has drained
 * past them. Every completion is posted to the I/O queue rather than called inline.
 */
#include "link/VrelLinkSocketConnection.h"

#include "link/VrelLinkTlsSocket.h"

namespace kavro {

VrelLinkSocketConnection::VrelLinkSocketConnection(VrelLinkTlsSocket* socket, std::shared_ptr<KavroLinkIOQueue> queue)
    : m_socket(socket)
    , m_hasSocket(socket != nullptr)
    , m_queue(std::move(queue))
{
}

void VrelLinkSocketConnection::receive(qsizetype minimum, qsizetype maximum, ReceiveCompletion completion)
{
    // One receive waits at a time, and a new call replaces it; receive(0, 0) is stored as minimum
    // 0, maximum 1.
    m_receive = PendingReceive{std::max<qsizetype>(minimum, 0), std::max<qsizetype>(maximum, 1), std::move(completion)};
    satisfy();
}

void VrelLinkSocketConnection::satisfy()
{
    if (!m_receive)
        return;
    // What was decrypted before the end (a last message, say) is read before
    // the end is reported: the socket signals its end only after that.
    Received received;
    if (m_socket) {
        const qsizetype have = m_partial.size();
        // Reads only up to the room left: with maximum 100 and 30 bytes already held, at most 70
        // more.
        QByteArray more = m_socket->read(m_receive->maximum - have);
        if (have == 0)
            received.content = std::move(more);
        else
            received.content = std::move(m_partial.append(more));
        m_partial.clear();
    }
    // A socket that was given but has since been destroyed counts as ended.
    const bool ended = m_endedFailed || (m_hasSocket && !m_socket);
    if (received.content.size() < std::max<qsizetype>(m_receive->minimum, 1) && !ended) {
        m_partial = std::move(received.content);
        return;
    }
    if (received.content.isEmpty()) {
        // Empty content means the end: a clean peer close completes, while a broken connection or
        // a vanished socket fails.
        received.isComplete = !m_endedFailed.value_or(true);
        received.failed = m_endedFailed.value_or(true);
    }
    ReceiveCompletion completion = std::move(m_receive->completion);
    m_receive.reset();
    m_queue->async([completion = std::move(completion), received = std::move(received)]() mutable {
        completion(std::move(received));
    });
}

void VrelLinkSocketConnection::send(QByteArray message, std::function<void(bool failed)> completion)
{
    if (!m_hasSocket) {
        m_unsent.append(message);
        m_queue->async([completion = std::move(completion)]() { completion(false); });
        return;
    }
    if (!m_socket || m_endedFailed || m_socket->write(message) != message.size()) {
        m_queue->async([completion = std::move(completion)]() { completion(true); });
        return;
    }
    // Each write records the running total at its end. Writes of 10 and 20 bytes end at 10 and 30,
    // so with 25 bytes still queued in the socket, only 5 are taken and neither completes.
    m_queued += message.size();
    m_writes.push_back({m_queued, std::move(completion)});
    // What the kernel took at once completes now, not a signal later.
    completeTaken();
}

void VrelLinkSocketConnection::readable()
{
    satisfy();
}

void VrelLinkSocketConnection::bytesWritten()
{
    completeTaken();
}

void VrelLinkSocketConnection::completeTaken()
{
    if (!m_socket)
        return;
    const qint64 taken = m_queued - m_socket->bytesToWrite();
    while (!m_writes.empty() && m_writes.front().end <= taken) {
        std::function<void(bool)> completion = std::move(m_writes.front().completion);
        m_writes.pop_front();
        m_queue->async([completion = std::move(completion)]() { completion(false); });
    }
}

void VrelLinkSocketConnection::ended(bool failed)
{
    // The first reported end wins, and every write not yet taken then fails.
    if (!m_endedFailed)
        m_endedFailed = failed;
    while (!m_writes.empty()) {
        std::function<void(bool)> completion = std::move(m_writes.front().completion);
        m_writes.pop_front();
        m_queue->async([completion = std::move(completion)]() { completion(true); });
    }
    satisfy();
}

} // namespace kavro
