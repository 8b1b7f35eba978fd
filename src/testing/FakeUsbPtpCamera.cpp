/*
 * Fakes a USB PTP camera and a browser that reports it. A command block is parsed into a Request
 * and recorded. It is then answered by a handler for its operation, else by an attached simulator,
 * else with a default reply. The answer is framed as data and response containers, cut into
 * bulk-in transfers and fed through UsbPtpInbound. Only one command is pending at a time, and
 * closing the session fails it. Completions arrive on a later event-loop turn, except the one
 * failed by requestCloseSession.
 */
#include "testing/FakeUsbPtpCamera.h"

#include "testing/PtpIpCameraSimulator.h"

#include <QtCore/QTimer>
#include <QtCore/QtEndian>

namespace kavro {

namespace {

// Numbers every fake made in the process, so identifiers run usb:fake-1, usb:fake-2 and so on.
int nextIdentifier = 0;

QByteArray container(quint16 type, quint16 code, quint32 transaction, const QList<quint32>& parameters)
{
    // The length field counts the 12-byte header plus 4 bytes per parameter, so two parameters
    // give 20.
    return ptpsim::PtpBytes()
        .u32(quint32(12 + 4 * parameters.size()))
        .u16(type)
        .u16(code)
        .u32(transaction)
        .bytes([&] {
            ptpsim::PtpBytes p;
            for (const quint32 parameter : parameters)
                p.u32(parameter);
            return p.data();
        }());
}

} // namespace

FakeUsbPtpCamera::FakeUsbPtpCamera(quint16 vendorID, QObject* parent)
    : UsbPtpDevice(parent)
    , m_vendorID(vendorID)
    , m_identifier(QStringLiteral("usb:fake-%1").arg(++nextIdentifier))
    , m_deviceInfo(ptpsim::deviceInfoDataset())
{
}

FakeUsbPtpCamera::~FakeUsbPtpCamera() = default;

void FakeUsbPtpCamera::requestOpenSession(OpenCompletion completion)
{
    // The error is copied now, so a later setOpenError does not change this answer. A session
    // opens at once, while its completion waits for the event loop.
    const std::optional<QString> error = m_openError;
    if (!error)
        m_open = true;
    QTimer::singleShot(0, this, [completion, error] {
        completion(error ? std::make_exception_ptr(UsbPtpError(*error)) : nullptr);
    });
}

void FakeUsbPtpCamera::requestSendPTPCommand(QByteArray command, std::optional<QByteArray> outData,
                                             qint64 maximumDataBytes, CommandCompletion completion)
{
    // A second command while one is pending, or a block too short for its header, fails the same
    // way as a closed session.
    if (!m_open || m_pending || command.size() < 12) {
        QTimer::singleShot(0, this, [completion] {
            completion(std::make_exception_ptr(UsbPtpError(QStringLiteral("no open session"))));
        });
        return;
    }
    Request request;
    request.operation = qFromLittleEndian<quint16>(command.constData() + 6);
    request.transaction = qFromLittleEndian<quint32>(command.constData() + 8);
    // Parameters are read in whole 4-byte steps from offset 12. A 20-byte block gives two, and
    // trailing bytes short of four are dropped.
    for (qsizetype offset = 12; offset + 4 <= command.size(); offset += 4)
        request.parameters.append(qFromLittleEndian<quint32>(command.constData() + offset));
    request.data = std::move(outData);
    m_requests.append(request);
    m_pending = std::move(completion);
    Reply reply = scriptedReply(request);
    // A stalled command stays pending until requestCloseSession fails it.
    if (reply.stall)
        return;
    QTimer::singleShot(0, this, [this, maximumDataBytes, request, reply] { answer(maximumDataBytes, request, reply); });
}

FakeUsbPtpCamera::Reply FakeUsbPtpCamera::scriptedReply(const Request& request)
{
    if (const auto handler = m_handlers.constFind(request.operation); handler != m_handlers.cend())
        return (*handler)(request);
    if (m_camera) {
        PtpIpCameraSimulator::Request asked;
        asked.operation = request.operation;
        asked.transaction = request.transaction;
        asked.dataPhase = request.data ? 2 : 1;
        asked.parameters = request.parameters;
        asked.data = request.data;
        const PtpIpCameraSimulator::Reply answered = m_camera->replyTo(asked);
        Reply reply;
        reply.code = answered.code;
        reply.parameters = answered.parameters;
        reply.data = answered.data;
        reply.stall = answered.stall;
        // Events the simulator sends before its reply are emitted now, ahead of the queued answer.
        for (const SonyPTPEvent& event : answered.eventsBefore)
            sendEvent(event);
        return reply;
    }
    Reply reply;
    // With no handler and no simulator, only operation 0x1001 gets data: the device-info dataset.
    if (request.operation == 0x1001)
        reply.data = m_deviceInfo;
    return reply;
}

void FakeUsbPtpCamera::answer(qint64 maximumDataBytes, const Request& request, Reply reply)
{
    // Taking the completion clears the pending slot first, so the completion may send a new
    // command.
    CommandCompletion completion = std::exchange(m_pending, nullptr);
    if (!completion)
        return; // the session was closed meanwhile
    if (reply.error) {
        completion(std::make_exception_ptr(UsbPtpError(*reply.error)));
        return;
    }
    // The answer as the bulk-in pipe would carry it, in transfers of a fixed
    // size, taken apart by the same code that reads a real camera.
    QByteArray stream;
    if (reply.data)
        stream += usbPtpDataContainer(request.operation, request.transaction, *reply.data);
    stream += reply.rawResponse ? *reply.rawResponse
                                : container(3, reply.code, reply.responseTransaction.value_or(request.transaction),
                                            reply.parameters);
    UsbPtpInbound inbound(request.transaction, maximumDataBytes);
    // With the default 512-byte transfers, a 1300-byte stream arrives as 512, 512 and 276 bytes.
    // Feeding stops once the inbound framing reports it is done.
    for (qsizetype offset = 0; offset < stream.size() && !inbound.isDone(); offset += m_transferBytes)
        inbound.take(stream.mid(offset, m_transferBytes));
    completion(CommandResult {inbound.dataIn, inbound.response});
}

void FakeUsbPtpCamera::requestCloseSession()
{
    ++m_closeCalls;
    m_open = false;
    if (CommandCompletion completion = std::exchange(m_pending, nullptr))
        completion(std::make_exception_ptr(UsbPtpError(QStringLiteral("session closed"))));
}

void FakeUsbPtpCamera::sendEvent(const SonyPTPEvent& event)
{
    emit ptpEventReceived(container(4, event.code, event.transaction, event.parameters));
}

void FakeUsbPtpDeviceBrowser::start()
{
    // Devices attached before start are reported once, on the first start; later calls do nothing.
    if (m_started)
        return;
    m_started = true;
    for (const auto& device : std::as_const(m_attached))
        emit deviceAdded(device);
}

void FakeUsbPtpDeviceBrowser::attach(std::shared_ptr<UsbPtpDevice> device)
{
    m_attached.append(device);
    if (m_started)
        emit deviceAdded(device);
}

void FakeUsbPtpDeviceBrowser::detach(const std::shared_ptr<UsbPtpDevice>& device)
{
    m_attached.removeAll(device);
    if (m_started)
        emit deviceRemoved(device);
}

} // namespace kavro
