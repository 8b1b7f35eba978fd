#pragma once

// The Sony cameras attached by USB, for the user to choose from, with a
// one-line status. Lives on the main thread for the whole run; once scanning
// has started it keeps following the attached cameras.

#include "platform/UsbPtpDevice.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <memory>

namespace kavro {

class SonyUSBDiscovery : public QObject {
    Q_OBJECT

public:
    static constexpr quint16 sonyVendorID = 0x054C;
    static QString noneFoundStatus()
    {
        return QStringLiteral("No Sony camera found over USB. Connect it and use PC Remote USB mode on the camera.");
    }

    // `browser` reports the still-image devices (the libusb browser in the
    // application, a fake in tests); it is not started yet.
    explicit SonyUSBDiscovery(std::unique_ptr<UsbPtpDeviceBrowser> browser, QObject* parent = nullptr);
    ~SonyUSBDiscovery() override;

    const QList<std::shared_ptr<UsbPtpDevice>>& devices() const { return m_devices; }
    const QString& status() const { return m_status; }

    // Starts the browser; nothing stops it afterwards.
    void scan();

signals:
    void changed();

private:
    void added(const std::shared_ptr<UsbPtpDevice>& device);
    void removed(const std::shared_ptr<UsbPtpDevice>& device);

    std::unique_ptr<UsbPtpDeviceBrowser> m_browser;
    QList<std::shared_ptr<UsbPtpDevice>> m_devices;
    QString m_status = QStringLiteral("Connect the Sony by USB and scan.");
};

} // namespace kavro
