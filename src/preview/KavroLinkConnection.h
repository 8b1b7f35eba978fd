#pragma once

#include <QtCore/QByteArray>

#include <functional>

class QObject;
class QThread;

namespace kavro {

// The serial I/O queue of one link session: tasks run one at a time, in the
// order they were queued. The session's connection delivers its receive
// results and write completions on it, and the preview relay and the frame
// pump keep their per-session work there.
class KavroLinkIOQueue {
public:
    virtual ~KavroLinkIOQueue() = default;
    // Queues `task` behind everything queued before; may be called from any
    // thread. A queue that has ended drops the task.
    virtual void async(std::function<void()> task) = 0;
};

// A session queue on a Qt thread's event loop: the thread a session's socket
// lives on. Tasks queued after the thread's event loop has ended are
// dropped.
class KavroLinkThreadQueue final : public KavroLinkIOQueue {
public:
    explicit KavroLinkThreadQueue(QThread* thread);
    ~KavroLinkThreadQueue() override;
    KavroLinkThreadQueue(const KavroLinkThreadQueue&) = delete;
    KavroLinkThreadQueue& operator=(const KavroLinkThreadQueue&) = delete;

    void async(std::function<void()> task) override;

private:
    // Lives on the queue's thread; queued tasks are calls on it.
    QObject* m_anchor;
};

// The byte stream of one link session (the session's TLS socket), as the
// frame pump reads it and the preview relay writes it. Both operations are
// called on the session's I/O queue, and both completions run there.
class KavroLinkConnection {
public:
    virtual ~KavroLinkConnection() = default;

    // What one receive produced: the bytes read (possibly none), whether the
    // peer has ended the stream, and whether the connection failed.
    struct Received {
        QByteArray content;
        bool isComplete = false;
        bool failed = false;
    };
    using ReceiveCompletion = std::function<void(Received)>;
    // Arms one receive: the completion runs once, with `minimum` to `maximum`
    // bytes, or with fewer when the stream ended or the connection failed.
    // While no receive is armed the connection reads nothing further from the
    // peer (beyond a bounded transport buffer), so a reader that stops
    // asking slows the peer down.
    virtual void receive(qsizetype minimum, qsizetype maximum, ReceiveCompletion completion) = 0;

    // Writes `message` as one whole; the completion runs once, when the
    // transport has taken all of it (`failed` false) or could not.
    virtual void send(QByteArray message, std::function<void(bool failed)> completion) = 0;
};

} // namespace kavro
