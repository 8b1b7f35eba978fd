#pragma once

#include "model/KavroDeviceRole.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <optional>

namespace kavro {

// What the account screen needs of the link coordinator: this device's role
// and names, whether a recording or the camera holds the account, the
// coordinator's latest error, and following or leaving the account. The
// coordinator implements it; the composition root hands it to the screen.
class KavroAccountLink : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual KavroDeviceRole role() const = 0;
    // Applies the coordinator's rule: a refused change keeps the old role and
    // publishes the reason as `error()`.
    virtual void setRole(KavroDeviceRole role) = 0;
    virtual bool recording() const = 0;
    // The camera router's answer; absent (no router installed) is not busy.
    virtual std::optional<bool> cameraIsBusy() const = 0;
    virtual std::optional<QString> error() const = 0;
    // The name nearby devices see, and this platform's name.
    virtual QString deviceName() const = 0;
    virtual QString platformName() const = 0;
    // Binds the link to the signed-in account (dropping an expired session first).
    virtual void syncAccount() = 0;
    // Stops everything that runs for the account, before it goes away.
    virtual void stop() = 0;

signals:
    void changed();
};

} // namespace kavro
