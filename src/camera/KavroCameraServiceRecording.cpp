// REC: a capture identity reaches a camera at most once. The pending record
// is on disk before the camera is told anything; a failure that proves the
// camera never received REC retires the identity ("not dispatched") and
// leaves the service ready; every other failure after the write leaves the
// take uncertain until Stop / Recover. The service sets no timer: the
// capture controller's acknowledgement limit and the Sony session's command
// and confirmation limits bound every wait.

#include "camera/KavroCameraService.h"
#include "camera/KavroCameraServiceSupport.h"

#include "account/VrelV2Account.h"
#include "base/Clock.h"
#include "base/Files.h"
#include "model/KavroCameraError.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QPointer>

namespace kavro {

using camera_detail::sentenceOf;

namespace {

bool isNotDispatched(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const KavroCameraError& error) {
        return error.kind() == KavroCameraError::Kind::notDispatched;
    } catch (...) {
    }
    return false;
}

} // namespace

QCoro::Task<void> KavroCameraService::startRecording(QUuid projectID, QUuid captureID)
{
    const QPointer<KavroCameraService> self(this);

    // Guards and the identity check: refused with nothing changed.
    const auto& session = m_account.session();
    if (m_account.isDeletingAccount() || isBusy() || m_pending || !session)
        throw KavroCameraError::notDispatched(recGuardSentence());
    const QString startAccount = session->accountID;
    const QString startDevice = session->deviceID;
    if (isSpentIdentity(captureID))
        throw KavroCameraError::notDispatched(retiredIdentitySentence());
    const Source selected = m_source;
    const QString pendingPath = pendingURL();
    const QString folder = accountFolder();

    // Preparation: busy from here on.
    m_preparingProjectID = projectID;
    m_preparingCaptureID = captureID;
    m_phase = Phase::starting;
    m_status = checkingStatus();
    m_originalCollectionProgress.reset();
    m_error.reset();
    publish();

    // The same session, the same device, no deletion begun.
    const auto sameSession = [this, startAccount, startDevice] {
        const auto& now = m_account.session();
        return now && now->accountID == startAccount && now->deviceID == startDevice && !m_account.isDeletingAccount();
    };

    Pending record;
    std::exception_ptr beforeDispatch;
    try {
        QList<QString> baseline;
        if (selected == Source::sony) {
            QCoro::Task<void> checking = m_sony->requireStoppedCamera();
            co_await checking;
            if (!self)
                throw VrelV2PeerFailure::unverifiedPeer();
            QCoro::Task<QList<SonyCameraMovie>> listing = self->m_sony->refreshMovies(1);
            const QList<SonyCameraMovie> movies = co_await listing;
            if (!self)
                throw VrelV2PeerFailure::unverifiedPeer();
            for (const SonyCameraMovie& movie : movies)
                baseline.append(movie.objectKey());
        }
        if (!sameSession() || m_source != selected)
            throw VrelV2PeerFailure::unverifiedPeer();

        record.accountID = startAccount;
        record.captureID = captureID;
        record.source = selected;
        record.projectID = projectID;
        record.baseline = baseline;
        record.createdAt = m_clock.now();
        const QByteArray bytes = JsonWriter::encode(record);
        createFolder(folder);
        writeFileAtomically(pendingPath, bytes);
    } catch (...) {
        beforeDispatch = std::current_exception();
    }
    if (beforeDispatch) {
        // Nothing reached the camera: the identity is retired. A record that
        // cannot be written (another account signed in meanwhile) leaves
        // none, and its failure is what the caller hears.
        if (!self)
            std::rethrow_exception(beforeDispatch);
        m_phase = Phase::ready;
        m_preparingProjectID.reset();
        m_preparingCaptureID.reset();
        publish();
        writeNotDispatched(startAccount, projectID, captureID);
        throw KavroCameraError::notDispatched(sentenceOf(beforeDispatch));
    }

    // Waiting for the camera.
    m_pending = record;
    m_phase = Phase::starting;
    m_status = awaitingAcknowledgementStatus();
    m_preparingProjectID.reset();
    m_preparingCaptureID.reset();
    publish();

    std::exception_ptr failure;
    try {
        if (!sameSession()) {
            writeNotDispatched(startAccount, projectID, captureID);
            removeFile(pendingPath);
            m_pending.reset();
            m_phase = Phase::ready;
            publish();
            throw KavroCameraError::notDispatched(QStringLiteral("The account changed before REC was dispatched."));
        }
        if (selected == Source::local) {
            QCoro::Task<void> dispatching = m_local->startSectionRecording(captureID);
            co_await dispatching;
        } else {
            QCoro::Task<void> dispatching = m_sony->setRecording(true);
            co_await dispatching;
            if (!self)
                throw VrelV2PeerFailure::unverifiedPeer();
            // Read together, at once: the camera's own confirmation.
            const SonyCameraSession& sony = *self->m_sony;
            const bool confirmed = sony.phase() == SonyConnectionPhase::connected
                && sony.recordingState() == SonyMovieRecordingState::recording && !sony.lastError();
            if (!confirmed)
                throw KavroCameraError::message(sony.lastError().value_or(QStringLiteral("Sony did not confirm recording.")));
        }
        if (!self)
            throw VrelV2PeerFailure::unverifiedPeer();
        const auto& now = self->m_account.session();
        if (!now || now->accountID != startAccount)
            throw VrelV2PeerFailure::unverifiedPeer();
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure) {
        m_phase = Phase::recording;
        m_status = recordingStatus();
        publish();
        co_return;
    }
    if (isNotDispatched(failure))
        std::rethrow_exception(failure);
    if (!self)
        std::rethrow_exception(failure);

    const QString text = sentenceOf(failure);
    if (m_source == Source::local && m_local->rejectedCaptureID() == captureID) {
        // The controller refused before anything reached the camera.
        try {
            writeNotDispatched(startAccount, projectID, captureID);
            removeFile(pendingPath);
        } catch (...) {
            // Whatever was left on disk, the take stays in hand until
            // Stop / Recover resolves it.
            m_phase = Phase::uncertain;
            m_error = sentenceOf(std::current_exception());
            publish();
            throw;
        }
        m_pending.reset();
        m_phase = Phase::ready;
        m_status = notStartedStatus();
        m_error = text;
        publish();
        throw KavroCameraError::notDispatched(text);
    }

    // The outcome is unknown: the take is kept until Stop / Recover.
    m_phase = Phase::uncertain;
    m_error = text;
    publish();
    std::rethrow_exception(failure);
}

} // namespace kavro
