#pragma once

// A Sony camera on USB for tests, behind the same device interface as the
// libusb one: it answers PTP command blocks with the simulator's datasets,
// frames its answers as bulk-in transfers taken apart by the real inbound
// framing code, sends event blocks, and can be lost at any moment. Tests
// script what it answers, including what no camera should answer.

#include "platform/UsbPtpDevice.h"
#include "sony/SonyPTPResponse.h"
#include "testing/PtpIpCameraSimulatorDatasets.h"

#include <QtCore/QHash>
#include <QtCore/QList>

#include <functional>
#include <memory>
#include <optional>

namespace kavro {

class PtpIpCameraSimulator;

class FakeUsbPtpCamera : public UsbPtpDevice {
    Q_OBJECT

public:
    struct Request {
        quint16 operation = 0;
        quint32 transaction = 0;
        QList<quint32> parameters;
        std::optional<QByteArray> data;
    };
    struct Reply {
        quint16 code = 0x2001;
        QList<quint32> parameters;
        std::optional<QByteArray> data;
        std::optional<quint32> responseTransaction; // answer as another transaction
        std::optional<QByteArray> rawResponse;      // sent instead of the response block
        std::optional<QString> error;               // the USB stack fails the command
        bool stall = false;                         // never answer
    };
    using Handler = std::function<Reply(const Request&)>;

    explicit FakeUsbPtpCamera(quint16 vendorID = 0x054C, QObject* parent = nullptr);
    ~FakeUsbPtpCamera() override;

    quint16 vendorID() const override { return m_vendorID; }
    quint16 productID() const override { return 0x0DA7; }
    QString name() const override { return QStringLiteral("ILCE-7M4"); }
    QString identifier() const override { return m_identifier; }
    std::optional<QString> serialNumber() const override { return m_serialNumber; }
    void setSerialNumber(std::optional<QString> serial) { m_serialNumber = std::move(serial); }

    void requestOpenSession(OpenCompletion completion) override;
    void requestSendPTPCommand(QByteArray command, std::optional<QByteArray> outData, qint64 maximumDataBytes,
                               CommandCompletion completion) override;
    void requestCloseSession() override;

    // Scripting.
    void setOpenError(std::optional<QString> error) { m_openError = std::move(error); }
    void setHandler(quint16 operation, Handler handler) { m_handlers.insert(operation, std::move(handler)); }
    void setDeviceInfo(QByteArray dataset) { m_deviceInfo = std::move(dataset); }
    // Answers what no handler of its own takes as `camera` would (its
    // properties, content lists and handlers): one scripted camera, two faces.
    void answerAs(PtpIpCameraSimulator* camera) { m_camera = camera; }
    // The size of the bulk-in transfers the answers are cut into.
    void setTransferBytes(qsizetype bytes) { m_transferBytes = bytes; }

    // The device's own doings.
    void sendEvent(const SonyPTPEvent& event);
    void sendRawEvent(const QByteArray& container) { emit ptpEventReceived(container); }
    void detach() { emit removed(); }
    void loseSession(const QString& error = QStringLiteral("pipe stalled")) { emit sessionClosed(error); }
    void encounterError(const QString& error) { emit errorEncountered(error); }

    // What happened.
    const QList<Request>& requests() const { return m_requests; }
    bool isOpen() const { return m_open; }
    int closeSessionCalls() const { return m_closeCalls; }
    bool hasPendingCommand() const { return bool(m_pending); }

private:
    Reply scriptedReply(const Request& request);
    void answer(qint64 maximumDataBytes, const Request& request, Reply reply);

    quint16 m_vendorID;
    QString m_identifier;
    std::optional<QString> m_serialNumber = QStringLiteral("00000000012345");
    std::optional<QString> m_openError;
    QHash<quint16, Handler> m_handlers;
    QByteArray m_deviceInfo;
    PtpIpCameraSimulator* m_camera = nullptr;
    qsizetype m_transferBytes = 512;
    QList<Request> m_requests;
    bool m_open = false;
    int m_closeCalls = 0;
    CommandCompletion m_pending;
};

// Reports attached fake cameras like the libusb browser reports real ones.
class FakeUsbPtpDeviceBrowser : public UsbPtpDeviceBrowser {
    Q_OBJECT

public:
    using UsbPtpDeviceBrowser::UsbPtpDeviceBrowser;

    void start() override;
    bool isStarted() const { return m_started; }

    // Reported at once once started, else when started.
    void attach(std::shared_ptr<UsbPtpDevice> device);
    void detach(const std::shared_ptr<UsbPtpDevice>& device);

private:
    bool m_started = false;
    QList<std::shared_ptr<UsbPtpDevice>> m_attached;
};

} // namespace kavro
