#pragma once

#include "app/KavroShellServices.h"

#include <QtCore/QObject>

#include <memory>

namespace kavro {

class CameraBackend;
class FileReveal;
class CapturePermissions;
class Clock;
class KavroCameraRouter;
class KavroCameraDeviceRouter;
class KavroWiredLinkStatus;
class KavroCameraService;
class PreviewPlayer;
class KavroRouterAccount;
class KavroRouterCameraService;
class KavroRouterCoordinator;
class KavroRouterLinkEngine;
class KavroRouterLocalPreview;
class KavroRouterWiredLink;
class VrelLinkEngine;
class KavroWiredCameraLink;
class KavroWiredLinkRole;
class KavroAccountLink;
class KavroLinkCoordinator;
class KavroWatchBridge;
class KavroPrompterControlPadController;
class VrelLinkDiscovery;
class VrelV2AccountLinkProvider;
class KavroAppearance;
class KavroWebAuthentication;
class KavroMainWindow;
class KavroLocalWhisper;
class TranscriptionWorkFolders;
namespace KavroRecordingTranscriber {
class AlternateCacheWriter;
}
class SecretStore;
class SettingsStore;
class VrelV2Account;
class KavroRootView;
class ProjectStore;

// The composition root: creates the long-lived objects of the run (the project
// store, the account client and the link coordinator, in that order, then the
// shared services created on first use) and the one main window.
class KavroVrelApp : public QObject {
    Q_OBJECT
public:
    // This computer's cameras and the permission to use them: Qt Multimedia's
    // cameras and the system's answers unless given (the end-to-end test's
    // instance program gives a synthetic camera).
    struct CaptureDevices {
        std::shared_ptr<CameraBackend> cameras;
        std::shared_ptr<CapturePermissions> permissions;
    };

    explicit KavroVrelApp(QObject* parent = nullptr);
    explicit KavroVrelApp(CaptureDevices devices, QObject* parent = nullptr);
    ~KavroVrelApp() override;

    // Sets the application's identity and style on the running QApplication.
    static void configureApplication();
    // The organisation, application and desktop-entry names alone (also for
    // the short-lived process that hands a sign-in callback over).
    static void configureIdentity();
    // The folder holding every account's projects, which one running instance owns.
    static QString dataFolder();

    KavroMainWindow* mainWindow() const { return m_window.get(); }
    KavroAppearance& appearance() const { return *m_appearance; }
    ProjectStore& projects() const { return *m_projects; }
    VrelV2Account& accountClient() const { return *m_accountClient; }
    // The one link coordinator of the run, for the screens that take it directly.
    KavroLinkCoordinator& linkCoordinator() const { return *m_linkCoordinator; }
    // The one teleprompter control pad of the run, for the screens that show it.
    KavroPrompterControlPadController& controlPad() const { return *m_controlPad; }
    // The one recording camera service of the run.
    KavroCameraService& cameraService() const { return *m_recordingCameraService; }
    // The one USB camera link of the run; the camera router starts it.
    KavroWiredCameraLink& wiredCameraLink() const { return *m_wiredCameraLink; }
    // The one camera router of the run.
    KavroCameraRouter& cameraRouter() const { return *m_router; }
    // The browser step of the sign-in, for the account screen; the callback
    // addresses handed over by later starts go to it.
    KavroWebAuthentication& webAuthentication() const { return *m_webAuthentication; }
    // The one gateway to the local speech engine: one recognition at a time in the whole run.
    KavroLocalWhisper& localWhisper() const { return *m_whisper; }
    // The work folders of the run's transcriptions and passage rechecks.
    TranscriptionWorkFolders& transcriptionWorkFolders() const { return *m_transcriptionWorkFolders; }
    // Every write and prune of the passage cache in the run goes through it.
    KavroRecordingTranscriber::AlternateCacheWriter& alternateCacheWriter() const { return *m_alternateCacheWriter; }
    // A player for an editor screen's cut playback (each screen owns its
    // own): FFmpeg on the run's clock, with sound on the default output.
    std::unique_ptr<PreviewPlayer> makePreviewPlayer() const;
    void show();

private:
    std::unique_ptr<SecretStore> m_secrets;
    std::unique_ptr<SettingsStore> m_settings;
    std::unique_ptr<KavroAppearance> m_appearance;
    std::unique_ptr<Clock> m_clock;
    std::unique_ptr<ProjectStore> m_projects;
    std::unique_ptr<VrelV2Account> m_accountClient;
    std::unique_ptr<KavroWebAuthentication> m_webAuthentication;
    std::unique_ptr<KavroShellAccount> m_account;
    std::unique_ptr<VrelV2AccountLinkProvider> m_linkProvider;
    std::unique_ptr<VrelLinkDiscovery> m_linkDiscovery;
    // The nearby link engine, owned by the coordinator's facade.
    VrelLinkEngine* m_linkEngine = nullptr;
    std::unique_ptr<KavroLinkCoordinator> m_linkCoordinator;
    std::unique_ptr<KavroPrompterControlPadController> m_controlPad;
    std::unique_ptr<KavroShellCoordinator> m_coordinator;
    std::unique_ptr<KavroAccountLink> m_accountLink;
    std::unique_ptr<KavroCameraService> m_recordingCameraService;
    std::unique_ptr<KavroShellCameraService> m_cameraService;
    std::unique_ptr<KavroWiredLinkRole> m_wiredLinkRole;
    std::unique_ptr<KavroWiredCameraLink> m_wiredCameraLink;
    // The camera router and what it uses of the objects above.
    std::unique_ptr<KavroRouterAccount> m_routerAccount;
    std::unique_ptr<KavroRouterCoordinator> m_routerCoordinator;
    std::unique_ptr<KavroRouterLinkEngine> m_routerLinkEngine;
    std::unique_ptr<KavroRouterCameraService> m_routerCameraService;
    std::unique_ptr<KavroRouterWiredLink> m_routerWiredLink;
    std::unique_ptr<KavroRouterLocalPreview> m_routerLocalPreview;
    std::unique_ptr<KavroCameraRouter> m_router;
    std::unique_ptr<KavroShellCameraRouter> m_cameraRouter;
    // The camera device screen's views of the router and the USB link.
    std::unique_ptr<KavroCameraDeviceRouter> m_cameraDeviceRouter;
    std::unique_ptr<KavroWiredLinkStatus> m_wiredLinkStatus;
    std::unique_ptr<KavroWatchBridge> m_watch;
    std::unique_ptr<KavroShellWatchBridge> m_watchBridge;
    std::unique_ptr<KavroLocalWhisper> m_whisper;
    std::unique_ptr<TranscriptionWorkFolders> m_transcriptionWorkFolders;
    std::unique_ptr<KavroRecordingTranscriber::AlternateCacheWriter> m_alternateCacheWriter;
    // The editor's "Show existing export in folder".
    std::unique_ptr<FileReveal> m_fileReveal;
    std::unique_ptr<KavroMainWindow> m_window;
};

} // namespace kavro
