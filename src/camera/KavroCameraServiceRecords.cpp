// The records of the account's camera folder: the pending capture, the takes
// set aside by Start Over, the identities that never reached a camera, and
// the saved orientation.
//
//   <application data>/KavroVrel/Camera/<account digest>/
//     pending.json                       the take in hand
//     Retained Takes/<CAPTURE>.json      a stopped take set aside
//     <CAPTURE>.not-dispatched.json      an identity retired before dispatch
//     <CAPTURE>.receipt.json             a verified original's receipt
//     Sony Originals/                    imported Sony originals
//
// The folder is derived from the signed-in account at every use. File names
// are made from UUIDs, never from text read out of a record.

#include "camera/KavroCameraService.h"
#include "camera/KavroCameraServiceSupport.h"

#include "account/VrelV2Account.h"
#include "base/Files.h"
#include "base/UuidText.h"
#include "platform/AccountKey.h"
#include "platform/SettingsStore.h"
#include "platform/StandardFolders.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cerrno>

namespace kavro {

using camera_detail::readRecord;

KavroCameraService::Pending KavroCameraService::Pending::fromJson(const JsonReader& reader)
{
    Pending record;
    record.accountID = reader.read<QString>("accountID");
    record.captureID = reader.read<QUuid>("captureID");
    record.source = reader.read<SourceValue>("source");
    record.projectID = reader.readOptional<QUuid>("projectID");
    record.baseline = reader.read<QList<QString>>("baseline");
    record.createdAt = reader.read<Date>("createdAt");
    record.stoppedAt = reader.readOptional<Date>("stoppedAt");
    record.selectedSonyObjectID = reader.readOptional<QString>("selectedSonyObjectID");
    record.selectedSonyEvidence = reader.readOptional<VrelV2OriginalReceipt::Evidence>("selectedSonyEvidence");
    record.selectedSonySlot = reader.readOptional<qint64>("selectedSonySlot");
    record.selectedSonyQueryTime = reader.readOptional<quint64>("selectedSonyQueryTime");
    return record;
}

void KavroCameraService::Pending::toJson(JsonWriter& writer) const
{
    writer.write("accountID", accountID);
    writer.write("captureID", captureID);
    writer.write("source", source);
    writer.write("projectID", projectID);
    writer.write("baseline", baseline);
    writer.write("createdAt", createdAt);
    writer.write("stoppedAt", stoppedAt);
    writer.write("selectedSonyObjectID", selectedSonyObjectID);
    writer.write("selectedSonyEvidence", selectedSonyEvidence);
    writer.write("selectedSonySlot", selectedSonySlot);
    writer.write("selectedSonyQueryTime", selectedSonyQueryTime);
}

KavroCameraService::RetiredCapture KavroCameraService::RetiredCapture::fromJson(const JsonReader& reader)
{
    RetiredCapture record;
    record.accountID = reader.read<QString>("accountID");
    record.projectID = reader.read<QUuid>("projectID");
    record.captureID = reader.read<QUuid>("captureID");
    return record;
}

void KavroCameraService::RetiredCapture::toJson(JsonWriter& writer) const
{
    writer.write("accountID", accountID);
    writer.write("projectID", projectID);
    writer.write("captureID", captureID);
}

QString KavroCameraService::accountFolderPath(const std::optional<QString>& accountID)
{
    return QStringLiteral("KavroVrel/Camera/") + accountDigest(accountID);
}

QString KavroCameraService::accountFolder() const
{
    return standardPath(StandardFolder::applicationSupport, accountFolderPath(signedInAccount()));
}

QString KavroCameraService::pendingURL() const
{
    return accountFolder() + QLatin1Char('/') + pendingFileName();
}

QString KavroCameraService::retainedTakeURL(const QUuid& captureID) const
{
    return accountFolder() + QLatin1Char('/') + retainedTakesFolderName() + QLatin1Char('/')
        + uuidUpperString(captureID) + QStringLiteral(".json");
}

QString KavroCameraService::notDispatchedURL(const QUuid& captureID) const
{
    return accountFolder() + QLatin1Char('/') + uuidUpperString(captureID) + QStringLiteral(".not-dispatched.json");
}

QString KavroCameraService::receiptURL(const QUuid& captureID) const
{
    return accountFolder() + QLatin1Char('/') + uuidUpperString(captureID) + QStringLiteral(".receipt.json");
}

void KavroCameraService::writePending(const Pending& record)
{
    const std::optional<QString> account = signedInAccount();
    if (!account || *account != record.accountID)
        throw VrelV2PeerFailure::identity();
    const QByteArray bytes = JsonWriter::encode(record);
    const QString path = pendingURL();
    // REC made the folder; a folder that is gone means the record went with
    // it, and writing one here would bring back a take nobody holds.
    if (!QFileInfo(accountFolder()).isDir())
        throw FileError(FileError::Kind::notFound, FileOperation::write, path, ENOENT);
    writeFileAtomically(path, bytes);
    m_pending = record;
    publish();
}

void KavroCameraService::writeNotDispatched(const QString& accountID, const QUuid& projectID, const QUuid& captureID)
{
    const std::optional<QString> account = signedInAccount();
    if (!account || *account != accountID)
        throw VrelV2PeerFailure::unverifiedPeer();
    const QByteArray bytes = JsonWriter::encode(RetiredCapture{accountID, projectID, captureID});
    createFolder(accountFolder());
    writeFileAtomically(notDispatchedURL(captureID), bytes);
}

void KavroCameraService::startOver(const QUuid& projectID, const QUuid& captureID)
{
    if (!m_pending || !m_pending->stoppedAt || m_pending->captureID != captureID || !m_pending->projectID
        || *m_pending->projectID != projectID)
        throw VrelV2PeerFailure::identity();
    const std::optional<QString> account = signedInAccount();
    if (!account || *account != m_pending->accountID)
        throw VrelV2PeerFailure::identity();
    if (m_phase != Phase::awaitingCollection && m_phase != Phase::uncertain)
        throw VrelV2PeerFailure::identity();

    const QByteArray bytes = JsonWriter::encode(*m_pending);
    createFolder(accountFolder() + QLatin1Char('/') + retainedTakesFolderName());
    writeFileAtomically(retainedTakeURL(captureID), bytes);
    try {
        removeFile(pendingURL());
    } catch (const FileError& error) {
        // Gone already: the take is set aside all the same.
        if (error.kind() != FileError::Kind::notFound)
            throw;
    }

    m_pending.reset();
    m_phase = Phase::ready;
    m_originalCollectionProgress.reset();
    m_sonyCandidates.clear();
    m_error.reset();
    m_status = retainedTakeStatus();
    publish();
}

bool KavroCameraService::hasRetainedCapture(const QUuid& projectID, const QUuid& captureID) const
{
    const std::optional<QString> account = signedInAccount();
    if (const std::optional<Pending> retainedTake = readRecord<Pending>(retainedTakeURL(captureID))) {
        return account && retainedTake->accountID == *account && retainedTake->projectID
            && *retainedTake->projectID == projectID && retainedTake->captureID == captureID
            && retainedTake->stoppedAt.has_value();
    }
    const std::optional<RetiredCapture> retired = readRecord<RetiredCapture>(notDispatchedURL(captureID));
    if (!retired)
        return false;
    return account && retired->accountID == *account && retired->projectID == projectID
        && retired->captureID == captureID;
}

bool KavroCameraService::isSpentIdentity(const QUuid& captureID) const
{
    // A dangling link counts too: something of this take was there.
    const auto present = [](const QString& path) {
        const QFileInfo file(path);
        return file.exists() || file.isSymLink();
    };
    // Retired before dispatch, or set aside by Start Over.
    if (present(notDispatchedURL(captureID)) || present(retainedTakeURL(captureID)))
        return true;
    // Recorded: a receipt, this computer's camera's record or movie, a copy
    // imported from the Sony camera. A take released after its project
    // saved the original leaves all of these behind.
    if (present(receiptURL(captureID)))
        return true;
    if (const std::optional<QString> account = signedInAccount()) {
        const QString captures = MacCaptureController::capturesDirectory(*account) + QLatin1Char('/');
        if (present(captures + MacCaptureController::sidecarFileName(captureID))
            || present(captures + MacCaptureController::movieFileName(captureID)))
            return true;
    }
    const QDir sonyOriginals(accountFolder() + QLatin1Char('/') + sonyOriginalsFolderName());
    const QStringList names = sonyOriginals.entryList(QDir::Files | QDir::System | QDir::Hidden);
    return std::any_of(names.cbegin(), names.cend(),
                       [&captureID](const QString& name) { return isSonyOriginalName(name, captureID); });
}

std::optional<QString> KavroCameraService::storedOrientation(const QString& accountID) const
{
    return m_settings.string(orientationKey(accountID));
}

} // namespace kavro
