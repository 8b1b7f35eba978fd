// One live-view picture per call, taken only when nothing else uses the camera.

#include "sony/SonyCameraSession.h"

#include "sony/SonyCameraError.h"

namespace kavro {

namespace {

using Kind = SonyCameraError::Kind;

// The status text shown after a frame is stored, replacing an earlier not-ready or failure
// message.
const QString livePreviewText = QStringLiteral("Live camera preview");
const QString notReadyText = QStringLiteral("Camera live view is not ready.");

// Rethrows the stored exception only to learn its type: an Error supplies its own message, and
// anything else gets the session's shared fallback text.
QString previewFailureText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Error& known) {
        return known.message();
    } catch (...) {
        return SonyCameraSession::otherErrorText;
    }
}

} // namespace

QCoro::Task<void> SonyCameraSession::fetchLiveViewFrame()
{
    // Returns at once instead of waiting: a frame is taken only when the session is connected and
    // no command, wire user or original import is active.
    if (m_phase != SonyConnectionPhase::connected || m_isBusy || m_wireBusy || m_originalTask || !m_transport)
        co_return;
    const QUuid generation = m_generation;
    const std::shared_ptr<SonyPTPTransport> transport = m_transport;
    QPointer<SonyCameraSession> self(this);
    // If the wire cannot be taken now, no frame is fetched; when a frame is tried, the end of this
    // method clears m_wireBusy directly rather than through releaseWire.
    if (!tryAcquireWire())
        co_return;

    std::exception_ptr failure;
    try {
        if (!m_supportedOperations.contains(operationGetObject))
            throw SonyCameraError(Kind::unsupportedControl);
        if (m_supportsWirelessImport && !m_previewEnabled) {
            // In its transfer mode the camera shows live view only once asked to.
            if (!m_controls.contains(controlLiveView) || !m_supportedOperations.contains(operationControlDevice))
                throw SonyCameraError(Kind::unsupportedControl);
            const QList<quint32> parameters {controlLiveView, 0};
            const QByteArray on = QByteArray::fromHex("0200");
            auto switching = transport->transact(operationControlDevice, parameters, on);
            const SonyPTPResponse response = co_await switching;
            if (response.code != responseOK)
                throw SonyCameraError::response(response.code);
            // The session may have been destroyed during the await; returning without touching
            // self leaves nothing to publish.
            if (!self)
                co_return;
            // Live view switched on for an ended connection says nothing of the next one.
            self->checkCurrent(generation);
            self->m_previewEnabled = true;
        }

        const auto status = self->m_properties.constFind(propertyLiveViewStatus);
        // Only a status of exactly 1 counts as ready; a missing property, a non-numeric value or
        // any other number shows notReadyText and sends no GetObject.
        if (status == self->m_properties.cend() || status->unsignedValue() != std::optional<quint64>(1)) {
            self->m_previewStatus = notReadyText;
        } else {
            const QList<quint32> parameters {liveViewObjectHandle};
            auto reading = transport->transact(operationGetObject, parameters);
            const SonyPTPResponse response = co_await reading;
            if (response.code != responseOK)
                throw SonyCameraError::response(response.code);
            if (!self)
                co_return;
            self->checkCurrent(generation);
            // The JPEG is cut out of the returned live-view data before it replaces the previous
            // picture.
            QByteArray picture = extractSonyLiveViewJPEG(response.data);
            self->m_previewJPEG = std::move(picture);
            self->m_previewStatus = livePreviewText;
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (!self || self->m_generation != generation)
        co_return; // an ended connection's picture or failure is never shown
    // Failures become status text rather than propagating, so awaiting this task never throws for
    // camera or session errors caught above.
    if (failure)
        self->m_previewStatus = previewFailureText(failure);
    self->m_wireBusy = false;
    self->publish();
}

} // namespace kavro
