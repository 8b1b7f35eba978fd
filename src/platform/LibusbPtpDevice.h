#pragma once

// The libusb implementation of the PTP camera access: libusb's file
// descriptors are watched from the Qt event loop, so every transfer
// completion and hot-plug report runs on the thread of the browser.

#include "platform/UsbPtpDevice.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>

#include <memory>

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct libusb_transfer;

namespace kavro {

class LibusbEventPump;

class LibusbPtpDevice : public UsbPtpDevice {
    Q_OBJECT

public:
    LibusbPtpDevice(std::shared_ptr<LibusbEventPump> pump, libusb_device* device, int interfaceNumber,
                    QObject* parent = nullptr);
    ~LibusbPtpDevice() override;

    quint16 vendorID() const override { return m_vendorID; }
    quint16 productID() const override { return m_productID; }
    QString name() const override { return m_name; }
    QString identifier() const override { return m_identifier; }
    std::optional<QString> serialNumber() const override { return m_serialNumber; }

    void requestOpenSession(OpenCompletion completion) override;
    void requestSendPTPCommand(QByteArray command, std::optional<QByteArray> outData, qint64 maximumDataBytes,
                               CommandCompletion completion) override;
    void requestCloseSession() override;

    libusb_device* device() const { return m_device; }
    // Called by the browser when the device has been detached.
    void markRemoved();

private:
    struct Command;
    enum class Pipe { commandOut, dataOut, zeroLengthOut, bulkIn, interruptIn };

    bool submit(Pipe pipe, QByteArray bytes);
    static void onTransfer(libusb_transfer* transfer);
    void transferDone(Pipe pipe, int status, QByteArray bytes);
    void failCommand(const QString& detail);
    void readNext();
    void releaseWhenIdle();

    std::shared_ptr<LibusbEventPump> m_pump;
    libusb_device* m_device;
    libusb_device_handle* m_handle = nullptr;
    int m_interface;
    quint8 m_bulkIn = 0;
    quint8 m_bulkOut = 0;
    quint8 m_interruptIn = 0;
    int m_packetSize = 512;
    quint16 m_vendorID = 0;
    quint16 m_productID = 0;
    QString m_name;
    QString m_identifier;
    std::optional<QString> m_serialNumber;
    bool m_closing = false;
    std::unique_ptr<Command> m_command;
    QHash<libusb_transfer*, Pipe> m_inFlight;
    QHash<libusb_transfer*, QByteArray*> m_buffers;
};

class LibusbPtpDeviceBrowser : public UsbPtpDeviceBrowser {
    Q_OBJECT

public:
    explicit LibusbPtpDeviceBrowser(QObject* parent = nullptr);
    ~LibusbPtpDeviceBrowser() override;

    void start() override;
    // libusb's hot-plug report (called from inside libusb's event handling).
    static int onHotplug(libusb_context* context, libusb_device* device, int event, void* user);
    // Why browsing could not start (no USB on this machine), or empty.
    QString unavailableReason() const { return m_unavailable; }

private:
    void arrived(libusb_device* device);
    void left(libusb_device* device);

    std::shared_ptr<LibusbEventPump> m_pump;
    QHash<libusb_device*, std::shared_ptr<LibusbPtpDevice>> m_devices;
    int m_hotplug = 0;
    bool m_started = false;
    QString m_unavailable;
};

} // namespace kavro
