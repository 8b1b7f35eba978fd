/*
 * Implements a single TCP connection to a camera, with each public coroutine wrapping a start
 * function in perform(). perform() registers a waiter and runs that start function on the
 * channel's thread. Start functions queue reads and writes, and socket signals later settle them.
 * Reads are served in FIFO order from m_reads by serviceReads. Each write completes once the
 * running bytesWritten total reaches its target. close() fails the registered waiters under the
 * lock, then aborts the socket on its own thread. A peer close ends sending, but buffered bytes
 * still feed pending reads until the buffer is drained and the channel closes itself.
 */
#include "sony/SonyNetworkChannel.h"

#include <QtCore/QThread>
#include <QtCore/QtEndian>
#include <QtNetwork/QTcpSocket>

namespace kavro {

namespace {

// Qt keeps at most this much unread data; beyond it the kernel's window
// pushes back on the camera, so a flood is never buffered without bound.
constexpr qint64 socketReadBufferBytes = 256 * 1024;

// Builds a fresh `closed` error each time, in the exception_ptr form that waiters and failure()
// take.
std::exception_ptr closedError()
{
    return std::make_exception_ptr(SonyCameraError(SonyCameraError::Kind::closed));
}

template <typename T>
typename SonyIOGate<T>::Outcome failure(std::exception_ptr error)
{
    // Builds the Outcome holding its second alternative, the error; success() below fills the
    // first, the value.
    return typename SonyIOGate<T>::Outcome(std::in_place_index<1>, std::move(error));
}

template <typename T>
typename SonyIOGate<T>::Outcome success(T value)
{
    return typename SonyIOGate<T>::Outcome(std::in_place_index<0>, std::move(value));
}

} // namespace

// The socket is a child of the channel, so it is deleted with it and moves with it between
// threads. Every signal is connected with the channel as context, so each slot runs on the
// channel's thread.
SonyNetworkChannel::SonyNetworkChannel(QString host, quint16 port, double packetCompletionTimeout, QObject* parent)
    : QObject(parent)
    , m_host(std::move(host))
    , m_port(port)
    , m_packetCompletionTimeout(packetCompletionTimeout)
    , m_socket(nullptr)
{
    // trimmed() makes a host of only spaces count as empty too.
    if (m_host.trimmed().isEmpty() || m_port == 0)
        throw SonyCameraError(SonyCameraError::Kind::invalidAddress);
    m_socket = new QTcpSocket(this);
    m_socket->setReadBufferSize(socketReadBufferBytes);
    QObject::connect(m_socket, &QTcpSocket::connected, this, &SonyNetworkChannel::onConnected);
    QObject::connect(m_socket, &QTcpSocket::readyRead, this, &SonyNetworkChannel::serviceReads);
    QObject::connect(m_socket, &QTcpSocket::bytesWritten, this, &SonyNetworkChannel::onBytesWritten);
    // A remote close can arrive both as disconnected and as RemoteHostClosedError; both reach
    // onPeerClosed, which ignores the second.
    QObject::connect(m_socket, &QTcpSocket::disconnected, this, &SonyNetworkChannel::onPeerClosed);
    QObject::connect(m_socket, &QTcpSocket::errorOccurred, this, &SonyNetworkChannel::onSocketError);
}

SonyNetworkChannel::~SonyNetworkChannel()
{
    close();
}

// IDs start at 1 and are taken under the lock, so concurrent perform() calls never share a key in
// m_waiters.
quint64 SonyNetworkChannel::nextWaiterID()
{
    std::lock_guard guard(m_lock);
    return ++m_lastWaiterID;
}

// Refusing after close means an operation begun after close() fails at once instead of waiting for
// a failure that already happened.
bool SonyNetworkChannel::addWaiter(quint64 id, Waiter waiter)
{
    std::lock_guard guard(m_lock);
    if (m_isClosed)
        return false;
    m_waiters.insert(id, std::move(waiter));
    return true;
}

// A no-op when close() has already swapped the waiter out.
void SonyNetworkChannel::removeWaiter(quint64 id)
{
    std::lock_guard guard(m_lock);
    m_waiters.remove(id);
}

bool SonyNetworkChannel::isClosed() const
{
    std::lock_guard guard(m_lock);
    return m_isClosed;
}

void SonyNetworkChannel::close()
{
    // Waiters are taken out under the lock but called after it is released. A waiter's work can
    // call back into removeWaiter, which would deadlock on the non-recursive mutex. A second
    // close() finds the map empty, so nothing fails twice.
    QHash<quint64, Waiter> waiters;
    {
        std::lock_guard guard(m_lock);
        m_isClosed = true;
        waiters.swap(m_waiters);
    }
    for (const Waiter& waiter : std::as_const(waiters))
        waiter(closedError());
    // The socket is only touched on its own thread; from any other thread the abort is queued
    // there.
    if (QThread::currentThread() == thread())
        abortSocket();
    else
        QMetaObject::invokeMethod(this, &SonyNetworkChannel::abortSocket, Qt::QueuedConnection);
}

void SonyNetworkChannel::abortSocket()
{
    // The waiters have failed already; what is still queued here only holds
    // completions of settled gates.
    m_openCompletion = nullptr;
    // Clearing the queues also drops their shared buffers, which can then be freed by whoever
    // still holds them.
    m_reads.clear();
    m_writes.clear();
    if (m_socket)
        m_socket->abort();
}

QCoro::Task<void> SonyNetworkChannel::open(Deadline deadline, Cancellation cancellation)
{
    // The start runs later on the channel's thread; if the channel is deleted by then, the
    // QPointer is null and the operation fails with `closed`.
    QPointer<SonyNetworkChannel> self(this);
    // Named, not a temporary inside the co_await expression: g++ 12 destroys
    // such temporaries twice.
    std::function<void(Completion<SonyIONone>)> start = [self](Completion<SonyIONone> completion) {
        if (self)
            self->startConnection(std::move(completion));
        else
            completion(failure<SonyIONone>(closedError()));
    };
    co_await perform<SonyIONone>(deadline, std::move(start), cancellation);
}

QCoro::Task<void> SonyNetworkChannel::send(QByteArray bytes, QDeadlineTimer deadline, Cancellation cancellation)
{
    QPointer<SonyNetworkChannel> self(this);
    // `bytes` is captured by value, so the caller's array may change or go away once send() is
    // called.
    std::function<void(Completion<SonyIONone>)> start = [self, bytes](Completion<SonyIONone> completion) {
        if (self)
            self->startSend(bytes, std::move(completion));
        else
            completion(failure<SonyIONone>(closedError()));
    };
    co_await perform<SonyIONone>(deadline, std::move(start), cancellation);
}

QCoro::Task<QByteArray> SonyNetworkChannel::receive(qint64 count, Deadline deadline, Cancellation cancellation)
{
    // Returns before perform(), so neither the deadline nor the cancellation token is checked.
    if (count < 1)
        co_return QByteArray();
    // The bytes go straight from the socket into one buffer of the full
    // size: a large payload arriving over many reads is copied once.
    auto buffer = std::make_shared<QByteArray>(count, Qt::Uninitialized);
    QCoro::Task<void> filling = receiveInto(buffer, 0, count, deadline, cancellation);
    co_await filling;
    // The pending read that filled it is gone: the buffer is this call's alone.
    QByteArray result = std::move(*buffer);
    co_return result;
}

QCoro::Task<void> SonyNetworkChannel::receiveInto(std::shared_ptr<QByteArray> buffer, qint64 offset, qint64 count,
                                                  Deadline deadline, Cancellation cancellation)
{
    if (count < 1)
        co_return;
    // Written as a subtraction so offset + count cannot overflow: a 100-byte buffer with offset 90
    // and count 20 leaves room for 10 < 20 and is refused.
    if (offset < 0 || buffer->size() - offset < count)
        throw SonyCameraError(SonyCameraError::Kind::malformedPacket);
    QPointer<SonyNetworkChannel> self(this);
    std::function<void(Completion<qint64>)> start = [self, buffer, offset, count](Completion<qint64> completion) {
        if (self)
            self->startReceiveInto(buffer, offset, count, std::move(completion));
        else
            completion(failure<qint64>(closedError()));
    };
    QCoro::Task<qint64> reading = perform<qint64>(deadline, std::move(start), cancellation);
    const qint64 filled = co_await reading;
    // serviceReads reports success only with done equal to the full count; any other number is
    // treated as a cut stream.
    if (filled != count)
        throw SonyCameraError(SonyCameraError::Kind::closed);
}

QCoro::Task<SonyNetworkChannel::Packet> SonyNetworkChannel::readPacket(Deadline deadline, qint64 maximumLength,
                                                                       Cancellation cancellation)
{
    QPointer<SonyNetworkChannel> self(this);
    // Only the first byte waits on the caller's deadline, which may be none, so an idle connection
    // can wait for a packet without limit.
    QByteArray header = co_await receive(1, deadline, cancellation);
    // The coroutine was suspended, and the channel may have been destroyed meanwhile;
    // m_packetCompletionTimeout is read next.
    if (!self)
        throw SonyCameraError(SonyCameraError::Kind::closed);
    const Deadline packetDeadline = deadline
        ? deadline
        : Deadline(QDeadlineTimer(qint64(m_packetCompletionTimeout * 1000.0), Qt::PreciseTimer));
    const QByteArray rest = co_await receive(ptpPacketHeaderBytes - 1, packetDeadline, cancellation);
    header.append(rest);
    if (!self)
        throw SonyCameraError(SonyCameraError::Kind::closed);
    const PTPIPPacketHeader decoded = ptpDecodePacketHeader(header, maximumLength);
    // A packet whose length equals the header size gives 0 here, and receive() then returns an
    // empty payload at once.
    const qint64 payloadBytes = qint64(decoded.length) - ptpPacketHeaderBytes;
    QByteArray payload = co_await receive(payloadBytes, packetDeadline, cancellation);
    co_return Packet{decoded.type, std::move(payload)};
}

QCoro::Task<PTPIPPacketHeader> SonyNetworkChannel::readPacketHeader(QDeadlineTimer deadline, qint64 maximumLength,
                                                                   Cancellation cancellation)
{
    // The required deadline becomes the optional form perform() takes, and is always set.
    const Deadline until = deadline;
    QCoro::Task<QByteArray> reading = receive(ptpPacketHeaderBytes, until, cancellation);
    const QByteArray header = co_await reading;
    co_return ptpDecodePacketHeader(header, maximumLength);
}

QCoro::Task<void> SonyNetworkChannel::receiveDataPhase(std::shared_ptr<QByteArray> buffer, DataPhaseLimits limits,
                                                       QDeadlineTimer deadline, Cancellation cancellation)
{
    QPointer<SonyNetworkChannel> self(this);
    std::function<void(Completion<SonyIONone>)> start = [self, buffer, limits](Completion<SonyIONone> completion) {
        if (!self) {
            completion(failure<SonyIONone>(closedError()));
            return;
        }
        // The read state is built on the channel's thread inside start. The completion moves into
        // `ended`, which serviceReads calls when the phase settles.
        auto phase = std::make_shared<DataPhaseRead>();
        phase->limits = limits;
        phase->into = buffer;
        phase->ended = std::move(completion);
        self->startDataPhase(std::move(phase));
    };
    const Deadline until = deadline;
    co_await perform<SonyIONone>(until, std::move(start), cancellation);
}

void SonyNetworkChannel::startConnection(Completion<SonyIONone> completion)
{
    if (m_socket->state() != QAbstractSocket::UnconnectedState) {
        // Opened once only.
        completion(failure<SonyIONone>(closedError()));
        return;
    }
    // Held until onConnected, onSocketError or onPeerClosed settles it.
    m_openCompletion = std::move(completion);
    m_socket->connectToHost(m_host, m_port);
}

void SonyNetworkChannel::onConnected()
{
    // The options are set only once the socket is connected.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    // exchange() clears the member, so the open completes at most once even if a socket error
    // follows.
    if (auto completion = std::exchange(m_openCompletion, nullptr))
        completion(success(SonyIONone{}));
}

void SonyNetworkChannel::startSend(const QByteArray& bytes, Completion<SonyIONone> completion)
{
    // After the stream has ended nothing can be sent, even though the socket may still report
    // ConnectedState.
    if (m_socket->state() != QAbstractSocket::ConnectedState || m_peerClosed) {
        completion(failure<SonyIONone>(closedError()));
        return;
    }
    if (bytes.isEmpty()) {
        completion(success(SonyIONone{}));
        return;
    }
    // A short write fails this send and closes the channel, which fails every other waiting
    // operation too.
    if (m_socket->write(bytes) != bytes.size()) {
        completion(failure<SonyIONone>(closedError()));
        close();
        return;
    }
    // The target is the running total including this write: writes of 10 and 5 bytes get targets
    // 10 and 15, so bytesWritten(12) completes only the first.
    m_queuedBytes += bytes.size();
    m_writes.push_back({m_queuedBytes, std::move(completion)});
}

void SonyNetworkChannel::onBytesWritten(qint64 bytes)
{
    m_writtenBytes += bytes;
    // Writes complete in the order they were queued, because targets only grow.
    while (!m_writes.empty() && m_writes.front().target <= m_writtenBytes) {
        Completion<SonyIONone> completion = std::move(m_writes.front().completion);
        m_writes.pop_front();
        completion(success(SonyIONone{}));
    }
}

void SonyNetworkChannel::startReceive(qint64 maximum, Completion<QByteArray> completion)
{
    m_reads.push_back({maximum, std::move(completion)});
    serviceReads();
}

void SonyNetworkChannel::startReceiveInto(std::shared_ptr<QByteArray> into, qint64 offset, qint64 maximum,
                                          Completion<qint64> completion)
{
    m_reads.push_back({maximum, nullptr, std::move(into), offset, std::move(completion)});
    serviceReads();
}

void SonyNetworkChannel::startDataPhase(std::shared_ptr<DataPhaseRead> phase)
{
    // An entry with `phase` set carries no maximum or completion of its own; serviceReads settles
    // it through `phase->ended`.
    PendingRead read {0, nullptr};
    read.phase = std::move(phase);
    m_reads.push_back(std::move(read));
    serviceReads();
}

std::optional<SonyIOGate<SonyIONone>::Outcome> SonyNetworkChannel::serviceDataPhase(DataPhaseRead& phase)
{
    const auto refuse = [](SonyCameraError::Kind kind) {
        return failure<SonyIONone>(std::make_exception_ptr(SonyCameraError(kind)));
    };
    // First the header, then the 4-byte transaction number, then the payload straight into `into`,
    // until the end-data packet. Between readyRead calls the progress is kept in `phase`.
    for (;;) {
        const qint64 available = m_socket->bytesAvailable();
        if (available <= 0)
            return std::nullopt;
        if (!phase.inPayload) {
            // Reads only what the head still lacks, so bytes of the next packet stay in the
            // socket.
            const qint64 got =
                m_socket->read(phase.head + phase.headFilled, qMin(available, phase.headWanted - phase.headFilled));
            if (got <= 0)
                return failure<SonyIONone>(closedError());
            phase.headFilled += got;
            if (phase.headFilled < phase.headWanted)
                continue;
            // headWanted is still the bare header size only before the transaction number is
            // requested; otherwise the extra 4 bytes have just arrived.
            if (phase.headWanted == ptpPacketHeaderBytes) {
                PTPIPPacketHeader header;
                try {
                    header = ptpDecodePacketHeader(QByteArray(phase.head, ptpPacketHeaderBytes),
                                                   phase.limits.maximumPacketBytes);
                } catch (...) {
                    return failure<SonyIONone>(std::current_exception());
                }
                const qint64 payloadBytes = qint64(header.length) - ptpPacketHeaderBytes;
                // The payload must hold at least the 4-byte transaction number that starts every
                // data packet.
                if ((header.type != PTPIPPacketType::data && header.type != PTPIPPacketType::endData)
                    || payloadBytes < 4)
                    return refuse(SonyCameraError::Kind::malformedPacket);
                phase.lastPacket = header.type == PTPIPPacketType::endData;
                phase.payloadLeft = payloadBytes - 4;
                // headFilled already counts the header, so the next pass reads the transaction
                // number in right behind it.
                phase.headWanted = ptpPacketHeaderBytes + 4;
                continue;
            }
            if (qFromLittleEndian<quint32>(phase.head + ptpPacketHeaderBytes) != phase.limits.transaction)
                return refuse(SonyCameraError::Kind::malformedPacket);
            const qint64 filled = phase.into->size();
            // Checked before resizing, so the buffer never grows past the limits. With
            // maximumBytes 1000, 900 filled and 200 more declared, 1100 > 1000 gives
            // oversizedData.
            if (filled + phase.payloadLeft > phase.limits.maximumBytes)
                return refuse(SonyCameraError::Kind::oversizedData);
            if (phase.limits.expectedLength && quint64(filled + phase.payloadLeft) > *phase.limits.expectedLength)
                return refuse(SonyCameraError::Kind::malformedPacket);
            // Within the reserved room the buffer keeps its allocation.
            phase.into->resize(filled + phase.payloadLeft);
            // Resets the head for the next packet's header.
            phase.headFilled = 0;
            phase.headWanted = ptpPacketHeaderBytes;
            phase.inPayload = true;
        } else {
            char* const end = phase.into->data() + phase.into->size();
            // The payload goes right after the bytes filled so far: a size of 1200 after resize
            // with 200 left writes at offset 1000.
            const qint64 got = m_socket->read(end - phase.payloadLeft, qMin(available, phase.payloadLeft));
            if (got <= 0)
                return failure<SonyIONone>(closedError());
            phase.payloadLeft -= got;
        }
        // Reached at once for a packet with no payload after its transaction number, so it ends
        // without another read.
        if (phase.inPayload && phase.payloadLeft == 0) {
            phase.inPayload = false;
            // A plain data packet sends the loop back for the next header.
            if (phase.lastPacket) {
                if (phase.limits.expectedLength && quint64(phase.into->size()) != *phase.limits.expectedLength)
                    return refuse(SonyCameraError::Kind::malformedPacket);
                return success(SonyIONone {});
            }
        }
    }
}

void SonyNetworkChannel::serviceReads()
{
    while (!m_reads.empty()) {
        // Runs on readyRead, after every start and after a peer close. Each pass serves the
        // queue's front and stops as soon as the socket holds nothing.
        const qint64 available = m_socket->bytesAvailable();
        if (available <= 0)
            break;
        // A data phase stays at the front across many readyRead calls until it returns an outcome.
        if (const std::shared_ptr<DataPhaseRead> phase = m_reads.front().phase) {
            std::optional<SonyIOGate<SonyIONone>::Outcome> outcome = serviceDataPhase(*phase);
            if (!outcome)
                break;
            // Off the queue before the completion, which may start the next read.
            Completion<SonyIONone> ended = std::move(phase->ended);
            m_reads.pop_front();
            ended(std::move(*outcome));
            continue;
        }
        const qint64 maximum = m_reads.front().maximum;
        if (const std::shared_ptr<QByteArray> into = m_reads.front().into) {
            PendingRead& read = m_reads.front();
            // Fills the buffer from offset + done, never past the count still missing.
            const qint64 got = m_socket->read(into->data() + read.offset + read.done, qMin(available, maximum - read.done));
            if (got > 0)
                read.done += got;
            // After the end of the stream no more bytes come: a read still
            // short of its count can never be completed.
            const bool cut = got <= 0 || (read.done < maximum && m_peerClosed && m_socket->bytesAvailable() == 0);
            if (read.done < maximum && !cut)
                continue;
            Completion<qint64> filled = std::move(read.filled);
            const qint64 done = read.done;
            m_reads.pop_front();
            if (cut)
                filled(failure<qint64>(closedError()));
            else
                filled(success(done));
            continue;
        }
        // A plain read settles at once with whatever is available, up to `maximum`.
        const QByteArray piece = m_socket->read(qMin(available, maximum));
        Completion<QByteArray> completion = std::move(m_reads.front().completion);
        m_reads.pop_front();
        // After the end of the stream no more bytes come: a piece shorter
        // than asked for can never be completed.
        if (piece.isEmpty() || (m_peerClosed && piece.size() < maximum))
            completion(failure<QByteArray>(closedError()));
        else
            completion(success(piece));
    }
    // Once the camera's last bytes are read the connection is over: the
    // channel closes itself, and whatever still waits fails through close().
    if (m_peerClosed && m_socket->bytesAvailable() == 0)
        close();
}

void SonyNetworkChannel::onPeerClosed()
{
    // Ignored once closed, or when both disconnected and the error signal report the same close.
    if (m_peerClosed || isClosed())
        return;
    // The stream has ended: what is buffered may still be read; nothing more
    // can be sent.
    m_peerClosed = true;
    // The stream ended before the connection finished opening; close() fails the open's waiter.
    if (m_openCompletion) {
        close();
        return;
    }
    std::deque<PendingWrite> writes;
    // Swapped out before the completions run, so a completion that starts a new send cannot change
    // the deque being walked.
    writes.swap(m_writes);
    for (PendingWrite& write : writes)
        write.completion(failure<SonyIONone>(closedError()));
    // Buffered bytes still reach pending reads; one that cannot be filled now fails, and the
    // channel closes once the buffer is empty.
    serviceReads();
}

void SonyNetworkChannel::onSocketError()
{
    // A remote close reported as an error is treated as the end of the stream, not a failure.
    if (m_socket->error() == QAbstractSocket::RemoteHostClosedError) {
        onPeerClosed();
        return;
    }
    // Any other error fails a pending open directly, then closes the channel, failing every other
    // waiter.
    if (auto completion = std::exchange(m_openCompletion, nullptr))
        completion(failure<SonyIONone>(closedError()));
    close();
}

} // namespace kavro
