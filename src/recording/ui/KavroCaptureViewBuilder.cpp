/*
 * Builds a capture view from the given services in two layers. Adapters over the camera service,
 * router and link coordinator sit in one shared holder, and the screen model receives raw pointers
 * to them together with the holder itself, which keeps them alive as long as the model. The view
 * then receives factories that capture raw service pointers and create each widget only when
 * called. Widgets that follow the screen connect to the model's `changed` signal with the widget
 * as context and a QPointer guard, and any adapter a factory creates is parented to its widget so
 * that it goes with it.
 */
#include "recording/ui/KavroCaptureViewBuilder.h"

#include "coordination/KavroLinkCoordinator.h"
#include "coordination/KavroPrompterModel.h"
#include "coordination/ui/KavroPrompterCanvas.h"
#include "coordination/ui/KavroPrompterControls.h"
#include "projects/ui/KavroVideoImportButton.h"
#include "recording/KavroCameraSettingsRouter.h"
#include "recording/KavroRemotePreviewSource.h"
#include "recording/KavroWiredLinkStatus.h"
#include "recording/ui/KavroCameraSettings.h"
#include "recording/ui/KavroCaptureScreenAdapters.h"
#include "recording/ui/KavroLocalCameraPanel.h"
#include "recording/ui/KavroRecordingPreviewContent.h"
#include "recording/ui/KavroWiredSetupView.h"

#include <QtCore/QPointer>

namespace kavro {

namespace {

// The adapters live as long as the model, which may outlive the screen.
struct CapturePorts {
    std::unique_ptr<KavroCameraServiceCapturePort> camera;
    std::unique_ptr<KavroCameraRouterCapturePort> router;
    std::unique_ptr<KavroLinkCoordinatorCapturePort> prompter;
    // Each builder call creates its own sleeper; the model borrows it through the pointer handed
    // over below.
    std::unique_ptr<KavroRecordingTimerSleeper> sleeper = std::make_unique<KavroRecordingTimerSleeper>();
};

} // namespace

KavroCaptureView* makeKavroCaptureView(QUuid projectID, QString script, double maximumPreviewHeight,
                                       bool showsImportOption, KavroCaptureScreenModel::RecordedAction onRecorded,
                                       const KavroCaptureViewServices& services, QWidget* parent)
{
    // Shared so that the model can hold the adapters past the view; each adapter keeps a reference
    // to a service, so the services must outlive the model.
    auto ports = std::make_shared<CapturePorts>();
    ports->camera = std::make_unique<KavroCameraServiceCapturePort>(*services.camera);
    ports->router = std::make_unique<KavroCameraRouterCapturePort>(*services.router);
    ports->prompter = std::make_unique<KavroLinkCoordinatorCapturePort>(*services.coordinator, *services.pad,
                                                                        *services.wired, services.accountID);
    // The string-based connect is made only when a notifier is given, and it is checked at run
    // time rather than at compile time.
    if (services.accountNotifier)
        QObject::connect(services.accountNotifier, SIGNAL(changed()), ports->prompter.get(), SLOT(accountChanged()));
    // The last member of the list is the shared holder itself: the raw adapter pointers before it
    // are valid only while the model keeps that holder.
    auto model = KavroCaptureScreenModel::create(
        projectID, std::move(script), std::move(onRecorded),
        {ports->camera.get(), ports->router.get(), ports->prompter.get(), services.projects, services.settings,
         ports->sleeper.get(), ports});

    KavroCaptureViewParts parts;
    KavroCameraService* camera = services.camera;
    KavroCameraRouter* router = services.router;
    KavroLinkCoordinator* coordinator = services.coordinator;
    parts.ticking.clock = services.clock;
    // The progress ticking gets a separate sleeper of its own, not the one the model was built
    // with.
    parts.ticking.sleeper = std::make_shared<KavroRecordingTimerSleeper>();
    // Each call builds a fresh preview for the screen passed in; it starts with the model's
    // current selection and orientation and then follows every `changed` notice.
    parts.preview = [camera, router](KavroCaptureScreenModel& screen) -> QWidget* {
        auto* source = new KavroCameraRouterPreviewAdapter(*router);
        auto* preview = new KavroRecordingPreviewContent(isRemoteCameraSelection(screen.selected()),
                                                         screen.previewOrientation(), *camera, *source);
        // Parenting the router adapter to the preview deletes it with the preview.
        source->setParent(preview);
        QPointer<KavroRecordingPreviewContent> guarded(preview);
        // The preview is the connection's context, so Qt drops the connection when the preview is
        // destroyed; the QPointer check guards the body as well.
        QObject::connect(&screen, &KavroCaptureScreenModel::changed, preview, [guarded, &screen] {
            if (!guarded)
                return;
            guarded->setRemote(isRemoteCameraSelection(screen.selected()));
            guarded->setOrientation(screen.previewOrientation());
        });
        return preview;
    };
    parts.localCameraPanel = [camera](double height) -> QWidget* {
        // The panel built here always asks for the connection view.
        return new KavroLocalCameraPanel(true, height, *camera);
    };
    KavroWiredCameraLink* wired = services.wired;
    parts.wiredSetup = [wired]() -> QWidget* {
        auto* status = new KavroWiredCameraLinkStatusAdapter(*wired);
        // The status adapter is created first because the setup view reads it, and it is parented
        // afterwards so that it dies with the view.
        auto* view = new KavroWiredSetupView(*status);
        status->setParent(view);
        return view;
    };
    parts.prompterControls = [coordinator]() -> QWidget* { return new KavroPrompterControls(coordinator->prompter()); };
    const Clock* clock = services.clock;
    parts.prompterCanvas = [coordinator, clock]() -> QWidget* {
        auto* canvas = new KavroPrompterCanvas(
            0.55, [coordinator](double progress, double height) { coordinator->reportPlayhead(progress, height); },
            nullptr, clock);
        // The canvas is given the prompter's state at once and then again on every change, so it
        // never waits for a first notice to show the current state.
        canvas->setState(coordinator->prompter().state());
        QObject::connect(&coordinator->prompter(), &KavroPrompterModel::changed, canvas,
                         [canvas, coordinator] { canvas->setState(coordinator->prompter().state()); });
        return canvas;
    };
    parts.cameraSettings = [camera, router](KavroCaptureScreenModel& screen) -> QWidget* {
        auto* settingsRouter = new KavroCameraRouterSettingsAdapter(*router);
        KavroCameraSettingsInputs inputs;
        // The inputs are filled from one derived snapshot so that `remote` and
        // `orientationEnabled` agree with each other.
        const KavroCaptureDerived d = screen.derived();
        inputs.remote = d.remoteSelection;
        inputs.orientation = screen.desiredOrientation();
        inputs.orientationEnabled = d.orientationEnabled;
        // The orientation action captures the screen by reference and forwards every request to
        // `startOrientationChange`.
        inputs.orientationAction = [&screen](KavroRecordingOrientation o) { screen.startOrientationChange(o); };
        auto* panel = new KavroCameraSettings(inputs, *camera, *settingsRouter);
        settingsRouter->setParent(panel);
        QPointer<KavroCameraSettings> guarded(panel);
        // On each model change the whole inputs value is rebuilt and pushed, including a new
        // orientation action, rather than patching single fields.
        QObject::connect(&screen, &KavroCaptureScreenModel::changed, panel, [guarded, &screen] {
            if (!guarded)
                return;
            KavroCameraSettingsInputs now;
            const KavroCaptureDerived current = screen.derived();
            now.remote = current.remoteSelection;
            now.orientation = screen.desiredOrientation();
            now.orientationEnabled = current.orientationEnabled;
            now.orientationAction = [&screen](KavroRecordingOrientation o) { screen.startOrientationChange(o); };
            guarded->setInputs(now);
        });
        return panel;
    };
    ProjectStore* projects = services.projects;
    KavroCaptureProjectSource* cameraSource = services.cameraSource;
    KavroCaptureProjectSource* routerSource = services.routerSource;
    // Only plain copies of the ID and pointers are captured, so the button can be built at any
    // later time the view asks.
    parts.importButton = [projectID, projects, cameraSource, routerSource]() -> QWidget* {
        return new KavroVideoImportButton(projectID, {}, projects, cameraSource, routerSource);
    };
    // The model, the parts and the preview height limit all go to the view, which decides when
    // each factory is called.
    return new KavroCaptureView(std::move(model), maximumPreviewHeight, showsImportOption, std::move(parts), parent);
}

} // namespace kavro
