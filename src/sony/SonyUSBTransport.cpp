/*
 * Wraps one UsbPtpDevice for a single connection. openSession and sendCommand forward to the
 * device's asynchronous requests. sendCommand decodes the raw answer with parseSonyUSBResponse
 * before completing. Event blocks from the device go through onEvent to eventHandler. Session
 * close, removal or a non-empty error go through deviceLost, which closes and then calls
 * failureHandler. Both handlers run from a queued call rather than inside the device's signal.
 * close is guarded by the closed flag, fails whatever pendingFailure holds, and ends the session;
 * the destructor calls it as well.
 */
#include "sony/SonyUSBTransport.h"

#include "sony/SonyUSBContainer.h"

#include <QtCore/QPointer>

namespace kavro {

SonyUSBTransport::SonyUSBTransport(std::shared_ptr<UsbPtpDevice> camera, QObject* parent)
    : QObject(parent)
    , m_camera(std::move(camera))
{
    UsbPtpDevice* device = m_camera.get();
    connect(device, &UsbPtpDevice::ptpEventReceived, this, &SonyUSBTransport::onEvent);
    connect(device, &UsbPtpDevice::sessionClosed, this, &SonyUSBTransport::deviceLost);
    connect(device, &UsbPtpDevice::removed, this, &SonyUSBTransport::deviceLost);
    // An empty error string is not treated as a loss of the device.
    connect(device, &UsbPtpDevice::errorEncountered, this, [this](const QString& error) {
        if (!error.isEmpty())
            deviceLost();
    });
}

SonyUSBTransport::~SonyUSBTransport()
{
    close();
}

void SonyUSBTransport::openSession(std::function<void(std::exception_ptr)> completion)
{
    m_camera->requestOpenSession(std::move(completion));
}

void SonyUSBTransport::sendCommand(QByteArray container, std::optional<QByteArray> data, quint32 transaction,
                                   qint64 maximumDataBytes,
                                   std::function<void(SonyIOGate<SonyPTPResponse>::Outcome)> completion)
{
    m_camera->requestSendPTPCommand(
        std::move(container), std::move(data), maximumDataBytes,
        [completion = std::move(completion), transaction,
         maximumDataBytes](std::variant<UsbPtpDevice::CommandResult, std::exception_ptr> result) {
            // Index 1 holds the USB stack's exception, which is passed on unchanged.
            if (result.index() == 1) {
                completion(std::get<1>(result));
                return;
            }
            const UsbPtpDevice::CommandResult& answer = std::get<0>(result);
            // Only SonyCameraError is caught and turned into an outcome; that is how a
            // malformedPacket from the parse reaches the caller.
            try {
                completion(parseSonyUSBResponse(answer.response, answer.dataIn, transaction, maximumDataBytes));
            } catch (const SonyCameraError&) {
                completion(std::current_exception());
            }
        });
}

void SonyUSBTransport::close()
{
    if (closed)
        return;
    // The flag is set before the pending operation fails, so a close or deviceLost reached from
    // that callback returns at once.
    closed = true;
    // std::exchange empties the field before the call, so each stored callback runs once.
    if (PendingFailure failure = std::exchange(pendingFailure, nullptr))
        failure(std::make_exception_ptr(SonyCameraError(SonyCameraError::Kind::closed)));
    m_camera->requestCloseSession();
}

void SonyUSBTransport::closeOnMainThread()
{
    // Queued, so close runs on a later turn of the event loop, after the caller's current work has
    // returned.
    QMetaObject::invokeMethod(this, &SonyUSBTransport::close, Qt::QueuedConnection);
}

void SonyUSBTransport::onEvent(const QByteArray& container)
{
    // Events are delivered whether or not the transport is closed.
    const std::optional<SonyPTPEvent> event = parseSonyUSBEvent(container);
    // Malformed events are dropped silently, and so is every event while no handler is set.
    if (!event || !eventHandler)
        return;
    // The handler is copied, so the queued call uses the one set now even if eventHandler changes
    // before it runs.
    EventHandler handler = eventHandler;
    QMetaObject::invokeMethod(
        this, [handler, event = *event] { handler(event); }, Qt::QueuedConnection);
}

void SonyUSBTransport::deviceLost()
{
    // Only the first loss is reported; once closed, further loss signals do nothing.
    if (closed)
        return;
    // Closing first fails the pending operation with closed before the failure handler hears of
    // the loss.
    close();
    if (!failureHandler)
        return;
    FailureHandler handler = failureHandler;
    QMetaObject::invokeMethod(
        this, [handler] { handler(); }, Qt::QueuedConnection);
}

} // namespace kavro
