/*
 * Builds the run's long-lived objects and its one main window. The member initializer list
 * constructs them in declaration order, each taking references to members built before it.
 * Concrete services are wrapped in shell and router adapters, so the screens and the camera router
 * see only the narrow interfaces they need. The constructor then fills a KavroShellServices with
 * adapter pointers and builder lambdas. The lambdas capture this and build each screen only when
 * the root asks for it. The window is created last, once every builder exists, and is destroyed
 * first. The static configure functions act on the running QApplication, apart from the instance.
 */
#include "app/KavroVrelApp.h"

#include "app/KavroReturnPressesButtons.h"

#include "account/VrelV2Account.h"
#include "account/VrelV2AccountLinkProvider.h"
#include "account/ui/KavroAccountView.h"
#include "account/ui/KavroScriptLibraryView.h"
#include "app/KavroMainWindow.h"
#include "app/KavroRootView.h"
#include "app/KavroShellAdapters.h"
#include "base/Clock.h"
#include "camera/KavroCameraService.h"
#include "capture/ThreadHostedCameraBackend.h"
#include "recording/ui/KavroCaptureViewBuilder.h"
#include "coordination/KavroLinkCoordinator.h"
#include "coordination/KavroWatchBridge.h"
#include "coordination/ui/KavroNearbyDevicesView.h"
#include "coordination/ui/KavroPrompterControlPadController.h"
#include "coordination/ui/KavroPrompterSetupView.h"
#include "coordination/ui/KavroTeleprompterView.h"
#include "editor/KavroEditModel.h"
#include "editor/KavroExportDestinationStore.h"
#include "editor/ui/KavroEditView.h"
#include "link/AvahiLinkDiscovery.h"
#include "link/VrelLinkEngine.h"
#include "media/FfmpegLog.h"
#include "media/FfmpegPreviewPlayer.h"
#include "platform/CapturePermissions.h"
#include "platform/FileReveal.h"
#include "platform/KavroWebAuthentication.h"
#include "platform/LibsecretStore.h"
#include "platform/LibusbPtpDevice.h"
#include "platform/MediaBackend.h"
#include "platform/QtCameraBackend.h"
#include "platform/SettingsStore.h"
#include "platform/StandardFolders.h"
#include "projects/ProjectStore.h"
#include "recording/KavroCameraDeviceRouter.h"
#include "recording/KavroWiredLinkStatus.h"
#include "recording/ui/KavroCameraDeviceView.h"
#include "router/KavroCameraRouter.h"
#include "router/KavroCameraRouterAdapters.h"
#include "style/KavroAppearance.h"
#include "style/KavroButtonStyle.h"
#include "style/KavroStyles.h"
#include "transcription/AlternatePassages.h"
#include "transcription/KavroLocalWhisper.h"
#include "transcription/KavroWhisperEngine.h"
#include "transcription/TranscriptionWorkFolders.h"
#include "usblink/KavroWiredCameraLink.h"
#include "usblink/KavroWiredLinkRole.h"

#include <QtGui/QDesktopServices>
#include <QtMultimedia/QMediaDevices>
#include <QtWidgets/QApplication>
#include <QtWidgets/QStyleFactory>

namespace kavro {

namespace {
// Rebuilds the whole application palette from the current scheme, starting from the existing
// palette. It is called once at start and again on every appearance change.
void applyAppearance(const KavroAppearance& appearance)
{
    const KavroColorScheme scheme = appearance.colorScheme();
    QPalette palette = KavroAppearance::paletteFor(scheme, QApplication::palette());
    // The accent tints everything below the root.
    palette.setColor(QPalette::Highlight, guidedAccent(scheme));
    palette.setColor(QPalette::Link, guidedAccent(scheme));
    // Replaces the palette application-wide, so already-shown widgets pick up the new colours too.
    QApplication::setPalette(palette);
}
// This computer's cameras through Qt Multimedia, on a thread of their own.
std::shared_ptr<CameraBackend> makeCameraBackend()
{
    // Before the first multimedia object; a no-op once main() pinned it.
    pinMediaBackend();
    // The backend is given a factory rather than a camera object, so it can create the Qt camera
    // itself.
    return std::make_shared<ThreadHostedCameraBackend>([] { return std::make_unique<QtCameraBackend>(); });
}
// The coordinator's facade over a new link engine, which `kept` keeps naming.
std::unique_ptr<KavroLinkEngineFacade> makeLinkEngineFacade(std::unique_ptr<VrelLinkEngine> engine,
                                                           VrelLinkEngine*& kept)
{
    // The raw pointer is taken before the engine moves into the facade. It stays valid because the
    // coordinator owns the facade, which owns the engine.
    kept = engine.get();
    return std::make_unique<KavroVrelLinkEngineFacade>(std::move(engine));
}
} // namespace

// An empty CaptureDevices leaves both pointers null, which selects the Qt Multimedia cameras and
// the system permissions below.
KavroVrelApp::KavroVrelApp(QObject* parent)
    : KavroVrelApp(CaptureDevices {}, parent)
{
}

// Initialization follows declaration order. m_linkEngine is declared, with its nullptr default,
// before m_linkCoordinator, so the pointer set while the coordinator is built is not overwritten,
// and m_routerLinkEngine can dereference it later. The web-authentication visibility lambda reads
// m_window only when called, and reports false until the window exists.
KavroVrelApp::KavroVrelApp(CaptureDevices devices, QObject* parent)
    : QObject(parent)
    , m_secrets(std::make_unique<LibsecretStore>())
    , m_settings(std::make_unique<IniSettingsStore>())
    , m_appearance(std::make_unique<KavroAppearance>(m_settings.get()))
    , m_clock(std::make_unique<SystemClock>())
    , m_projects(std::make_unique<ProjectStore>())
    , m_accountClient(std::make_unique<VrelV2Account>(*m_secrets, *m_settings, *m_clock))
    , m_webAuthentication(std::make_unique<KavroWebAuthentication>(
          [](const QUrl& url) { return QDesktopServices::openUrl(url); },
          [this] { return m_window && m_window->isVisible(); }, *m_clock))
    , m_account(std::make_unique<KavroShellAccountAdapter>(*m_accountClient))
    , m_linkProvider(std::make_unique<VrelV2AccountLinkProvider>(*m_accountClient))
    , m_linkDiscovery(std::make_unique<AvahiLinkDiscovery>())
    , m_linkCoordinator(std::make_unique<KavroLinkCoordinator>(
          *m_accountClient, *m_settings,
          makeLinkEngineFacade(std::make_unique<VrelLinkEngine>(*m_settings, *m_linkProvider, *m_linkDiscovery,
                                                                *m_clock, m_accountClient->issuerKey(),
                                                                VrelLinkEngine::Options{}),
                               m_linkEngine),
          *m_clock))
    , m_controlPad(std::make_unique<KavroPrompterControlPadController>(*m_linkCoordinator, *m_settings))
    , m_coordinator(std::make_unique<KavroShellCoordinatorAdapter>(*m_linkCoordinator))
    , m_accountLink(std::make_unique<KavroAccountLinkAdapter>(*m_linkCoordinator))
    , m_recordingCameraService(std::make_unique<KavroCameraService>(
          *m_accountClient, *m_settings, *m_clock,
          devices.cameras ? std::move(devices.cameras) : makeCameraBackend(),
          devices.permissions ? std::move(devices.permissions) : std::make_shared<SystemCapturePermissions>(),
          std::make_unique<LibusbPtpDeviceBrowser>()))
    , m_cameraService(std::make_unique<KavroShellCameraServiceAdapter>(*m_recordingCameraService))
    , m_wiredLinkRole(std::make_unique<KavroCoordinatorWiredLinkRole>(*m_linkCoordinator))
    , m_wiredCameraLink(std::make_unique<KavroWiredCameraLink>(*m_accountClient, *m_wiredLinkRole, *m_clock))
    , m_routerAccount(std::make_unique<KavroRouterAccountAdapter>(*m_accountClient))
    , m_routerCoordinator(std::make_unique<KavroRouterCoordinatorAdapter>(*m_linkCoordinator))
    , m_routerLinkEngine(std::make_unique<KavroRouterLinkEngineAdapter>(*m_linkEngine))
    , m_routerCameraService(std::make_unique<KavroRouterCameraServiceAdapter>(*m_recordingCameraService))
    , m_routerWiredLink(std::make_unique<KavroRouterWiredLinkAdapter>(*m_wiredCameraLink))
    , m_routerLocalPreview(
          std::make_unique<KavroRouterLocalPreviewAdapter>(m_recordingCameraService->local().driver().preview()))
    , m_router(std::make_unique<KavroCameraRouter>(KavroCameraRouterCollaborators{
          *m_routerAccount, *m_routerCoordinator, *m_routerLinkEngine, *m_routerCameraService, *m_routerWiredLink,
          *m_routerLocalPreview, *m_clock}))
    , m_cameraRouter(std::make_unique<KavroShellCameraRouterAdapter>(*m_router))
    , m_cameraDeviceRouter(std::make_unique<KavroCameraRouterDeviceAdapter>(*m_router))
    , m_wiredLinkStatus(std::make_unique<KavroWiredCameraLinkStatusAdapter>(*m_wiredCameraLink))
    , m_watch(std::make_unique<KavroWatchBridge>(*m_accountClient))
    , m_watchBridge(std::make_unique<KavroShellWatchBridgeAdapter>(*m_watch))
    , m_whisper(std::make_unique<KavroLocalWhisper>(std::make_shared<KavroWhisperEngine>(),
                                                    standardPath(StandardFolder::caches, "KavroVrel/LocalSpeechModels")))
    , m_transcriptionWorkFolders(std::make_unique<TranscriptionWorkFolders>())
    , m_alternateCacheWriter(std::make_unique<KavroRecordingTranscriber::AlternateCacheWriter>())
{
    // Installed before any screen is built; every surface follows it.
    KavroAppearance::setShared(m_appearance.get());
    // Desktop following is enabled before the first apply, so the starting palette already matches
    // the desktop.
    m_appearance->followDesktop();
    applyAppearance(*m_appearance);
    // Re-applies on every change, for as long as this object lives.
    connect(m_appearance.get(), &KavroAppearance::changed, this, [this] { applyAppearance(*m_appearance); });

    // Holds plain pointers into members of this object, so they stay valid only while the app
    // exists.
    KavroShellServices services;
    services.account = m_account.get();
    services.coordinator = m_coordinator.get();
    services.cameraRouter = m_cameraRouter.get();
    services.cameraService = m_cameraService.get();
    services.watchBridge = m_watchBridge.get();
    services.makeScriptLibrary = [this](KavroShellServices::ScriptSelectAction select) -> KavroPage* {
        return new KavroScriptLibraryView(*m_accountClient, *m_settings, std::move(select));
    };
    services.makeAccountView = [this]() -> KavroPage* {
        // The account area cannot include coordination widgets: the panel is made here.
        auto* nearby = new KavroNearbyDevicesView(*m_linkCoordinator, m_linkCoordinator->engine());
        return new KavroAccountView(*m_projects, *m_accountClient, *m_accountLink, nearby, *m_webAuthentication);
    };
    services.makeTeleprompterView = [this]() -> KavroPage* { return new KavroTeleprompterView(*m_linkCoordinator); };
    services.makeCameraDeviceView = [this]() -> KavroPage* {
        return new KavroCameraDeviceView(*m_recordingCameraService, *m_cameraDeviceRouter, *m_wiredLinkStatus);
    };
    services.makePrompterSetupView = [this](QUuid projectID, QString script) -> KavroPage* {
        return new KavroPrompterSetupView(projectID, std::move(script), *m_linkCoordinator);
    };
    // A fresh KavroCaptureViewServices is filled on every call. Each capture screen gets the same
    // shared services but its own set of pointers to them.
    services.makeCaptureView = [this](QUuid projectID, QString script, double maximumPreviewHeight,
                                      bool showsImportOption,
                                      KavroShellServices::RecordedAction onRecorded) -> KavroCaptureView* {
        KavroCaptureViewServices capture;
        capture.camera = m_recordingCameraService.get();
        capture.router = m_router.get();
        capture.coordinator = m_linkCoordinator.get();
        capture.pad = m_controlPad.get();
        capture.wired = m_wiredCameraLink.get();
        capture.projects = m_projects.get();
        capture.settings = m_settings.get();
        capture.clock = m_clock.get();
        // Captures the adapter rather than a value, so each call reads the session current at that
        // moment.
        capture.accountID = [account = m_account.get()] { return account->sessionAccountID(); };
        capture.accountNotifier = m_account.get();
        capture.cameraSource = m_cameraService.get();
        capture.routerSource = m_cameraRouter.get();
        return makeKavroCaptureView(projectID, std::move(script), maximumPreviewHeight, showsImportOption,
                                    std::move(onRecorded), capture);
    };
    // Built after the other services and before the editor builder, whose lambda takes this
    // pointer each time it runs. It receives the session D-Bus connection, the file manager
    // service name and a URL opener.
    m_fileReveal = std::make_unique<FileReveal>(QDBusConnection::sessionBus(),
                                                QString::fromLatin1(FileReveal::fileManagerService),
                                                [](const QUrl& url) { return QDesktopServices::openUrl(url); });
    services.makeEditView = [this](QUuid projectID) -> KavroPage* {
        KavroEditCollaborators editor;
        editor.projects = m_projects.get();
        editor.account = m_accountClient.get();
        editor.settings = m_settings.get();
        editor.whisper = m_whisper.get();
        editor.workFolders = m_transcriptionWorkFolders.get();
        editor.cacheWriter = m_alternateCacheWriter.get();
        // Each editor screen gets its own export destination store and its own preview player. The
        // remaining collaborators are shared.
        editor.destination = std::make_unique<KavroExportDestinationStore>(*m_settings);
        editor.player = makePreviewPlayer();
        editor.showInFolder = [reveal = m_fileReveal.get()](const QString& path) { reveal->show(path); };
        return new KavroEditView(std::make_unique<KavroEditModel>(projectID, std::move(editor)));
    };
    // Built last, so the root view receives a services struct whose builders are all set.
    m_window = std::make_unique<KavroMainWindow>(new KavroRootView(*m_projects, services), m_appearance.get());
}

KavroVrelApp::~KavroVrelApp()
{
    // The window's screens refer to the services: close it first.
    m_window.reset();
    // Cleared only after the window is gone, so no screen outlives the shared appearance it reads.
    KavroAppearance::setShared(nullptr);
}

std::unique_ptr<PreviewPlayer> KavroVrelApp::makePreviewPlayer() const
{
    auto player = std::make_unique<FfmpegPreviewPlayer>(*m_clock);
    // Uses the default output as it is when the player is made; each editor screen calls this
    // once.
    player->setAudioOutput(QMediaDevices::defaultAudioOutput());
    return player;
}

void KavroVrelApp::configureIdentity()
{
    // Only names are set here, so the short-lived callback process can use them without the style
    // and logging set up by configureApplication().
    QCoreApplication::setOrganizationName(QStringLiteral("KavroVrel"));
    QCoreApplication::setApplicationName(QStringLiteral("KavroVrel"));
}

void KavroVrelApp::configureApplication()
{
    configureIdentity();
    routeFfmpegLog();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Kavro Vrel"));
    QGuiApplication::setDesktopFileName(QStringLiteral("kavro-vrel"));
    // If the Fusion style cannot be created, the platform default stays and no button style is
    // installed.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(new KavroButtonStyle(fusion));
    KavroReturnPressesButtons::install(*QCoreApplication::instance());
}

QString KavroVrelApp::dataFolder()
{
    // Where the project store keeps every account's projects by default; the
    // application-support folder stands in when there is no documents folder.
    const QString documents = standardPath(StandardFolder::documents, QStringLiteral("KavroVrel"));
    // Both the base documents folder and the derived path must be non-empty, or the
    // application-support folder is used.
    if (!standardFolder(StandardFolder::documents).isEmpty() && !documents.isEmpty())
        return documents;
    return standardPath(StandardFolder::applicationSupport, QStringLiteral("KavroVrel"));
}

void KavroVrelApp::show()
{
    // m_window is set at the end of every constructor, so it is never null here.
    m_window->show();
}


} // namespace kavro
