/*
 * Carries PTP transactions to the camera over PTP/IP, on a command channel and an event channel
 * whose objects live on a shared I/O thread, or through a SonyUSBTransport when one is attached.
 * connect must run first: it performs the command handshake, uses the connection number it yields
 * to open the event channel, then leaves runEventLoop running to deliver events and answer probes.
 * transact runs one transaction at a time, guarded by m_inFlight and numbered from
 * m_nextTransaction, and hands network work to runNetworkTransaction, which sends the request and
 * any data and reads packets until the operation response. Failures close the whole transport,
 * after which m_closed refuses further work; coroutines hold a QPointer because the transport may
 * be destroyed while they are suspended.
 */
#include "sony/SonyPTPTransport.h"

#include "sony/PTPDatasetReader.h"
#include "sony/SonyUSBTransport.h"

#include <QtCore/QThread>

namespace kavro {

namespace {

using Kind = SonyCameraError::Kind;

[[noreturn]] void fail(Kind kind)
{
    throw SonyCameraError(kind);
}

quint32 leadingTransaction(const QByteArray& payload)
{
    PTPDatasetReader reader(payload);
    return quint32(ptpReadUnsigned(reader, 4));
}

} // namespace

SonyPTPTransport::SonyPTPTransport(SonySessionConfiguration configuration, QObject* parent)
    : QObject(parent)
    , m_configuration(configuration)
{
}

// Closing on destruction cancels the event loop and releases the channels even if the owner never
// called close.
SonyPTPTransport::~SonyPTPTransport()
{
    close();
}

// The transport's I/O thread: both channels' sockets live on it, so the
// camera's bytes are read (and large answers land in their buffers) off the
// thread that awaits them. It ends when the last channel on it is gone.
class SonyIOThread {
public:
    SonyIOThread()
    {
        m_thread.setObjectName(QStringLiteral("vrel.sony.ptpip"));
        // Started at once, so channels moved onto it have a running event loop.
        m_thread.start();
    }
    ~SonyIOThread()
    {
        // Deletions posted before the quit still run as the thread finishes.
        m_thread.quit();
        m_thread.wait();
    }
    QThread* thread() { return &m_thread; }

private:
    QThread m_thread;
};

std::shared_ptr<SonyNetworkChannel> SonyPTPTransport::makeChannel(const QString& host)
{
    // The channel is moved to the I/O thread right after creation, so its event handling runs
    // there.
    auto* channel = new SonyNetworkChannel(host, m_configuration.ptpPort, m_packetCompletionTimeout);
    // One I/O thread is created on first use and shared by the command and event channels.
    if (!m_ioThread)
        m_ioThread = std::make_shared<SonyIOThread>();
    channel->moveToThread(m_ioThread->thread());
    // Deleted from its own thread's event loop: a coroutine may still be
    // unwinding through one of its callbacks when the last owner lets go.
    // The owners are coroutines and the transport, all on this thread, so
    // the I/O thread is never asked to wait for itself. Each channel keeps
    // the thread running until its deletion has been posted there.
    return std::shared_ptr<SonyNetworkChannel>(channel, [io = m_ioThread](SonyNetworkChannel* channel) {
        channel->close();
        channel->deleteLater();
    });
}

QDeadlineTimer SonyPTPTransport::deadlineIn(double seconds) const
{
    // Converts seconds to a precise millisecond deadline counted from now: 2.5 becomes 2,500 ms.
    return QDeadlineTimer(qint64(seconds * 1000.0), Qt::PreciseTimer);
}

void SonyPTPTransport::close()
{
    // Repeated calls are harmless: each pointer is swapped out before being closed, so a second
    // call finds nothing left.
    m_closed = true;
    if (m_eventTask) {
        // The loop is marked cancelled before its channel is closed, so the read failure that
        // closing causes ends the loop without reaching the failure handler.
        m_eventTask->cancelled = true;
        m_eventTask.reset();
    }
    if (auto command = std::exchange(m_command, nullptr))
        command->close();
    if (auto events = std::exchange(m_events, nullptr))
        events->close();
    if (auto usb = std::exchange(m_usb, nullptr))
        usb->close();
}

QCoro::Task<void> SonyPTPTransport::connect(QString host, QUuid initiatorGUID, QString friendlyName,
                                            EventHandler eventHandler, FailureHandler failureHandler,
                                            SonyNetworkChannel::Cancellation cancellation)
{
    // One connection per transport, none after close and none while USB is attached.
    if (m_command || m_usb || m_closed)
        fail(Kind::staleSession);
    // A refused address leaves the transport as it was, ready for a retry.
    m_command = makeChannel(host);
    // Local copies keep the channel and configuration alive in this frame; after any co_await the
    // transport may be gone, so later steps go through self.
    std::shared_ptr<SonyNetworkChannel> command = m_command;
    QPointer<SonyPTPTransport> self(this);
    const SonySessionConfiguration configuration = m_configuration;
    try {
        // Every co_await below takes named values only: g++ 12 mishandles
        // temporaries that live across a suspension.
        const QDeadlineTimer openDeadline = deadlineIn(configuration.commandTimeout);
        co_await command->open(openDeadline, cancellation);
        const QByteArray initRequest = ptpEncodePacket(PTPIPPacketType::initCommandRequest,
                                                       ptpInitCommandRequestPayload(initiatorGUID, friendlyName));
        const QDeadlineTimer sendDeadline = deadlineIn(configuration.commandTimeout);
        co_await command->send(initRequest, sendDeadline, cancellation);
        const QDeadlineTimer pairingDeadline = deadlineIn(configuration.pairingTimeout);
        // Only this acknowledgment read uses pairingTimeout instead of commandTimeout.
        const SonyNetworkChannel::Packet ack = co_await command->readPacket(pairingDeadline, handshakePacketLimit, cancellation);
        // The connection number from the acknowledgment is what the event channel's init request
        // must carry.
        const quint32 connectionNumber = ptpParseInitCommandAck(ack.type, ack.payload);
        // The transport may have been closed or destroyed during the awaits above.
        if (!self || self->m_closed)
            fail(Kind::staleSession);

        self->m_events = self->makeChannel(host);
        std::shared_ptr<SonyNetworkChannel> events = self->m_events;
        // One deadline covers open, send and read on the event channel, so the whole event
        // handshake shares a single commandTimeout.
        const QDeadlineTimer eventDeadline = deadlineIn(configuration.commandTimeout);
        co_await events->open(eventDeadline, cancellation);
        QByteArray request;
        ptpAppendUInt32(connectionNumber, request);
        const QByteArray eventRequest = ptpEncodePacket(PTPIPPacketType::initEventRequest, request);
        co_await events->send(eventRequest, eventDeadline, cancellation);
        const SonyNetworkChannel::Packet eventAck = co_await events->readPacket(eventDeadline, handshakePacketLimit, cancellation);
        // The event acknowledgment must have an empty payload.
        if (eventAck.type != PTPIPPacketType::initEventAck || !eventAck.payload.isEmpty() || !self || self->m_closed)
            fail(Kind::pairingRejected);

        // The state is shared with the loop so close() can still cancel it by flag after dropping
        // m_eventTask.
        auto state = std::make_shared<EventLoopState>();
        self->m_eventTask = state;
        // The loop's task is started and not awaited: connect finishes while the loop keeps
        // running on its own references to the channel, handlers and state.
        runEventLoop(events, std::move(eventHandler), std::move(failureHandler), self, state);
    } catch (...) {
        // Any failure closes whatever was opened so far before the exception is rethrown.
        if (self)
            self->close();
        throw;
    }
}

QCoro::Task<void> SonyPTPTransport::runEventLoop(std::shared_ptr<SonyNetworkChannel> events, EventHandler eventHandler,
                                                 FailureHandler failureHandler, QPointer<SonyPTPTransport> transport,
                                                 std::shared_ptr<EventLoopState> state)
{
    bool failed = false;
    try {
        while (!state->cancelled) {
            const SonyNetworkChannel::Deadline noDeadline;
            // With no deadline the loop waits as long as the camera is quiet; packet size is still
            // capped by handshakePacketLimit.
            const SonyNetworkChannel::Packet packet = co_await events->readPacket(noDeadline, handshakePacketLimit);
            // Rechecked after the wait so nothing is handled once close() has run.
            if (state->cancelled)
                break;
            if (packet.type == PTPIPPacketType::event) {
                const SonyPTPEvent event = ptpParseEventPayload(packet.payload);
                // The next packet is read only after the handler finishes, so events reach it one
                // at a time and in order.
                if (eventHandler)
                    co_await eventHandler(event);
            } else if (packet.type == PTPIPPacketType::probeRequest) {
                // Probes must be empty and are answered with an empty probe response within
                // probeAnswerTimeout.
                if (!packet.payload.isEmpty())
                    fail(Kind::malformedPacket);
                const QByteArray answer = ptpEncodePacket(PTPIPPacketType::probeResponse, {});
                const QDeadlineTimer answerDeadline(qint64(probeAnswerTimeout * 1000.0), Qt::PreciseTimer);
                co_await events->send(answer, answerDeadline);
            } else {
                // Any other packet type on the event channel ends the loop as a failure.
                fail(Kind::malformedPacket);
            }
        }
    } catch (...) {
        failed = true;
    }
    // An exit or exception caused by cancellation ends quietly; only an unrequested failure closes
    // the transport and calls failureHandler.
    if (!failed || state->cancelled)
        co_return;
    if (transport)
        transport->close();
    if (failureHandler)
        co_await failureHandler();
}

QCoro::Task<SonyPTPResponse> SonyPTPTransport::transact(quint16 operation, QList<quint32> parameters,
                                                        std::optional<QByteArray> data, bool sessionless,
                                                        TransactionObserver transactionObserver,
                                                        SonyNetworkChannel::Cancellation cancellation,
                                                        QByteArray dataStorage)
{
    if (m_closed || (!m_command && !m_usb))
        fail(Kind::closed);
    // A second call while one is pending fails with busy and leaves the first transaction running.
    if (m_inFlight)
        fail(Kind::busy);
    // Once the counter reaches lastTransaction no IDs are left, so the transport closes instead of
    // reusing one.
    if (m_nextTransaction == lastTransaction) {
        close();
        fail(Kind::staleSession);
    }
    m_inFlight = true;
    // Sessionless operations use the fixed sessionlessTransaction and do not consume a number.
    quint32 transaction = sessionlessTransaction;
    if (!sessionless)
        transaction = m_nextTransaction++;

    QPointer<SonyPTPTransport> self(this);
    try {
        // The observer learns the ID before any request is sent.
        if (transactionObserver)
            co_await transactionObserver(transaction);
        // An attached USB transport takes the transaction instead of the network channels.
        if (self && self->m_usb) {
            const std::shared_ptr<SonyUSBTransport> usb = self->m_usb;
            auto pending = self->runUSBTransaction(usb, operation, parameters, data, transaction, cancellation);
            SonyPTPResponse response = co_await pending;
            // m_inFlight is cleared only if the transport still exists; success leaves the
            // transport open.
            if (self)
                self->m_inFlight = false;
            co_return response;
        }
        if (!self || !self->m_command)
            fail(Kind::closed);
        // One deadline, commandTimeout from here, covers the whole network exchange including any
        // data phase.
        const QDeadlineTimer deadline = self->deadlineIn(self->m_configuration.commandTimeout);
        const std::shared_ptr<SonyNetworkChannel> command = self->m_command;
        QCoro::Task<SonyPTPResponse> running = self->runNetworkTransaction(
            command, operation, parameters, data, transaction, deadline, cancellation, std::move(dataStorage));
        SonyPTPResponse response = co_await running;
        if (self)
            self->m_inFlight = false;
        co_return response;
    } catch (...) {
        // Any failure clears m_inFlight and closes the transport before rethrowing, so no later
        // transaction runs on it.
        if (self) {
            self->m_inFlight = false;
            self->close();
        }
        throw;
    }
}

QCoro::Task<SonyPTPResponse> SonyPTPTransport::runNetworkTransaction(std::shared_ptr<SonyNetworkChannel> command,
                                                                     quint16 operation, QList<quint32> parameters,
                                                                     std::optional<QByteArray> data, quint32 transaction,
                                                                     QDeadlineTimer deadline,
                                                                     SonyNetworkChannel::Cancellation cancellation,
                                                                     QByteArray dataStorage)
{
    QPointer<SonyPTPTransport> self(this);
    const SonySessionConfiguration configuration = m_configuration;
    const auto ensureOpen = [&self] {
        if (!self || self->m_closed)
            fail(Kind::staleSession);
    };

    const bool sentData = data.has_value();
    if (parameters.size() > maximumParameters)
        fail(Kind::malformedPacket);
    QByteArray request;
    // The request payload is the data-phase flag (2 when data is sent, 1 otherwise), the operation
    // code, the transaction ID and up to maximumParameters parameters, in that order.
    ptpAppendUInt32(sentData ? 2 : 1, request);
    ptpAppendUInt16(operation, request);
    ptpAppendUInt32(transaction, request);
    for (const quint32 parameter : std::as_const(parameters))
        ptpAppendUInt32(parameter, request);
    const QByteArray requestPacket = ptpEncodePacket(PTPIPPacketType::operationRequest, request);
    co_await command->send(requestPacket, deadline, cancellation);

    if (data) {
        // Outgoing data is limited to maximumDatasetBytes; the check comes after the request is
        // sent, and its failure closes the transport through transact.
        if (data->size() > configuration.maximumDatasetBytes)
            fail(Kind::oversizedData);
        QByteArray start;
        ptpAppendUInt32(transaction, start);
        // The start-data packet announces the transaction and the exact byte count; all of the
        // data then follows in a single end-data packet.
        ptpAppendUInt64(quint64(data->size()), start);
        const QByteArray startPacket = ptpEncodePacket(PTPIPPacketType::startData, start);
        co_await command->send(startPacket, deadline, cancellation);
        QByteArray end;
        end.reserve(4 + data->size());
        ptpAppendUInt32(transaction, end);
        end.append(*data);
        // data and end are dropped as soon as their bytes are copied on, so while sending only the
        // encoded packet holds the payload.
        data.reset();
        QByteArray endPacket = ptpEncodePacket(PTPIPPacketType::endData, end);
        end.clear();
        co_await command->send(std::move(endPacket), deadline, cancellation);
    }
    // The transport may have closed while the sends were suspended.
    ensureOpen();

    bool awaitingStartData = true;
    // Starts at 0, so a response with no data phase before it yields empty data.
    std::optional<quint64> expectedLength = 0;
    // The data phase lands here, packet after packet, without a copy of its own.
    auto received = std::make_shared<QByteArray>(std::move(dataStorage));
    // resize(0) drops the caller's old contents without freeing them, so repeated transactions can
    // reuse one allocation.
    if (!received->isEmpty())
        received->resize(0); // keeps the allocation
    for (;;) {
        QCoro::Task<PTPIPPacketHeader> heading =
            command->readPacketHeader(deadline, configuration.maximumPacketBytes, cancellation);
        const PTPIPPacketHeader header = co_await heading;
        ensureOpen();
        // header.length includes the header, so the payload is what remains after
        // ptpPacketHeaderBytes.
        const qint64 payloadBytes = qint64(header.length) - ptpPacketHeaderBytes;
        // Data packets belong only inside the data phase, which is read whole
        // right after its start packet.
        if (header.type == PTPIPPacketType::data || header.type == PTPIPPacketType::endData)
            fail(Kind::malformedPacket);

        QCoro::Task<QByteArray> reading = command->receive(payloadBytes, deadline, cancellation);
        const QByteArray payload = co_await reading;
        switch (header.type) {
        case PTPIPPacketType::startData: {
            // Start-data is allowed only when no data was sent and only once, and must be exactly
            // 12 bytes: the transaction ID and the 8-byte total.
            if (sentData || !awaitingStartData || payload.size() != 12 || leadingTransaction(payload) != transaction)
                fail(Kind::malformedPacket);
            PTPDatasetReader reader(payload);
            // Skips the transaction ID already checked.
            reader.offset = 4;
            const quint64 total = ptpReadUnsigned(reader, 8);
            // An unknown total leaves expectedLength empty, so nothing is reserved and the phase
            // ends on its end-data packet, with maximumDatasetBytes still passed as a limit.
            if (total == unknownDataLength) {
                expectedLength.reset();
            } else if (total > quint64(configuration.maximumDatasetBytes)) {
                fail(Kind::oversizedData);
            } else {
                expectedLength = total;
                // Room for the whole phase at once (nothing to do when the
                // storage handed in is large enough already).
                if (total > 0)
                    received->reserve(qsizetype(total));
            }
            awaitingStartData = false;
            // Every data packet up to the end-data one, on the channel's
            // thread: this one is resumed once per phase, not per packet.
            SonyNetworkChannel::DataPhaseLimits limits;
            limits.transaction = transaction;
            limits.expectedLength = expectedLength;
            limits.maximumBytes = configuration.maximumDatasetBytes;
            limits.maximumPacketBytes = configuration.maximumPacketBytes;
            // Fills the shared buffer; the loop then expects the operation response.
            QCoro::Task<void> filling = command->receiveDataPhase(received, limits, deadline, cancellation);
            co_await filling;
            break;
        }
        case PTPIPPacketType::operationResponse: {
            // The response must carry this transaction's ID; its data is whatever the data phase
            // left in the buffer, empty if there was none.
            SonyPTPResponse response = ptpParseOperationResponsePayload(payload);
            if (response.transaction != transaction)
                fail(Kind::malformedPacket);
            // The finished reads are gone: the buffer is this call's alone.
            response.data = std::move(*received);
            co_return response;
        }
        default:
            // Events come only on the event channel; handshake, probe and
            // cancel packets have no place in a transaction.
            fail(Kind::malformedPacket);
        }
        // The transport may have closed during the data phase.
        ensureOpen();
    }
}

} // namespace kavro
