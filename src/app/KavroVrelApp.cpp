#include "app/KavroVrelApp.h"

#include "account/VrelV2Account.h"
#include "app/KavroMainWindow.h"
#include "app/KavroShellAdapters.h"
#include "app/KavroRootView.h"
#include "app/KavroShellStandIns.h"
#include "base/Clock.h"
#include "platform/LibsecretStore.h"
#include "platform/SettingsStore.h"
#include "projects/ProjectStore.h"
#include "style/KavroAppearance.h"
#include "style/KavroStyles.h"

#include <QtWidgets/QApplication>
#include <QtWidgets/QStyleFactory>

namespace kavro {

namespace {
void applyAppearance()
{
    const KavroColorScheme scheme = KavroAppearance::instance().colorScheme();
    QPalette palette = KavroAppearance::paletteFor(scheme, QApplication::palette());
    // The accent tints everything below the root.
    palette.setColor(QPalette::Highlight, guidedAccent(scheme));
    palette.setColor(QPalette::Link, guidedAccent(scheme));
    QApplication::setPalette(palette);
}
} // namespace

KavroVrelApp::KavroVrelApp(QObject* parent)
    : QObject(parent)
    , m_secrets(std::make_unique<LibsecretStore>())
    , m_settings(std::make_unique<IniSettingsStore>())
    , m_clock(std::make_unique<SystemClock>())
    , m_projects(std::make_unique<ProjectStore>())
    , m_accountClient(std::make_unique<VrelV2Account>(*m_secrets, *m_settings, *m_clock))
    , m_account(std::make_unique<KavroShellAccountAdapter>(*m_accountClient))
    , m_coordinator(std::make_unique<KavroStandInCoordinator>(*m_accountClient))
    , m_cameraRouter(std::make_unique<KavroStandInCameraRouter>())
    , m_cameraService(std::make_unique<KavroStandInCameraService>())
    , m_watchBridge(std::make_unique<KavroStandInWatchBridge>())
{
    KavroShellServices services;
    services.account = m_account.get();
    services.coordinator = m_coordinator.get();
    services.cameraRouter = m_cameraRouter.get();
    services.cameraService = m_cameraService.get();
    services.watchBridge = m_watchBridge.get();
    m_window = std::make_unique<KavroMainWindow>(new KavroRootView(*m_projects, services));
}

KavroVrelApp::~KavroVrelApp()
{
    // The window's screens refer to the services: close it first.
    m_window.reset();
}

void KavroVrelApp::configureApplication()
{
    QCoreApplication::setOrganizationName(QStringLiteral("KavroVrel"));
    QCoreApplication::setApplicationName(QStringLiteral("KavroVrel"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Kavro Vrel"));
    QGuiApplication::setDesktopFileName(QStringLiteral("kavro-vrel"));
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    KavroAppearance& appearance = KavroAppearance::instance();
    appearance.followDesktop();
    applyAppearance();
    QObject::connect(&appearance, &KavroAppearance::changed, qApp, [] { applyAppearance(); });
}

void KavroVrelApp::show()
{
    m_window->show();
}

} // namespace kavro
