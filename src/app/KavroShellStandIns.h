#pragma once

#include "app/KavroShellServices.h"

namespace kavro {

// Stand-ins for the services of subsystems that are not built yet. Each
// behaves as its service does with nothing to report: no recording, no camera
// in use, nothing to release.

class VrelV2Account;

// Follows the account client's session as the coordinator does (an expired
// session ends here) and keeps the role; it has no link to run.
class KavroStandInCoordinator : public KavroShellCoordinator {
    Q_OBJECT
public:
    explicit KavroStandInCoordinator(VrelV2Account& account, QObject* parent = nullptr);
    KavroDeviceRole role() const override { return m_role; }
    void setRole(KavroDeviceRole role) override;
    bool recording() const override { return false; }
    std::optional<bool> cameraIsBusy() const override { return std::nullopt; }
    std::optional<QString> selectedPrompterID() const override { return std::nullopt; }
    bool remotePromptReady() const override { return false; }
    void syncAccount() override;
    void stop() override {}
    QString deviceName() const override { return m_deviceName; }

private:
    VrelV2Account& m_account;
    KavroDeviceRole m_role = KavroDeviceRole::control;
    QString m_deviceName;
};

class KavroStandInCameraRouter : public KavroShellCameraRouter {
    Q_OBJECT
public:
    using KavroShellCameraRouter::KavroShellCameraRouter;
    void reloadForAccount() override {}
    std::optional<QUuid> remoteCaptureProjectID() const override { return std::nullopt; }
    void clearCameraRecovery(const QUuid&) override {}
};

class KavroStandInCameraService : public KavroShellCameraService {
    Q_OBJECT
public:
    using KavroShellCameraService::KavroShellCameraService;
    std::optional<QUuid> pendingProjectID() const override { return std::nullopt; }
    std::optional<QUuid> preparingProjectID() const override { return std::nullopt; }
};

class KavroStandInWatchBridge : public KavroShellWatchBridge {
    Q_OBJECT
public:
    using KavroShellWatchBridge::KavroShellWatchBridge;
    void deactivate() override {}
};

} // namespace kavro
