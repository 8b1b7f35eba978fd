// The camera side's construction, the end of its preview serving and its
// checks of capture ownership.

#include "router/KavroCameraRouterCameraSide.h"

#include "model/KavroCameraError.h"

namespace kavro {

// m_service is inherited from a base, and bases are constructed before this class's members, so it
// can be read in this initializer.
KavroCameraRouterCameraSide::KavroCameraRouterCameraSide()
    : m_localTransportCompletion(m_service.localPreviewTransportCompletion())
{
}

KavroCameraRouterCameraSide::~KavroCameraRouterCameraSide() = default;

void KavroCameraRouterCameraSide::stopServingPreview()
{
    stopFastPreviewSender();
    m_previewSubscription.reset();
    m_localPreview.setEnabled(false, QStringLiteral("h264"));
}

bool KavroCameraRouterCameraSide::isOwnedUndispatchedQuery(const QUuid& captureID, const VrelV2PeerMessage& request,
                                                 const QString& controllerID, const QString& accountID) const
{
    using Kind = VrelV2PeerMessage::Kind;
    // Only stop, finalize and state queries may bypass the lease; every other kind returns false
    // here.
    if (request.kind != Kind::cameraStop && request.kind != Kind::cameraFinalize && request.kind != Kind::cameraState)
        return false;
    if (!m_captureArchive)
        return false;
    const auto owner = m_captureArchive->captures.constFind(captureID);
    // A capture that has no owner record, or whose notDispatched is anything but true, still needs
    // the lease.
    if (owner == m_captureArchive->captures.cend() || owner->notDispatched != true)
        return false;
    // Even a never-dispatched capture is answered only for its own controller, account and
    // project.
    return m_captureArchive->verifiesOwner(captureID, request.projectID, controllerID, accountID);
}

void KavroCameraRouterCameraSide::checkOriginalRetrieval(const QUuid& captureID, const VrelV2PeerMessage& request,
                                               const QString& controllerID, const QString& accountID) const
{
    // With no archive, or no record for the capture, ownership cannot be verified. A recorded
    // capture that has a different owner gets the other-owner text instead.
    if (!m_captureArchive || !m_captureArchive->captures.contains(captureID))
        throw KavroCameraError::message(QString::fromUtf8(kNoVerifiedOwnershipText));
    if (!m_captureArchive->verifiesOwner(captureID, request.projectID, controllerID, accountID))
        throw KavroCameraError::message(QString::fromUtf8(kOtherOwnerText));
}

// Keeps the input order, one name per orientation; an empty list gives an empty list.
QStringList KavroCameraRouterCameraSide::orientationNames(const QList<KavroRecordingOrientation>& orientations)
{
    QStringList names;
    for (const KavroRecordingOrientation orientation : orientations)
        names.append(rawValue(orientation));
    return names;
}

} // namespace kavro
