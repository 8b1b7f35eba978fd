#pragma once

// Builds the capture screen over the real camera service, router, link
// coordinator, control pad and USB link.

#include "recording/ui/KavroCaptureView.h"

namespace kavro {

class Clock;
class KavroCameraRouter;
class KavroCameraService;
class KavroCaptureProjectSource;
class KavroLinkCoordinator;
class KavroPrompterControlPadController;
class KavroWiredCameraLink;
class ProjectStore;
class SettingsStore;

struct KavroCaptureViewServices {
    KavroCameraService* camera = nullptr;
    KavroCameraRouter* router = nullptr;
    KavroLinkCoordinator* coordinator = nullptr;
    KavroPrompterControlPadController* pad = nullptr;
    KavroWiredCameraLink* wired = nullptr;
    ProjectStore* projects = nullptr;
    SettingsStore* settings = nullptr;
    const Clock* clock = nullptr;
    // The signed-in account, and an object whose `changed()` announces its changes.
    std::function<std::optional<QString>()> accountID;
    QObject* accountNotifier = nullptr;
    // The shell's capture sides, for the import option.
    KavroCaptureProjectSource* cameraSource = nullptr;
    KavroCaptureProjectSource* routerSource = nullptr;
};

KavroCaptureView* makeKavroCaptureView(QUuid projectID, QString script, double maximumPreviewHeight,
                                       bool showsImportOption, KavroCaptureScreenModel::RecordedAction onRecorded,
                                       const KavroCaptureViewServices& services, QWidget* parent = nullptr);

} // namespace kavro
