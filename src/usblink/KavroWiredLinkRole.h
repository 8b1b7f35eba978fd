#pragma once

// The device role as the USB camera link needs it: the role and a signal
// when it may have changed. The application hands it the link coordinator's
// role through KavroCoordinatorWiredLinkRole; tests use a fake.

#include "model/KavroDeviceRole.h"

#include <QtCore/QObject>

namespace kavro {

class KavroLinkCoordinator;

class KavroWiredLinkRole : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~KavroWiredLinkRole() override = default;

    virtual KavroDeviceRole role() const = 0;

signals:
    void changed();
};

// The link coordinator's role; `changed()` follows the coordinator's.
class KavroCoordinatorWiredLinkRole final : public KavroWiredLinkRole {
    Q_OBJECT
public:
    explicit KavroCoordinatorWiredLinkRole(KavroLinkCoordinator& coordinator, QObject* parent = nullptr);
    KavroDeviceRole role() const override;

private:
    KavroLinkCoordinator& m_coordinator;
};

} // namespace kavro
