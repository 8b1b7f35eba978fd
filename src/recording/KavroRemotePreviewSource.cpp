/*
 * Presents the camera router as a remote preview source. Both reads pass straight to the router,
 * and the router's previewChanged is relayed as changed so the preview rereads.
 */
#include "recording/KavroRemotePreviewSource.h"

#include "router/KavroCameraRouter.h"

namespace kavro {

KavroCameraRouterPreviewAdapter::KavroCameraRouterPreviewAdapter(KavroCameraRouter& router, QObject* parent)
    : KavroRemotePreviewSource(parent)
    , m_router(router)
{
    connect(&router, &KavroCameraRouter::previewChanged, this, &KavroRemotePreviewSource::changed);
}

std::shared_ptr<KavroCameraPreviewFrames> KavroCameraRouterPreviewAdapter::previewFrames() const
{
    return m_router.previewFrames();
}

std::optional<QByteArray> KavroCameraRouterPreviewAdapter::remotePreview() const
{
    return m_router.remotePreview();
}

} // namespace kavro
