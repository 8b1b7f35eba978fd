// Stop / Recover: ends the pending take, whatever the outcome of its last
// camera command, and establishes its original. This computer's camera is
// finished (stopped, finalized or recovered, verified); a Sony camera is
// turned off with its own confirmation and its card is compared with the
// baseline taken before REC: the sole new movie is chosen, several are
// offered to the user. Either way the take ends stopped, with its stop time
// in pending.json, waiting for Next or Start Over.
//
// The record written at the end is the copy taken at the start with the
// stop time (and the automatic choice) added: what others changed in the
// held record meanwhile is not merged, and the commit is refused when the
// held take or the account is no longer the one this operation began with.

#include "camera/KavroCameraService.h"
#include "camera/KavroCameraServiceSupport.h"

#include "account/VrelV2Account.h"
#include "base/CancellationToken.h"
#include "base/Clock.h"
#include "media/MediaProbe.h"
#include "model/KavroCameraError.h"
#include "model/PlayableOriginal.h"
#include "protocol/VrelV2PeerFailure.h"
#include "sony/SonySleeper.h"

#include <QtCore/QPointer>

namespace kavro {

using camera_detail::sentenceOf;

namespace {

// The capture controller found that the take never wrote a movie: the
// driver is not recording and no movie exists under the capture's name.
bool recordedNoMovie(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const MacCaptureController::CaptureError& error) {
        return error.kind() == MacCaptureController::CaptureError::Kind::noMovie;
    } catch (...) {
    }
    return false;
}

// The take's movie is there but holds nothing that plays: empty, a header cut
// off, or a header without a sample (a take killed before its first fragment
// reached the disk). A file that could not be read, a probe out of time or a
// take of another capture is not such a movie: trying again may still work.
bool heldNoPlayableSample(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const KavroCameraError& error) {
        return error.kind() == KavroCameraError::Kind::message
            && (error.message() == unplayableOriginalSentence() || error.message() == emptyOriginalSentence());
    } catch (const MediaProbeError& error) {
        return error.kind() == MediaProbeError::Kind::notAMovie || error.isUnplayableMovie();
    } catch (...) {
    }
    return false;
}

} // namespace

QCoro::Task<void> KavroCameraService::stopSonyCamera()
{
    const QPointer<KavroCameraService> self(this);
    // A failed stop command is the session's to report; the stopped check
    // that follows decides.
    if (m_sony->recordingState() == SonyMovieRecordingState::recording) {
        QCoro::Task<void> stopping = m_sony->setRecording(false);
        co_await stopping;
        if (!self)
            throw VrelV2PeerFailure::identity();
    }
    QCoro::Task<void> checking = self->m_sony->requireStoppedCamera();
    co_await checking;
    if (!self)
        throw VrelV2PeerFailure::identity();
}

QCoro::Task<QList<SonyCameraMovie>> KavroCameraService::listNewSonyMovies(QList<QString> baseline, QString exhausted)
{
    const QPointer<KavroCameraService> self(this);
    // A camera may take a moment to finish writing the movie of a stopped
    // take: a listing that finds nothing new is repeated after a pause.
    for (int attempt = 0;;) {
        QCoro::Task<QList<SonyCameraMovie>> listing = self->m_sony->refreshMovies(1);
        const QList<SonyCameraMovie> movies = co_await listing;
        if (!self)
            throw VrelV2PeerFailure::identity();
        QList<SonyCameraMovie> fresh;
        for (const SonyCameraMovie& movie : movies) {
            if (!baseline.contains(movie.objectKey()))
                fresh.append(movie);
        }
        if (!fresh.isEmpty())
            co_return fresh;
        QCoro::Task<void> pausing = self->m_sleeper->sleep(sonyListingPause, CancellationToken());
        co_await pausing;
        if (!self)
            throw VrelV2PeerFailure::identity();
        if (++attempt == sonyListingAttempts)
            throw KavroCameraError::message(exhausted);
    }
}

void KavroCameraService::commitStop(Pending copy)
{
    const std::optional<QString> account = signedInAccount();
    if (!m_pending || m_pending->captureID != copy.captureID || !account || *account != copy.accountID)
        throw VrelV2PeerFailure::identity();
    if (!copy.stoppedAt)
        copy.stoppedAt = m_clock.now();
    writePending(copy);
}

void KavroCameraService::failTake(const Pending& record, const QString& text)
{
    publishCollectionProgress(KavroOriginalCollectionProgress::Phase::failed, record, text);
    // A take set aside or released meanwhile is not made uncertain again:
    // with no record held, nothing could ever clear that phase.
    if (m_pending && m_pending->captureID == record.captureID)
        m_phase = Phase::uncertain;
    m_error = text;
    publish();
}

QCoro::Task<void> KavroCameraService::stopOrRecover(QUuid projectID, std::optional<QUuid> captureID)
{
    using CollectionPhase = KavroOriginalCollectionProgress::Phase;
    using Evidence = VrelV2OriginalReceipt::Evidence;
    const QPointer<KavroCameraService> self(this);

    // Identity: refused with nothing changed.
    if (!m_pending)
        throw VrelV2PeerFailure::identity();
    const std::optional<QString> account = signedInAccount();
    if (!account || *account != m_pending->accountID)
        throw VrelV2PeerFailure::identity();
    if (!m_pending->projectID || *m_pending->projectID != projectID)
        throw VrelV2PeerFailure::identity();
    if (captureID && *captureID != m_pending->captureID)
        throw VrelV2PeerFailure::identity();
    Pending copy = *m_pending;

    beginCollection(copy, projectID, CollectionPhase::stopping);

    std::exception_ptr failure;
    try {
        if (copy.source == Source::local) {
            QCoro::Task<VrelV2OriginalReceipt> finishing = finishTake(projectID);
            co_await finishing;
            if (!self)
                throw VrelV2PeerFailure::identity();
        } else {
            m_phase = Phase::finishing;
            publish();
            QCoro::Task<void> stopping = stopSonyCamera();
            co_await stopping;
            if (!self)
                throw VrelV2PeerFailure::identity();
            self->publishCollectionProgress(CollectionPhase::finalizing, copy, std::nullopt);

            QCoro::Task<QList<SonyCameraMovie>> listing =
                self->listNewSonyMovies(copy.baseline, sonyOriginalPendingSentence());
            const QList<SonyCameraMovie> fresh = co_await listing;
            if (!self)
                throw VrelV2PeerFailure::identity();
            // A choice made before stays; one new movie is the original;
            // several are the user's to choose from.
            if (copy.selectedSonyObjectID) {
                self->m_sonyCandidates.clear();
            } else if (fresh.size() == 1) {
                const SonyCameraMovie& movie = fresh.first();
                copy.selectedSonyObjectID = movie.objectKey();
                copy.selectedSonyEvidence = Evidence::soleNewSonyObject;
                copy.selectedSonySlot = movie.slot;
                copy.selectedSonyQueryTime = movie.queryTime;
                self->m_sonyCandidates.clear();
            } else {
                self->m_sonyCandidates = fresh;
            }
            self->publish();
        }

        self->commitStop(copy);
        self->m_phase = Phase::awaitingCollection;
        self->m_originalCollectionProgress.reset();
        self->m_status = takeStoppedStatus();
        self->publish();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        std::rethrow_exception(failure);

    // A take of this computer's camera that never wrote a movie, or whose
    // movie holds no playable sample, can never be recovered; without a stop
    // time it could not be set aside either and would block every later REC.
    // Its stop is recorded, its files stay, the failure stands.
    if (copy.source == Source::local && (recordedNoMovie(failure) || heldNoPlayableSample(failure))) {
        try {
            commitStop(copy);
        } catch (...) {
            failure = std::current_exception();
        }
    }

    failTake(copy, sentenceOf(failure));
    std::rethrow_exception(failure);
}

} // namespace kavro
