#pragma once

// The one object through which this computer uses a camera on another device
// (the controller side, KavroCameraRouterController) and serves as a camera
// for another device (the camera side, KavroCameraRouterCameraSide). Both
// sides are built over the shared core (KavroCameraRouterCore: collaborators,
// the account's router folder, the control lease and the capture-ownership
// archive, status and error); this object owns the three, is what the rest of
// the application holds, and publishes their changes. It lives for the whole
// run and is connected by activate(); the per-account reload follows the
// signed-in account into its own folder and restores the control lease, the
// capture-ownership archive and any outstanding remote capture.
//
// Main thread only, except where a member says otherwise.

#include "router/KavroCameraRouterCameraSide.h"
#include "router/KavroCameraRouterController.h"

#include <QtCore/QObject>

namespace kavro {

class KavroCameraRouter final : public QObject,
                                public KavroCameraRouterController,
                                public KavroCameraRouterCameraSide {
    Q_OBJECT
public:
    // Takes its initial values, observes both transports' file progress and
    // aligns the preview pipeline with a fresh generation. Nothing is
    // installed on other objects before activate().
    KavroCameraRouter(KavroCameraRouterCollaborators collaborators, KavroCameraRouterOptions options = {},
                      QObject* parent = nullptr);
    ~KavroCameraRouter() override;

    // ---- Lifecycle (KavroCameraRouter.cpp) ----
    // The reload, the hooks on the coordinator, the USB link and the camera
    // service (replacing earlier ones), the lease restored, the camera
    // service refreshed, then the USB link started. May run many times.
    // Throws what the USB link's start throws.
    QCoro::Task<void> activate();
    void cameraPeerDisconnected(const QString& peerID);
    // Follows the signed-in account: on a change, drops the camera-side
    // records and the controller's capture and reads the new account's
    // files; always reloads the camera service's state and installs the
    // coordinator's questions. Never throws; reports only through
    // archiveLoadFailure() (KavroCameraRouterAccount.cpp).
    void reloadForAccount();

    // ---- The coordinator's questions about the whole router ----
    bool cameraIsBusy() const;
    std::optional<QUuid> cameraActiveProjectID() const;
    // The camera session a Watch may drive now, or none.
    std::optional<KavroWatchCameraRoute> currentWatchCameraRoute() const;

signals:
    // The state of either side changed; never for a preview frame alone.
    void changed();
    // The received preview changed: a picture or decoded frame arrived, its
    // size, rate or description changed, or it was cleared. Fires at the
    // preview's frame rate; only what shows the preview listens.
    void previewChanged();

private:
    friend class KavroCameraRouterTestAccess;

    void publish() override { emit changed(); }
    void publishPreview() override { emit previewChanged(); }
    QObject* routerObject() override { return this; }
    void installCoordinatorQuestions() override;
    void installHooks();
};

} // namespace kavro
