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
    if (const auto& session = m_account.session())
        return session->accountID;
    return std::nullopt;
}

KavroCameraServiceProjectSource::KavroCameraServiceProjectSource(KavroShellCameraService& camera, QObject* parent)
    : KavroCaptureProjectSource(parent)
    , m_camera(camera)
{
    connect(&m_camera, &KavroShellCameraService::changed, this, &KavroCaptureProjectSource::changed);
}

std::optional<QUuid> KavroCameraServiceProjectSource::captureProjectID() const
{
    return m_camera.currentCaptureProjectID();
}

KavroCameraRouterProjectSource::KavroCameraRouterProjectSource(KavroShellCameraRouter& router, QObject* parent)
    : KavroCaptureProjectSource(parent)
    , m_router(router)
{
    connect(&m_router, &KavroShellCameraRouter::changed, this, &KavroCaptureProjectSource::changed);
}

} // namespace kavro
