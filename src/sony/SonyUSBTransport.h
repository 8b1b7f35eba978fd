#pragma once

// One chosen camera on USB: opens its session, passes PTP command blocks
// through and decodes the response, delivers camera events, and reports the
// loss of the device. Lives on the main thread; created and driven by the
// PTP transport, used for one connection and closed once.

#include "sony/SonyIOGate.h"
#include "sony/SonyPTPResponse.h"

#include "platform/UsbPtpDevice.h"

#include <QtCore/QObject>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace kavro {

class SonyUSBTransport : public QObject {
    Q_OBJECT

public:
    using EventHandler = std::function<QCoro::Task<void>(SonyPTPEvent)>;
    using FailureHandler = std::function<QCoro::Task<void>()>;
    using PendingFailure = std::function<void(std::exception_ptr)>;

    explicit SonyUSBTransport(std::shared_ptr<UsbPtpDevice> camera, QObject* parent = nullptr);
    ~SonyUSBTransport() override;

    const std::shared_ptr<UsbPtpDevice>& camera() const { return m_camera; }

    // Completes with nothing (opened) or the USB stack's error.
    void openSession(std::function<void(std::exception_ptr)> completion);
    // Sends `container` (and `data` as the data-out phase) and completes
    // with the decoded response carrying `transaction`, malformedPacket for a
    // bad response block or an over-long data-in phase, or the USB stack's
    // error.
    void sendCommand(QByteArray container, std::optional<QByteArray> data, quint32 transaction,
                     qint64 maximumDataBytes, std::function<void(SonyIOGate<SonyPTPResponse>::Outcome)> completion);

    // Once: fails the pending operation with closed and ends the device's
    // session. The event and failure handlers are kept.
    void close();
    // close() from the event loop, for callers that must not run it inline.
    void closeOnMainThread();

    bool closed = false;
    PendingFailure pendingFailure;
    EventHandler eventHandler;
    FailureHandler failureHandler;

private:
    void onEvent(const QByteArray& container);
    void deviceLost();

    std::shared_ptr<UsbPtpDevice> m_camera;
};

} // namespace kavro
