#pragma once

#include "preview/KavroLinkConnection.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPointer>

#include <deque>
#include <memory>
#include <optional>

namespace kavro {

class VrelLinkTlsSocket;

// A link session's TLS socket as the byte connection its frame pump reads and
// its preview relay writes. The socket lives on the thread of the session's
// I/O queue; the engine forwards the socket's events here. A receive reads
// from the socket only when asked, so while a frame is being handled the
// kernel's buffers fill and TCP slows the peer. Without a socket (a session
// a test drives by hand) writes are kept in unsent() and succeed.
class VrelLinkSocketConnection final : public KavroLinkConnection,
                                       public std::enable_shared_from_this<VrelLinkSocketConnection> {
public:
    VrelLinkSocketConnection(VrelLinkTlsSocket* socket, std::shared_ptr<KavroLinkIOQueue> queue);

    void receive(qsizetype minimum, qsizetype maximum, ReceiveCompletion completion) override;
    void send(QByteArray message, std::function<void(bool failed)> completion) override;

    // Socket events, forwarded by the engine.
    void readable();
    void bytesWritten();
    // The peer ended the stream (`failed` false) or the connection broke.
    void ended(bool failed);

    const QList<QByteArray>& unsent() const { return m_unsent; }

private:
    void satisfy();
    // Completes the writes the socket has handed to the kernel.
    void completeTaken();

    QPointer<VrelLinkTlsSocket> m_socket;
    const bool m_hasSocket;
    const std::shared_ptr<KavroLinkIOQueue> m_queue;
    struct PendingReceive {
        qsizetype minimum = 1;
        qsizetype maximum = 1;
        ReceiveCompletion completion;
    };
    std::optional<PendingReceive> m_receive;
    // Bytes read for a receive that asks for more than one at least.
    QByteArray m_partial;
    std::optional<bool> m_endedFailed;
    struct PendingWrite {
        qint64 end = 0;
        std::function<void(bool)> completion;
    };
    qint64 m_queued = 0;
    std::deque<PendingWrite> m_writes;
    QList<QByteArray> m_unsent;
};

} // namespace kavro
