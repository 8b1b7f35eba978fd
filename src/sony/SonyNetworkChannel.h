#pragma once

#include "sony/PTPIPPacket.h"
#include "sony/SonyIOGate.h"

#include "base/CancellationToken.h"

#include <QtCore/QByteArray>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

class QTcpSocket;

namespace kavro {

// One plain TCP connection to a camera's PTP/IP port. Every operation is a
// coroutine that completes, fails with a SonyCameraError, or fails with
// `timeout` at its deadline; close() ends every operation still waiting with
// `closed`. A channel is opened once and never reopened.
//
// The channel's socket lives on the channel's thread (an I/O thread of the
// transport, or the creating thread when it is not moved): every socket
// callback, read and write runs there. Operations may be awaited from
// another thread: their deadline and cancellation timers live on the
// awaiting thread, which is resumed from its own event loop once the
// channel's thread has finished the operation. close() may be called from
// any thread.
class SonyNetworkChannel : public QObject {
    Q_OBJECT

public:
    using Deadline = std::optional<QDeadlineTimer>;
    using Cancellation = std::optional<CancellationToken>;
    template <typename T>
    using Completion = std::function<void(typename SonyIOGate<T>::Outcome)>;

    struct Packet {
        PTPIPPacketType type;
        QByteArray payload;
    };

    // How long the rest of a packet may take after its first byte when the
    // caller gave no deadline.
    static constexpr double defaultPacketCompletionTimeout = 8.0;

    // Throws invalidAddress for an empty host or port 0. Nothing is
    // connected until open().
    SonyNetworkChannel(QString host, quint16 port, double packetCompletionTimeout = defaultPacketCompletionTimeout,
                       QObject* parent = nullptr);
    ~SonyNetworkChannel() override;

    // Every operation takes an optional cancellation token: one already
    // cancelled fails with CancellationError before anything is sent or
    // registered; cancelling while the operation waits closes the channel, so
    // the operation (and every other one pending) fails with `closed`.

    // Opens the TCP connection (no-delay and keep-alive on).
    QCoro::Task<void> open(Deadline deadline, Cancellation cancellation = std::nullopt);
    // Returns once the socket has taken all the bytes.
    QCoro::Task<void> send(QByteArray bytes, QDeadlineTimer deadline, Cancellation cancellation = std::nullopt);
    // Exactly `count` bytes; a count below 1 returns nothing at once.
    QCoro::Task<QByteArray> receive(qint64 count, Deadline deadline, Cancellation cancellation = std::nullopt);
    // Exactly `count` bytes into `buffer` from `offset` (it must already hold
    // offset + count bytes), straight from the socket: a caller that reuses
    // the buffer touches no new memory. The whole count is read on the
    // channel's thread, the awaiting thread is resumed once. The buffer is
    // shared with the pending read, so a read outliving its caller never
    // writes into freed memory; the caller leaves it alone until the read
    // has ended.
    QCoro::Task<void> receiveInto(std::shared_ptr<QByteArray> buffer, qint64 offset, qint64 count, Deadline deadline,
                                  Cancellation cancellation = std::nullopt);
    // One whole PTP/IP packet of at most `maximumLength` bytes, header
    // included. Without a deadline it waits for the first byte without limit,
    // then gives the rest of the packet the packet completion time.
    QCoro::Task<Packet> readPacket(Deadline deadline, qint64 maximumLength, Cancellation cancellation = std::nullopt);
    // Only the header of the next packet (a deadline is required): the caller
    // then reads exactly `length - 8` payload bytes, where it wants them.
    QCoro::Task<PTPIPPacketHeader> readPacketHeader(QDeadlineTimer deadline, qint64 maximumLength,
                                                    Cancellation cancellation = std::nullopt);

    // What a transaction's data phase may hold, once its start packet is read.
    struct DataPhaseLimits {
        quint32 transaction = 0;
        // The length the start packet declared, when it declared one.
        std::optional<quint64> expectedLength;
        // The whole phase, and each packet (header included).
        qint64 maximumBytes = 0;
        qint64 maximumPacketBytes = 0;
    };
    // The rest of a data phase, read wholly on the channel's thread: every
    // data packet's payload (after its transaction number) is appended to
    // `buffer` until the end-data packet, and the awaiting thread is resumed
    // once. Any other packet, another transaction's number, more than the
    // declared length or an end short of it fails with malformedPacket; more
    // than `maximumBytes` with oversizedData. The buffer is shared as with
    // receiveInto: the caller leaves it alone until the read has ended.
    QCoro::Task<void> receiveDataPhase(std::shared_ptr<QByteArray> buffer, DataPhaseLimits limits, QDeadlineTimer deadline,
                                       Cancellation cancellation = std::nullopt);

    // Idempotent; fails every waiting operation with `closed`.
    void close();
    bool isClosed() const;

    // The general form of every operation: `start` receives a completion;
    // the first of completion, deadline and close decides the outcome.
    template <typename T>
    QCoro::Task<T> perform(Deadline deadline, std::function<void(Completion<T>)> start,
                           Cancellation cancellation = std::nullopt);

    // How often a waiting operation looks at its cancellation token.
    static constexpr int cancellationPollMilliseconds = 20;

private:
    using Waiter = std::function<void(std::exception_ptr)>;

    // The timers of one pending operation, on the awaiting thread.
    struct OperationTimers {
        QPointer<QTimer> deadline;
        QPointer<QTimer> watch;
        // Callable from any thread: the timers stop on the channel's thread.
        void stop()
        {
            for (const QPointer<QTimer>& timer : {deadline, watch}) {
                if (timer) {
                    QMetaObject::invokeMethod(timer.data(), [timer] {
                        if (timer) {
                            timer->stop();
                            timer->deleteLater();
                        }
                    });
                }
            }
        }
    };

    // A read either returns what is available, up to `maximum` bytes
    // (`completion`), or, when `into` is set, puts exactly `maximum` bytes
    // into that buffer at `offset` (`done` so far) and then reports their
    // count (`filled`). The pending read shares the buffer, so a read
    // outliving its caller (after a time-out) never writes into freed memory.
    // A data phase being read: the next packet's header and transaction
    // number, then its payload.
    struct DataPhaseRead {
        DataPhaseLimits limits;
        std::shared_ptr<QByteArray> into;
        Completion<SonyIONone> ended;
        char head[ptpPacketHeaderBytes + 4] = {};
        qint64 headFilled = 0;
        qint64 headWanted = ptpPacketHeaderBytes;
        qint64 payloadLeft = 0;
        bool inPayload = false;
        bool lastPacket = false;
    };
    struct PendingRead {
        qint64 maximum;
        Completion<QByteArray> completion;
        std::shared_ptr<QByteArray> into = nullptr;
        qint64 offset = 0;
        Completion<qint64> filled = nullptr;
        qint64 done = 0;
        std::shared_ptr<DataPhaseRead> phase = nullptr;
    };
    struct PendingWrite {
        qint64 target;
        Completion<SonyIONone> completion;
    };

    bool addWaiter(quint64 id, Waiter waiter);
    void removeWaiter(quint64 id);
    quint64 nextWaiterID();

    void startConnection(Completion<SonyIONone> completion);
    void startSend(const QByteArray& bytes, Completion<SonyIONone> completion);
    void startReceive(qint64 maximum, Completion<QByteArray> completion);
    void startReceiveInto(std::shared_ptr<QByteArray> into, qint64 offset, qint64 maximum,
                          Completion<qint64> completion);
    void startDataPhase(std::shared_ptr<DataPhaseRead> phase);

    void serviceReads();
    // Reads what is available for the data phase at the front; its outcome
    // once it has ended.
    std::optional<SonyIOGate<SonyIONone>::Outcome> serviceDataPhase(DataPhaseRead& phase);
    void onConnected();
    void onBytesWritten(qint64 bytes);
    void onPeerClosed();
    void onSocketError();
    void abortSocket();

    QString m_host;
    quint16 m_port;
    double m_packetCompletionTimeout;
    QTcpSocket* m_socket;

    mutable std::mutex m_lock; // guards m_isClosed and m_waiters
    bool m_isClosed = false;
    QHash<quint64, Waiter> m_waiters;
    quint64 m_lastWaiterID = 0;

    // On the channel's thread only.
    Completion<SonyIONone> m_openCompletion;
    bool m_peerClosed = false;
    std::deque<PendingRead> m_reads;
    std::deque<PendingWrite> m_writes;
    qint64 m_queuedBytes = 0;
    qint64 m_writtenBytes = 0;
};

template <typename T>
QCoro::Task<T> SonyNetworkChannel::perform(Deadline deadline, std::function<void(Completion<T>)> start,
                                           Cancellation cancellation)
{
    if (cancellation)
        cancellation->throwIfCancelled();
    if (deadline && deadline->hasExpired())
        throw SonyCameraError(SonyCameraError::Kind::timeout);
    auto gate = std::make_shared<SonyIOGate<T>>();
    // The deadline and the cancellation watch live exactly as long as the
    // operation: whichever outcome comes first stops both.
    auto timers = std::make_shared<OperationTimers>();
    const quint64 id = nextWaiterID();
    if (!addWaiter(id, [gate, timers](std::exception_ptr error) {
            gate->fail(error);
            timers->stop();
        })) {
        gate->fail(SonyCameraError(SonyCameraError::Kind::closed));
    } else {
        QPointer<SonyNetworkChannel> self(this);
        // The timers belong to the awaiting thread (under its resume
        // context); stop() deletes them.
        if (deadline) {
            QTimer* timer = new QTimer(detail::sonyResumeContext());
            timers->deadline = timer;
            timer->setSingleShot(true);
            timer->setTimerType(Qt::PreciseTimer);
            QObject::connect(timer, &QTimer::timeout, timer, [self, id, gate, timers] {
                if (self)
                    self->removeWaiter(id);
                gate->fail(SonyCameraError(SonyCameraError::Kind::timeout));
                timers->stop();
            });
            timer->start(std::chrono::milliseconds(qMax<qint64>(0, deadline->remainingTime())));
        }
        if (cancellation) {
            // The token has no callback: a cancelled wait is noticed here.
            QTimer* watch = new QTimer(detail::sonyResumeContext());
            timers->watch = watch;
            const CancellationToken token = *cancellation;
            QObject::connect(watch, &QTimer::timeout, watch, [self, token] {
                if (token.isCancelled() && self)
                    self->close();
            });
            watch->start(cancellationPollMilliseconds);
        }
        Completion<T> completion = [self, id, gate, timers](typename SonyIOGate<T>::Outcome outcome) {
            timers->stop();
            if (self)
                self->removeWaiter(id);
            gate->resumeWith(std::move(outcome));
        };
        // The operation starts on the channel's thread (at once when that is
        // this thread). A channel gone before it starts has failed its
        // waiters already.
        QMetaObject::invokeMethod(
            this, [start = std::move(start), completion = std::move(completion)]() mutable { start(std::move(completion)); },
            Qt::AutoConnection);
    }
    co_return co_await *gate;
}

} // namespace kavro
