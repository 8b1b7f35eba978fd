/*
 * Puts the camera router behind the interface that the device screen uses. Each call goes straight
 * to the router, and the router's `changed` signal is re-emitted as this object's own. The
 * settings adapter is created over the same router as a Qt child, so it is deleted with this
 * adapter.
 */
#include "recording/KavroCameraDeviceRouter.h"

#include "recording/KavroCameraSettingsRouter.h"
#include "router/KavroCameraRouter.h"

namespace kavro {

KavroCameraRouterDeviceAdapter::KavroCameraRouterDeviceAdapter(KavroCameraRouter& router, QObject* parent)
    : KavroCameraDeviceRouter(parent)
    , m_router(router)
    , m_settings(new KavroCameraRouterSettingsAdapter(router, this))
{
    // Every change of the router reaches the screen through this one connection; the adapter keeps
    // no copy of the router's state.
    connect(&router, &KavroCameraRouter::changed, this, &KavroCameraDeviceRouter::changed);
}

KavroCameraRouterDeviceAdapter::~KavroCameraRouterDeviceAdapter() = default;

QCoro::Task<void> KavroCameraRouterDeviceAdapter::activate()
{
    return m_router.activate();
}

std::optional<QString> KavroCameraRouterDeviceAdapter::error() const
{
    return m_router.error();
}

void KavroCameraRouterDeviceAdapter::setError(const QString& error)
{
    m_router.setError(error);
}

KavroCameraSettingsRouter& KavroCameraRouterDeviceAdapter::settingsRouter()
{
    return *m_settings;
}

} // namespace kavro
