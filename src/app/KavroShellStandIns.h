#pragma once

#include "app/KavroShellServices.h"

namespace kavro {

// Stand-ins for the services of subsystems that are not built yet. Each
// behaves as its service does with nothing to report: no recording, no camera
// in use, nothing to release.

class KavroStandInCameraRouter : public KavroShellCameraRouter {
    Q_OBJECT
public:
    using KavroShellCameraRouter::KavroShellCameraRouter;
    void reloadForAccount() override {}
    std::optional<QUuid> remoteCaptureProjectID() const override { return std::nullopt; }
    void clearCameraRecovery(const QUuid&) override {}
};

} // namespace kavro
