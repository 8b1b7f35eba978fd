/*
 * Adapters expose the account client, link coordinator, camera service and camera router through
 * the shell's interfaces. Each holds a reference to the wrapped object and relays its changed
 * signal as the interface's own.
 */
#include "app/KavroShellAdapters.h"

namespace kavro {

KavroShellAccountAdapter::KavroShellAccountAdapter(VrelV2Account& account, QObject* parent)
    : KavroShellAccount(parent)
    , m_account(account)
{
    connect(&m_account, &VrelV2Account::changed, this, &KavroShellAccount::changed);
}

std::optional<QString> KavroShellAccountAdapter::sessionAccountID() const
{
    // A missing session yields nullopt, which KavroRootModel reads as signed out.
    if (const auto& session = m_account.session())
        return session->accountID;
    return std::nullopt;
}

namespace {
std::optional<bool> busyAnswer(const KavroLinkCoordinator& coordinator)
{
    // cameraIsBusy is a callable member that may be empty. In that case the answer is unknown, and
    // KavroRootModel's value_or(false) treats it as not busy.
    if (!coordinator.cameraIsBusy)
        return std::nullopt;
    return coordinator.cameraIsBusy();
}
} // namespace

KavroShellCoordinatorAdapter::KavroShellCoordinatorAdapter(KavroLinkCoordinator& coordinator, QObject* parent)
    : KavroShellCoordinator(parent)
    , m_coordinator(coordinator)
{
    connect(&m_coordinator, &KavroLinkCoordinator::changed, this, &KavroShellCoordinator::changed);
}

std::optional<bool> KavroShellCoordinatorAdapter::cameraIsBusy() const
{
    return busyAnswer(m_coordinator);
}

KavroAccountLinkAdapter::KavroAccountLinkAdapter(KavroLinkCoordinator& coordinator, QObject* parent)
    : KavroAccountLink(parent)
    , m_coordinator(coordinator)
{
    connect(&m_coordinator, &KavroLinkCoordinator::changed, this, &KavroAccountLink::changed);
}

std::optional<bool> KavroAccountLinkAdapter::cameraIsBusy() const
{
    return busyAnswer(m_coordinator);
}

KavroShellCameraServiceAdapter::KavroShellCameraServiceAdapter(KavroCameraService& service, QObject* parent)
    : KavroShellCameraService(parent)
    , m_service(service)
{
    connect(&m_service, &KavroCameraService::changed, this, &KavroShellCameraService::changed);
}

std::optional<QUuid> KavroShellCameraServiceAdapter::pendingProjectID() const
{
    // Only the pending record's project is reported here, and the one being prepared comes
    // separately through preparingProjectID.
    if (const auto& pending = m_service.pending())
        return pending->projectID;
    return std::nullopt;
}

KavroShellCameraRouterAdapter::KavroShellCameraRouterAdapter(KavroCameraRouter& router, QObject* parent)
    : KavroShellCameraRouter(parent)
    , m_router(router)
{
    // Listeners of the shell interface get the router's changes without depending on the router
    // itself.
    connect(&m_router, &KavroCameraRouter::changed, this, &KavroShellCameraRouter::changed);
}

} // namespace kavro
