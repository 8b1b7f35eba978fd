// The Sony original of a stopped take: the user's pick among the movies new
// since REC, recorded in the pending record, and the import of a movie from
// the card into "Sony Originals" of the account's camera folder, verified
// into the take's receipt.
//
// The destination folder is built from the application-data folder with its
// symbolic links resolved once, so a home reached through a link works; the
// Sony staging writer then refuses any folder below it that is not its own
// real path, so a link planted inside "KavroVrel/…" still stops the copy.

#include "camera/KavroCameraService.h"
#include "camera/KavroCameraServiceSupport.h"

#include "account/VrelV2Account.h"
#include "base/Files.h"
#include "base/UuidText.h"
#include "platform/StandardFolders.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QFileInfo>
#include <QtCore/QPointer>

#include <cerrno>

namespace kavro {

using camera_detail::sentenceOf;

namespace {

// The application-data folder with every symbolic link resolved; created
// when it does not exist yet (canonicalFilePath answers nothing for it then).
QString resolvedApplicationData()
{
    const QString folder = standardFolder(StandardFolder::applicationSupport);
    if (folder.isEmpty())
        throw FileError(FileError::Kind::notFound, FileOperation::createFolder, folder, ENOENT);
    QString resolved = QFileInfo(folder).canonicalFilePath();
    if (resolved.isEmpty()) {
        createFolder(folder);
        resolved = QFileInfo(folder).canonicalFilePath();
    }
    if (resolved.isEmpty())
        throw FileError(FileError::Kind::notFound, FileOperation::createFolder, folder, ENOENT);
    return resolved;
}

} // namespace

QString KavroCameraService::sonyOriginalsFolder(const QString& accountID)
{
    return resolvedApplicationData() + QLatin1Char('/') + accountFolderPath(accountID) + QLatin1Char('/')
        + sonyOriginalsFolderName();
}

QString KavroCameraService::newSonyOriginalFileName(const QUuid& captureID)
{
    return uuidUpperString(captureID) + QLatin1Char('-') + uuidUpperString(QUuid::createUuid()) + QStringLiteral(".mp4");
}

bool KavroCameraService::isSonyOriginalName(const QString& name, const QUuid& captureID)
{
    const QString prefix = uuidUpperString(captureID) + QLatin1Char('-');
    const QString suffix = QStringLiteral(".mp4");
    if (!name.startsWith(prefix) || !name.endsWith(suffix))
        return false;
    const QString copy = name.mid(prefix.size(), name.size() - prefix.size() - suffix.size());
    const QUuid copyID(copy);
    return !copyID.isNull() && uuidUpperString(copyID) == copy;
}

QCoro::Task<void> KavroCameraService::chooseSonyOriginal(SonyCameraMovie movie, QUuid projectID)
{
    const QPointer<KavroCameraService> self(this);
    if (!m_pending || !m_pending->stoppedAt || m_pending->source != Source::sony)
        throw VrelV2PeerFailure::identity();
    Pending record = *m_pending;
    const std::optional<QString> account = signedInAccount();
    if (!account || *account != record.accountID)
        throw VrelV2PeerFailure::identity();
    if (!record.projectID || *record.projectID != projectID)
        throw VrelV2PeerFailure::identity();
    const QString key = movie.objectKey();
    // The published candidate stands for the pick: its slot and listing are
    // what the camera showed, whatever else the caller's copy carries.
    std::optional<SonyCameraMovie> candidate;
    for (const SonyCameraMovie& offered : std::as_const(m_sonyCandidates)) {
        if (offered.objectKey() == key) {
            candidate = offered;
            break;
        }
    }
    if (!candidate)
        throw VrelV2PeerFailure::identity();
    // A movie that was on the card before REC is never this take.
    if (record.baseline.contains(key))
        throw VrelV2PeerFailure::identity();

    QCoro::Task<void> confirming = m_sony->confirmMovie(*candidate);
    co_await confirming;
    // The take or the account may have changed while the camera answered.
    if (!self || !self->m_pending || self->m_pending->captureID != record.captureID)
        throw VrelV2PeerFailure::identity();
    const std::optional<QString> now = self->signedInAccount();
    if (!now || *now != record.accountID)
        throw VrelV2PeerFailure::identity();

    record.selectedSonyObjectID = key;
    record.selectedSonyEvidence = VrelV2OriginalReceipt::Evidence::userReviewedSonyObject;
    record.selectedSonySlot = candidate->slot;
    record.selectedSonyQueryTime = candidate->queryTime;
    self->writePending(record);
    self->m_sonyCandidates.clear();
    self->m_error.reset();
    self->publish();
}

QCoro::Task<VrelV2OriginalReceipt> KavroCameraService::importSonyOriginal(SonyCameraMovie movie, Pending pending,
                                                                          VrelV2OriginalReceipt::Evidence evidence)
{
    using CollectionPhase = KavroOriginalCollectionProgress::Phase;
    const QPointer<KavroCameraService> self(this);

    // A collection of this capture that has not failed goes on under its own
    // operation; anything else starts a new one. A record of an account that
    // is no longer signed in gets none: it must not replace the progress the
    // signed-in account sees.
    const bool current = m_originalCollectionProgress && m_originalCollectionProgress->captureID == pending.captureID
        && m_originalCollectionProgress->phase != CollectionPhase::failed;
    const std::optional<QString> account = signedInAccount();
    if (!current && pending.projectID && account && *account == pending.accountID)
        beginCollection(pending, *pending.projectID, CollectionPhase::preparingTransfer);
    publishCollectionProgress(CollectionPhase::preparingTransfer, pending, std::nullopt);
    const std::optional<QUuid> operationID = m_originalCollectionProgress
        ? std::optional<QUuid>(m_originalCollectionProgress->operationID)
        : std::nullopt;

    std::exception_ptr failure;
    try {
        QCoro::Task<void> confirming = m_sony->confirmMovie(movie);
        co_await confirming;
        if (!self)
            throw VrelV2PeerFailure::identity();

        // The record's own account folder: a file of this take never lands
        // in the folder of whoever signed in meanwhile.
        const QString folder = sonyOriginalsFolder(pending.accountID);
        createFolder(folder);
        const QString destination = folder + QLatin1Char('/') + newSonyOriginalFileName(pending.captureID);

        QCoro::Task<SonyOriginalTransferResult> copying = self->m_sony->importOriginal(movie, destination);
        co_await copying;
        if (!self)
            throw VrelV2PeerFailure::identity();

        QCoro::Task<VrelV2OriginalReceipt> verifying =
            self->verifyOriginal(destination, pending, movie.objectKey(), evidence);
        const VrelV2OriginalReceipt receipt = co_await verifying;
        co_return receipt;
    } catch (...) {
        failure = std::current_exception();
    }

    // Marked only while the published progress is still this import's: a
    // newer collection keeps its own state. Files already written stay.
    if (self && operationID && self->m_originalCollectionProgress
        && self->m_originalCollectionProgress->operationID == *operationID)
        self->publishCollectionProgress(CollectionPhase::failed, pending, sentenceOf(failure));
    std::rethrow_exception(failure);
}

} // namespace kavro
