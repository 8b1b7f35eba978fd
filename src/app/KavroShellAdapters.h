#pragma once

#include "account/KavroAccountLink.h"
#include "account/VrelV2Account.h"
#include "app/KavroShellServices.h"
#include "camera/KavroCameraService.h"
#include "coordination/KavroLinkCoordinator.h"
#include "coordination/KavroWatchBridge.h"
#include "router/KavroCameraRouter.h"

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

// The link coordinator as the shell sees it.
class KavroShellCoordinatorAdapter : public KavroShellCoordinator {
    Q_OBJECT
public:
    explicit KavroShellCoordinatorAdapter(KavroLinkCoordinator& coordinator, QObject* parent = nullptr);
    KavroDeviceRole role() const override { return m_coordinator.role(); }
    void setRole(KavroDeviceRole role) override { m_coordinator.setRole(role); }
    bool recording() const override { return m_coordinator.recording(); }
    std::optional<bool> cameraIsBusy() const override;
    std::optional<QString> selectedPrompterID() const override { return m_coordinator.selectedPrompterID(); }
    bool remotePromptReady() const override { return m_coordinator.remotePromptReady(); }
    void syncAccount() override { m_coordinator.syncAccount(); }
    void stop() override { m_coordinator.stop(); }
    std::optional<QString> error() const override { return m_coordinator.error(); }
    QString deviceName() const override { return m_coordinator.engine().deviceName(); }
    KavroLinkCoordinator& coordinator() const { return m_coordinator; }

private:
    KavroLinkCoordinator& m_coordinator;
};

// The link coordinator as the account screen sees it: the name and platform
// are the ones the link engine shows nearby devices.
class KavroAccountLinkAdapter : public KavroAccountLink {
    Q_OBJECT
public:
    explicit KavroAccountLinkAdapter(KavroLinkCoordinator& coordinator, QObject* parent = nullptr);
    KavroDeviceRole role() const override { return m_coordinator.role(); }
    void setRole(KavroDeviceRole role) override { m_coordinator.setRole(role); }
    bool recording() const override { return m_coordinator.recording(); }
    std::optional<bool> cameraIsBusy() const override;
    std::optional<QString> error() const override { return m_coordinator.error(); }
    QString deviceName() const override { return m_coordinator.engine().deviceName(); }
    QString platformName() const override { return m_coordinator.engine().platformName(); }
    void syncAccount() override { m_coordinator.syncAccount(); }
    void stop() override { m_coordinator.stop(); }

private:
    KavroLinkCoordinator& m_coordinator;
};

// The recording camera service as the shell sees it: the project of the take
// it holds (the pending record's, else the one being prepared).
class KavroShellCameraServiceAdapter : public KavroShellCameraService {
    Q_OBJECT
public:
    explicit KavroShellCameraServiceAdapter(KavroCameraService& service, QObject* parent = nullptr);
    std::optional<QUuid> pendingProjectID() const override;
    std::optional<QUuid> preparingProjectID() const override { return m_service.preparingProjectID(); }
    void reloadForAccount() override { m_service.reloadState(); }
    KavroCameraService& service() const { return m_service; }

private:
    KavroCameraService& m_service;
};

// The camera router as the shell sees it: the project of the remote capture
// in flight, the per-account reload and the release once a project saved
// its original.
class KavroShellCameraRouterAdapter : public KavroShellCameraRouter {
    Q_OBJECT
public:
    explicit KavroShellCameraRouterAdapter(KavroCameraRouter& router, QObject* parent = nullptr);
    void reloadForAccount() override { m_router.reloadForAccount(); }
    std::optional<QUuid> remoteCaptureProjectID() const override { return m_router.remoteCaptureProjectID(); }
    void clearCameraRecovery(const QUuid& projectID) override { m_router.clearCameraRecovery(projectID); }
    KavroCameraRouter& router() const { return m_router; }

private:
    KavroCameraRouter& m_router;
};

// The Watch bridge as the shell sees it.
class KavroShellWatchBridgeAdapter : public KavroShellWatchBridge {
    Q_OBJECT
public:
    explicit KavroShellWatchBridgeAdapter(KavroWatchBridge& bridge, QObject* parent = nullptr)
        : KavroShellWatchBridge(parent)
        , m_bridge(bridge)
    {
    }
    void activate() override { m_bridge.setActive(true); }
    void deactivate() override { m_bridge.deactivate(); }

private:
    KavroWatchBridge& m_bridge;
};

} // namespace kavro
