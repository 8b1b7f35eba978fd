#pragma once

// PTP cameras on USB (still-image class devices), reached through bulk and
// interrupt transfers: a device browser that reports cameras as they come
// and go, and per camera a session through which PTP command blocks, data
// phases and response blocks pass, and from which event blocks arrive.
//
// Objects live on the thread that created them (the main thread); every
// completion and signal is delivered there.

#include "base/Error.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace kavro {

// A failure reported by the USB stack (not by the camera's PTP answer).
class UsbPtpError : public Error {
public:
    explicit UsbPtpError(const QString& detail);
};

// The PTP USB container header: length (whole container), type, code,
// transaction; all little-endian.
inline constexpr qsizetype usbPtpHeaderBytes = 12;
enum class UsbPtpContainerType : quint16 { command = 1, data = 2, response = 3, event = 4 };

// A data block: the header (type 2, `code`, `transaction`) and the bytes.
QByteArray usbPtpDataContainer(quint16 code, quint32 transaction, const QByteArray& data);

// Takes apart what the camera sends on its bulk-in pipe during one
// transaction: an optional data block (possibly over many transfers), then
// the response block. A framing fault, a data block of another transaction,
// or a data phase longer than `maximumDataBytes` ends the transaction with no
// response (the data kept then holds at most maximumDataBytes + 1 bytes), so
// the caller refuses it without the whole phase ever being buffered.
class UsbPtpInbound {
public:
    UsbPtpInbound(quint32 transaction, qint64 maximumDataBytes);

    // Feeds one bulk-in transfer; returns true when the transaction is over.
    bool take(const QByteArray& transfer);
    bool isDone() const { return m_done; }

    QByteArray dataIn;
    QByteArray response;

private:
    void end() { m_done = true; }

    quint32 m_transaction;
    qint64 m_maximumDataBytes;
    bool m_done = false;
    bool m_inData = false;
    bool m_sawData = false;
    qint64 m_dataRemaining = 0; // bytes of the data block still to come
};

// One camera. The same object stands for the device as long as it stays
// attached; a new attachment is a new object.
class UsbPtpDevice : public QObject {
    Q_OBJECT

public:
    struct CommandResult {
        QByteArray dataIn;
        QByteArray response; // the response block as received
    };
    using OpenCompletion = std::function<void(std::exception_ptr error)>; // null: opened
    using CommandCompletion = std::function<void(std::variant<CommandResult, std::exception_ptr>)>;

    using QObject::QObject;
    ~UsbPtpDevice() override;

    virtual quint16 vendorID() const = 0;
    virtual quint16 productID() const = 0;
    virtual QString name() const = 0;
    // Stable for one attachment: bus and port path.
    virtual QString identifier() const = 0;
    // The serial number the device reports in its USB descriptor, if any;
    // it names the same camera across attachments.
    virtual std::optional<QString> serialNumber() const = 0;

    // Claims the camera's still-image interface and starts listening for
    // events. Completes once, on this object's thread.
    virtual void requestOpenSession(OpenCompletion completion) = 0;
    // Sends a command block (and a data-out phase when given, framed as a
    // data block of the command's code and transaction), then reads the
    // data-in phase and the response block. Completes once.
    virtual void requestSendPTPCommand(QByteArray command, std::optional<QByteArray> outData, qint64 maximumDataBytes,
                                       CommandCompletion completion) = 0;
    // Ends the session and releases the interface; a pending command fails.
    virtual void requestCloseSession() = 0;

signals:
    // One event block from the interrupt pipe, unchecked.
    void ptpEventReceived(QByteArray container);
    // The session ended on the device's side (a failed pipe); `error` says why.
    void sessionClosed(QString error);
    void errorEncountered(QString error);
    void removed();
};

// Reports the still-image devices attached to this machine.
class UsbPtpDeviceBrowser : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~UsbPtpDeviceBrowser() override;

    // Begins browsing: the devices already attached are reported first.
    virtual void start() = 0;

signals:
    void deviceAdded(std::shared_ptr<kavro::UsbPtpDevice> device);
    void deviceRemoved(std::shared_ptr<kavro::UsbPtpDevice> device);
};

} // namespace kavro
