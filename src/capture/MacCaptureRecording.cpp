// REC and STOP of the local camera, the sidecar record written before the
// camera starts, finalization with a receipt, the stored-receipt lookup and
// recovery of retained movies.
#include "capture/MacCaptureController.h"

#include "account/VrelV2Account.h"
#include "base/Async.h"
#include "base/FileDigest.h"
#include "base/Files.h"
#include "base/UuidText.h"
#include "capture/MacCaptureDriver.h"
#include "media/MediaProbe.h"
#include "model/KavroCameraError.h"
#include "model/PlayableOriginal.h"
#include "platform/AccountKey.h"
#include "platform/StandardFolders.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <sys/stat.h>

#include <cerrno>

namespace kavro {

namespace {

// A sidecar is a few hundred bytes; anything far larger is not ours.
constexpr qint64 kSidecarLimit = 1 << 20;

// Turns a caught failure into the sentence stored in m_error. The project's Error gives its own
// message, and a standard exception gives its what() text decoded from the local 8-bit encoding.
// Anything else falls back to the transition sentence, so every failure path always has some text
// to show.
QString failureText(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.message();
    } catch (const std::exception& error) {
        return QString::fromLocal8Bit(error.what());
    } catch (...) {
        return MacCaptureController::CaptureError::transitionSentence();
    }
}

// Makes the path absolute and cleans out "." and ".." segments, so that a path reported by the
// writer and the path built from the captures folder compare equal even when they are spelled
// differently.
QString standardized(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// Whether anything (a link included) is at `path`; an error other than
// "nothing there" is thrown.
bool itemExists(const QString& path)
{
    // Uses lstat rather than stat, so a symbolic link counts as present even when it dangles. A
    // file named for the take therefore blocks REC however it got there.
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) == 0)
        return true;
    const int error = errno;
    if (error == ENOENT)
        return false;
    throw FileError(FileError::Kind::failed, FileOperation::read, path, error);
}

// Reads the sidecar with a cap of kSidecarLimit bytes and decodes it into a CaptureRecord. A read
// or decode failure leaves this function as an exception, and each caller chooses whether to pass
// it on or swallow it.
MacCaptureController::CaptureRecord readSidecar(const QString& path)
{
    const QByteArray data = readSmallFile(path, kSidecarLimit);
    return JsonReader::decode<MacCaptureController::CaptureRecord>(data);
}

// Writes the whole record through writeFileAtomically each time. This happens first before
// dispatch, with no receipt, and again after finalization or recovery, with the receipt filled in.
void writeSidecar(const QString& path, const MacCaptureController::CaptureRecord& record)
{
    writeFileAtomically(path, JsonWriter::encode(record));
}

} // namespace

// --- Texts --------------------------------------------------------------------

QString MacCaptureController::alreadyDispatchedSentence()
{
    // Used when a take's sidecar or movie already exists. REC refuses without touching either
    // file, and recoverOriginal is the way forward.
    return QStringLiteral("This capture was already dispatched. Recover it instead of repeating REC.");
}

QString MacCaptureController::recTimeoutSentence()
{
    // recTimedOut resumes a REC caller with this when no start acknowledgement arrived within
    // recAcknowledgement. The take stays active.
    return QStringLiteral("REC acknowledgment timed out. Capture remains uncertain; stop and recover locally.");
}

QString MacCaptureController::stopTimeoutSentence()
{
    // stopTimedOut resumes a STOP caller with this. The take stays active, so only recoverOriginal
    // or a late finalize can end it.
    return QStringLiteral("STOP/finalization is uncertain. Retain the original and recover before continuing.");
}

QString MacCaptureController::acknowledgedStatus()
{
    return QStringLiteral("Recording acknowledged by the camera delegate.");
}

QString MacCaptureController::notPlayableSentence()
{
    return QStringLiteral("Camera original is not a finalized playable video.");
}

QString MacCaptureController::finalizedStatus()
{
    return QStringLiteral("Original finalized, hashed and durably acknowledged.");
}

QString MacCaptureController::finishedBeforeAcknowledgementSentence()
{
    // finalize fails a REC caller that is still waiting with this when the movie finished, and was
    // finalized, before acknowledgeStart ran.
    return QStringLiteral("Capture finished before REC was acknowledged.");
}

QString MacCaptureController::finalizationFailedStatus()
{
    return QStringLiteral("Original retained; finalization requires recovery.");
}

QString MacCaptureController::recoveredWithoutAcknowledgementSentence()
{
    // recoverOriginal resumes a REC caller that is still waiting with this when recovery ends the
    // take first.
    return QStringLiteral("The stopped original was recovered without a REC acknowledgment.");
}

QString MacCaptureController::recoveredStatus()
{
    return QStringLiteral("Retained original verified and recovered.");
}

// --- Records and folders -----------------------------------------------------

QString MacCaptureController::capturesDirectory(const QString& accountID)
{
    // One folder per account under application support, with accountKey(accountID) as the folder
    // name. The same account always yields the same folder, so sidecar and movie lookups made by
    // separate calls meet.
    return standardPath(StandardFolder::applicationSupport,
                        QStringLiteral("KavroVrel/Accounts/") + accountKey(accountID) + QStringLiteral("/Captures"));
}

QString MacCaptureController::movieFileName(const QUuid& captureID)
{
    // The movie and its sidecar share the upper-case UUID as their stem, so one capture ID names
    // both files; only the extension differs.
    return uuidUpperString(captureID) + QStringLiteral(".mov");
}

QString MacCaptureController::sidecarFileName(const QUuid& captureID)
{
    return uuidUpperString(captureID) + QStringLiteral(".json");
}

// The receipt is read as optional because the first sidecar is written before recording starts and
// has none.
MacCaptureController::CaptureRecord MacCaptureController::CaptureRecord::fromJson(const JsonReader& reader)
{
    CaptureRecord record;
    record.accountID = reader.read<QString>("accountID");
    record.captureID = reader.read<QUuid>("captureID");
    record.deviceID = reader.read<QString>("deviceID");
    record.fileName = reader.read<QString>("fileName");
    record.receipt = reader.readOptional<VrelV2OriginalReceipt>("receipt");
    return record;
}

void MacCaptureController::CaptureRecord::toJson(JsonWriter& writer) const
{
    writer.write("accountID", accountID);
    writer.write("captureID", captureID);
    writer.write("deviceID", deviceID);
    writer.write("fileName", fileName);
    writer.write("receipt", receipt);
}

// Resumes at most once: a timeout after an acknowledgement, or a finalize after a recovery, is
// ignored here. The failure, or its absence, is kept for the awaiting side.
void MacCaptureController::Wait::resume(std::exception_ptr failure)
{
    if (m_resumed)
        return;
    m_resumed = true;
    m_failure = std::move(failure);
    // The handle is exchanged for null so it can be resumed only once. If nothing is suspended
    // yet, only the result is stored.
    if (const std::coroutine_handle<> handle = std::exchange(m_handle, nullptr)) {
        // From the event loop, so that the resumer's remaining steps run first.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
}

// Reads the live session on each call, which lets callers detect an account switch across their
// awaits.
std::optional<QString> MacCaptureController::signedInAccount() const
{
    if (const auto& session = m_account.session())
        return session->accountID;
    return std::nullopt;
}

// --- REC ------------------------------------------------------------------------

QCoro::Task<void> MacCaptureController::startSectionRecording(QUuid captureID)
{
    // A new REC first clears any earlier rejection marker.
    if (m_rejectedCaptureID) {
        m_rejectedCaptureID.reset();
        emit changed();
    }
    const std::optional<QString> account = signedInAccount();
    // Any of these flags means the camera is busy with another REC, a STOP, a preview preparation,
    // a control change or an unfinished take.
    const bool underWay = m_isRecording || m_isTransitioning || m_previewPreparing || m_controlsBusy || m_active;
    if (underWay || !account || !m_selectedID) {
        // The rejection marker is set only while no take is in flight. A REC that collides with a
        // running take is refused without being marked.
        if (!m_active && !m_isRecording && !m_isTransitioning) {
            m_rejectedCaptureID = captureID;
            emit changed();
        }
        // Without a camera to record with, waiting for a state change does
        // not help: the user must choose one.
        if (!underWay && account && !m_selectedID)
            throw CaptureError::input();
        throw CaptureError::transition();
    }
    const QString accountID = *account;
    const QString deviceID = *m_selectedID;
    // The QPointer lets each resumption notice that the controller was destroyed while suspended,
    // and no member is touched after that.
    QPointer<MacCaptureController> self(this);
    // Set before the first await, so a second REC arriving meanwhile sees underWay and is refused.
    m_isTransitioning = true;
    m_error.reset();
    emit changed();

    std::exception_ptr failure;
    // Set when the refusal was that this identity's files exist already: they
    // may come from an earlier run that did hand it to the movie writer, so
    // it is never called "not dispatched".
    bool filesExisted = false;
    try {
        // The camera permission is asked for first, then the microphone. Either refusal is an
        // input error, thrown before any file exists.
        auto cameraAccess = m_permissions->requestAccess(CaptureMedium::camera);
        const bool camera = co_await cameraAccess;
        if (!self)
            throw CaptureError::transition();
        if (!camera)
            throw CaptureError::input();
        auto microphoneAccess = m_permissions->requestAccess(CaptureMedium::microphone);
        const bool microphone = co_await microphoneAccess;
        if (!self)
            throw CaptureError::transition();
        if (!microphone)
            throw CaptureError::input();
        auto configuration = prepare(deviceID);
        co_await configuration;
        if (!self)
            throw CaptureError::transition();
        // If the account changed during the awaits, the take is abandoned before anything is
        // written into either account's folder.
        if (signedInAccount() != accountID)
            throw CaptureError::transition();

        const QString folder = capturesDirectory(accountID);
        createFolder(folder);
        CaptureRecord record{accountID, captureID, deviceID, movieFileName(captureID), std::nullopt};
        const QString sidecar = folder + QLatin1Char('/') + sidecarFileName(captureID);
        const QString movie = folder + QLatin1Char('/') + record.fileName;
        // Both files are checked because either one may survive an earlier run for this capture
        // ID. Nothing is overwritten.
        if (itemExists(sidecar) || itemExists(movie)) {
            filesExisted = true;
            throw CaptureError::message(alreadyDispatchedSentence());
        }
        // The sidecar is written before startRecording, so a take handed to the writer always has
        // a record recoverOriginal can match. From m_active onward, the failure path keeps
        // m_isTransitioning set.
        writeSidecar(sidecar, record);
        m_active = record;
        emit changed();

        // Dispatch: nothing suspends between storing the wait and starting.
        const auto wait = std::make_shared<Wait>();
        // The wait and the dispatched ID are stored before startRecording, with no suspension in
        // between. An acknowledgement or refusal therefore always finds the wait, and the failure
        // path knows the take was handed to the writer.
        m_startWait = wait;
        m_dispatchedCaptureID = captureID;
        m_driver->startRecording(movie);
        // The timer captures the capture ID. recTimedOut ignores it if the take has changed or the
        // wait was already resumed.
        QTimer::singleShot(m_timeouts.recAcknowledgement, this, [this, captureID] { recTimedOut(captureID); });
        co_await wait->suspended();
        if (!self)
            throw CaptureError::transition();
    } catch (...) {
        failure = std::current_exception();
    }
    // Success means acknowledgeStart resumed the wait without a failure and already updated the
    // flags.
    if (!failure)
        co_return;
    // With the controller gone, no state is touched; the failure is only passed on.
    if (!self)
        std::rethrow_exception(failure);
    // Only a take never handed to the writer, and not refused for existing files, is marked
    // rejected. For example, a denied camera is marked, but a REC timeout after dispatch is not.
    if (m_dispatchedCaptureID != captureID && !filesExisted)
        m_rejectedCaptureID = captureID;
    // Once the sidecar exists, the take stays active and transitioning until finalize or
    // recoverOriginal settles it. Before that point the flag is simply cleared.
    if (!m_active)
        m_isTransitioning = false;
    m_error = failureText(failure);
    emit changed();
    std::rethrow_exception(failure);
}

void MacCaptureController::recTimedOut(const QUuid& captureID)
{
    if (!m_active || m_active->captureID != captureID || !m_startWait)
        return;
    std::exchange(m_startWait, nullptr)->resume(std::make_exception_ptr(CaptureError::message(recTimeoutSentence())));
}

// Reports for any other path are ignored. The cheap file-name test runs first, then the comparison
// of full standardized paths.
void MacCaptureController::acknowledgeStart(const QString& path)
{
    if (!m_active)
        return;
    if (QFileInfo(path).fileName() != m_active->fileName)
        return;
    if (standardized(path) != standardized(capturesDirectory(m_active->accountID) + QLatin1Char('/') + m_active->fileName))
        return;
    m_isRecording = true;
    // Stays transitioning when a STOP is already waiting, such as one issued before the start
    // acknowledgement arrived.
    m_isTransitioning = m_stopWait != nullptr;
    m_status = acknowledgedStatus();
    emit changed();
    // The wait may already be gone after a REC timeout; the take is still marked as recording.
    if (const std::shared_ptr<Wait> wait = std::exchange(m_startWait, nullptr))
        wait->resume();
}

void MacCaptureController::refuseStart(const QString& path, const QString& errorText)
{
    // Ignored once recording is acknowledged or the start wait is settled. A refusal does not
    // reset m_active, so the take still needs recovery.
    if (!m_active || m_isRecording || !m_startWait)
        return;
    if (standardized(path) != standardized(capturesDirectory(m_active->accountID) + QLatin1Char('/') + m_active->fileName))
        return;
    m_error = errorText;
    emit changed();
    std::exchange(m_startWait, nullptr)->resume(std::make_exception_ptr(CaptureError::message(errorText)));
}

// --- STOP -----------------------------------------------------------------------

QCoro::Task<void> MacCaptureController::stopSectionRecording(QUuid captureID)
{
    // STOP is accepted only for the active take, and only one STOP at a time.
    if (!m_active || m_active->captureID != captureID)
        throw CaptureError::transition();
    if (m_stopWait)
        throw CaptureError::transition();
    m_isTransitioning = true;
    emit changed();
    const auto wait = std::make_shared<Wait>();
    m_stopWait = wait;
    // stopRecording returns at once. The wait is resumed later by finalize, stopTimedOut or
    // recoverOriginal, whichever comes first.
    m_driver->stopRecording();
    QTimer::singleShot(m_timeouts.stopFinalization, this, [this, captureID] { stopTimedOut(captureID); });
    co_await wait->suspended();
}

void MacCaptureController::stopTimedOut(const QUuid& captureID)
{
    if (!m_active || m_active->captureID != captureID || !m_stopWait)
        return;
    std::exchange(m_stopWait, nullptr)->resume(std::make_exception_ptr(CaptureError::message(stopTimeoutSentence())));
}

// --- Finalization -----------------------------------------------------------------

QCoro::Task<void> MacCaptureController::finalize(QString path, std::optional<QString> errorText)
{
    // Receives the shape of the driver's finished report: a path and optional error text. It does
    // nothing without an active take or for a path other than that take's movie.
    if (!m_active)
        co_return;
    CaptureRecord record = *m_active;
    const QString folder = capturesDirectory(record.accountID);
    if (standardized(path) != standardized(folder + QLatin1Char('/') + record.fileName))
        co_return;
    QPointer<MacCaptureController> self(this);
    m_isRecording = false;
    m_isTransitioning = true;
    // m_finalizing makes recoverOriginal refuse while the probe and the hash are awaited.
    m_finalizing = true;
    emit changed();

    std::exception_ptr failure;
    try {
        // A writer error goes straight to the failure path. The movie and sidecar stay on disk for
        // recovery.
        if (errorText)
            throw CaptureError::message(*errorText);
        try {
            // Duration and a video track; sound is not required here.
            auto probing = probePlayableMovieOffMain(path);
            co_await probing;
        } catch (const MediaProbeError& error) {
            if (error.isUnplayableMovie())
                throw CaptureError::message(notPlayableSentence());
            throw;
        }
        // If the controller was destroyed, there is no one to report to, so the take ends
        // silently.
        if (!self)
            co_return;
        struct stat status {};
        if (::stat(QFile::encodeName(path).constData(), &status) != 0)
            throw FileError(FileError::Kind::failed, FileOperation::read, path, errno);
        // An empty file counts as a transition failure, not as a finalized original.
        if (status.st_size <= 0)
            throw CaptureError::transition();
        const qint64 bytes = static_cast<qint64>(status.st_size);
        auto hashing = fileSHA256HexOffMain(path);
        const QString digest = co_await hashing;
        if (!self)
            co_return;

        VrelV2OriginalReceipt receipt;
        receipt.captureID = record.captureID;
        // For example, device "ABC" gives "mac-local-ABC". The object ID equals the file stem, so
        // the receipt names the same capture as both files.
        receipt.sourceDeviceID = QStringLiteral("mac-local-") + record.deviceID;
        receipt.sourceObjectID = uuidUpperString(record.captureID);
        receipt.bytes = bytes;
        receipt.localURL = standardized(path);
        receipt.sha256 = digest;
        receipt.evidence = VrelV2OriginalReceipt::Evidence::localCaptureDelegate;
        record.receipt = receipt;
        // The receipt is stored in the sidecar before the take is cleared, which lets
        // finalizedReceipt find it later.
        writeSidecar(folder + QLatin1Char('/') + sidecarFileName(record.captureID), record);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;

    // On failure, m_active and m_isTransitioning stay set, so every later REC is refused until
    // recoverOriginal settles the take. Both waits receive the same failure.
    if (failure) {
        m_error = failureText(failure);
        m_status = finalizationFailedStatus();
        if (const std::shared_ptr<Wait> wait = std::exchange(m_startWait, nullptr))
            wait->resume(failure);
        if (const std::shared_ptr<Wait> wait = std::exchange(m_stopWait, nullptr))
            wait->resume(failure);
        m_finalizing = false;
        emit changed();
        co_return;
    }
    m_active.reset();
    m_isTransitioning = false;
    m_status = finalizedStatus();
    // A start wait still pending here means the movie finished before its acknowledgement. The REC
    // caller fails even though the original is finalized.
    if (const std::shared_ptr<Wait> wait = std::exchange(m_startWait, nullptr))
        wait->resume(std::make_exception_ptr(CaptureError::message(finishedBeforeAcknowledgementSentence())));
    if (const std::shared_ptr<Wait> wait = std::exchange(m_stopWait, nullptr))
        wait->resume();
    m_finalizing = false;
    emit changed();
}

// --- Stored receipt -------------------------------------------------------------

std::optional<VrelV2OriginalReceipt> MacCaptureController::finalizedReceipt(const QUuid& captureID) const
{
    // Never throws for a missing or unreadable sidecar; every doubt yields nullopt.
    const std::optional<QString> account = signedInAccount();
    if (!account)
        return std::nullopt;
    const QString folder = capturesDirectory(*account);
    CaptureRecord record;
    try {
        record = readSidecar(folder + QLatin1Char('/') + sidecarFileName(captureID));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Rejects a sidecar whose contents name another account, capture or file, such as one copied
    // over from another capture.
    if (record.accountID != *account || record.captureID != captureID || record.fileName != movieFileName(captureID))
        return std::nullopt;
    if (!record.receipt)
        return std::nullopt;
    const VrelV2OriginalReceipt& receipt = *record.receipt;
    if (!receiptNamesLocalCapture(receipt, captureID, folder + QLatin1Char('/') + record.fileName))
        return std::nullopt;
    return receipt;
}

// --- Recovery -------------------------------------------------------------------

QCoro::Task<void> MacCaptureController::confirmStopped()
{
    // The driver fails with transition while a movie is being recorded, so recovery never reads a
    // file that is still being written.
    auto confirmation = m_driver->confirmNotRecording();
    co_await confirmation;
}

QCoro::Task<VrelV2OriginalReceipt> MacCaptureController::recoverOriginal(QUuid captureID)
{
    // These refusals come before any await. The same conditions are checked again after each
    // await.
    if (m_finalizing)
        throw CaptureError::transition();
    const std::optional<QString> account = signedInAccount();
    if (!account)
        throw CaptureError::transition();
    const QString accountID = *account;
    if (m_active && m_active->captureID != captureID)
        throw CaptureError::transition();
    QPointer<MacCaptureController> self(this);

    auto confirmation = confirmStopped();
    co_await confirmation;
    if (!self)
        throw CaptureError::transition();

    const QString folder = capturesDirectory(accountID);
    const QString sidecar = folder + QLatin1Char('/') + sidecarFileName(captureID);
    const QString movie = folder + QLatin1Char('/') + movieFileName(captureID);
    const auto matches = [&](const CaptureRecord& record) {
        return record.accountID == accountID && record.captureID == captureID
               && record.fileName == movieFileName(captureID);
    };

    // Checks for the movie itself, whether or not a sidecar exists.
    if (!itemExists(movie)) {
        // The writer never made this take's movie: nothing can ever be
        // recovered, so the take ends here instead of blocking every later
        // REC. Its record stays as it is.
        if (itemExists(sidecar) && !matches(readSidecar(sidecar)))
            throw CaptureError::transition();
        if (m_finalizing || (m_active && m_active->captureID != captureID))
            throw CaptureError::transition();
        const auto failure = std::make_exception_ptr(CaptureError::noMovie());
        // Only a take active for this capture is dropped. Its waits receive the same noMovie
        // failure that the caller gets.
        if (m_active) {
            m_active.reset();
            m_isRecording = false;
            m_isTransitioning = false;
            if (const std::shared_ptr<Wait> wait = std::exchange(m_startWait, nullptr))
                wait->resume(failure);
            if (const std::shared_ptr<Wait> wait = std::exchange(m_stopWait, nullptr))
                wait->resume(failure);
        }
        m_error = CaptureError::noMovieSentence();
        emit changed();
        std::rethrow_exception(failure);
    }

    // A movie without a sidecar is not recovered: the read failure is passed on. A sidecar for
    // something else is refused as a transition.
    CaptureRecord record = readSidecar(sidecar);
    if (!matches(record))
        throw CaptureError::transition();

    MeasuredOriginal measured;
    try {
        // validatePlayableOriginal measures the file, supplying the byte count and SHA-256 used
        // below.
        auto validation = validatePlayableOriginal(movie);
        measured = co_await validation;
    } catch (const MediaProbeError& error) {
        // A movie too damaged to open plays no more than one without
        // picture or sound: the take is answered the same way.
        if (error.kind() != MediaProbeError::Kind::notAMovie)
            throw;
        throw KavroCameraError::message(unplayableOriginalSentence());
    }
    if (!self)
        throw CaptureError::transition();
    // An account switch during validation is refused as an unverified peer, not as a transition.
    if (signedInAccount() != accountID)
        throw VrelV2PeerFailure::unverifiedPeer();
    // A finished event or another REC may have come while the file was
    // checked: neither may be overtaken.
    if (m_finalizing || (m_active && m_active->captureID != captureID))
        throw CaptureError::transition();

    VrelV2OriginalReceipt receipt;
    // Without a stored receipt, one is built from the measurement with recovered-file evidence and
    // saved. An existing receipt must name this capture and match the measured file.
    if (!record.receipt) {
        receipt.captureID = captureID;
        receipt.sourceDeviceID = QStringLiteral("mac-local-") + record.deviceID;
        receipt.sourceObjectID = uuidUpperString(captureID);
        receipt.bytes = measured.bytes;
        receipt.localURL = standardized(movie);
        receipt.sha256 = measured.sha256;
        receipt.evidence = VrelV2OriginalReceipt::Evidence::recoveredPlayableLocalFile;
        record.receipt = receipt;
        writeSidecar(sidecar, record);
    } else {
        receipt = *record.receipt;
        if (!receiptNamesLocalCapture(receipt, captureID, movie) || !receiptMatchesFile(receipt, measured))
            throw CaptureError::transition();
    }

    // Settles an active take the way finalize does: a pending REC fails with the recovery
    // sentence, and a pending STOP succeeds.
    if (m_active) {
        m_active.reset();
        m_isRecording = false;
        m_isTransitioning = false;
        if (const std::shared_ptr<Wait> wait = std::exchange(m_startWait, nullptr))
            wait->resume(std::make_exception_ptr(CaptureError::message(recoveredWithoutAcknowledgementSentence())));
        if (const std::shared_ptr<Wait> wait = std::exchange(m_stopWait, nullptr))
            wait->resume();
    }
    m_status = recoveredStatus();
    emit changed();
    // The receipt is returned even when no take was active in this controller.
    co_return receipt;
}

} // namespace kavro
