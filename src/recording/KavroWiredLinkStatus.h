#pragma once

// What the USB setup guide and the camera device screen read of the USB camera
// link: its one-line status, whether it runs at all (only in the Control
// role) and whether it runs over the iPhone's USB network (Personal Hotspot). The
// application hands the guide the adapter over the one link; tests hand it a
// fake of these published fields.

#include <QtCore/QObject>
#include <QtCore/QString>

namespace kavro {

class KavroWiredCameraLink;

class KavroWiredLinkStatus : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual QString status() const = 0;
    virtual bool running() const = 0;
    virtual bool usesUSBNetwork() const = 0;

signals:
    void changed();
};

// The link must outlive the adapter.
class KavroWiredCameraLinkStatusAdapter final : public KavroWiredLinkStatus {
    Q_OBJECT
public:
    explicit KavroWiredCameraLinkStatusAdapter(KavroWiredCameraLink& link, QObject* parent = nullptr);

    QString status() const override;
    bool running() const override;
    bool usesUSBNetwork() const override;

private:
    KavroWiredCameraLink& m_link;
};

} // namespace kavro
