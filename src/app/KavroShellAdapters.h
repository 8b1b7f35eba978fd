#pragma once

#include "account/KavroAccountLink.h"
#include "account/VrelV2Account.h"
#include "app/KavroShellServices.h"

namespace kavro {

// The account client as the shell sees it.
class KavroShellAccountAdapter : public KavroShellAccount {
    Q_OBJECT
public:
    explicit KavroShellAccountAdapter(VrelV2Account& account, QObject* parent = nullptr);
    std::optional<QString> sessionAccountID() const override;
    VrelV2Account& account() const { return m_account; }

private:
    VrelV2Account& m_account;
};

// The coordinator as the account screen sees it. The platform shown and sent
// is "Mac", the name peers and the service know this desktop application by.
class KavroAccountLinkAdapter : public KavroAccountLink {
    Q_OBJECT
public:
    explicit KavroAccountLinkAdapter(KavroShellCoordinator& coordinator, QObject* parent = nullptr);
    KavroDeviceRole role() const override { return m_coordinator.role(); }
    void setRole(KavroDeviceRole role) override { m_coordinator.setRole(role); }
    bool recording() const override { return m_coordinator.recording(); }
    std::optional<bool> cameraIsBusy() const override { return m_coordinator.cameraIsBusy(); }
    std::optional<QString> error() const override { return m_coordinator.error(); }
    QString deviceName() const override { return m_coordinator.deviceName(); }
    QString platformName() const override { return QStringLiteral("Mac"); }
    void syncAccount() override { m_coordinator.syncAccount(); }
    void stop() override { m_coordinator.stop(); }

private:
    KavroShellCoordinator& m_coordinator;
};

} // namespace kavro
