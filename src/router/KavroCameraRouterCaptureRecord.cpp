// The controller's record of the remote capture in flight
// ("remote-capture.json") and of takes given up with the camera's proof
// ("Retained Takes/<CAPTURE>.json"): flat maps of text to text.

#include "router/KavroCameraRouter.h"

#include "base/Crypto.h"
#include "base/Files.h"
#include "base/UuidText.h"
#include "protocol/VrelV2PeerFailure.h"

#include <algorithm>

namespace kavro {

namespace {
// Keys of the flat record. Booleans are stored as the texts kYes and kNo, and UUIDs as upper-case
// text.
const QString kAccount = QStringLiteral("account");
const QString kCapture = QStringLiteral("capture");
const QString kProject = QStringLiteral("project");
const QString kPeer = QStringLiteral("peer");
const QString kWired = QStringLiteral("wired");
const QString kStopped = QStringLiteral("stopped");
const QString kObject = QStringLiteral("object");
const QString kReceipt = QStringLiteral("receipt");
const QString kReleaseProof = QStringLiteral("releaseProof");
const QString kYes = QStringLiteral("yes");
const QString kNo = QStringLiteral("no");
} // namespace

// The in-flight record sits directly in the account folder, one record per folder.
QString KavroCameraRouterController::remoteCaptureURL() const
{
    return accountFolder() + QLatin1Char('/') + QLatin1String(kRemoteCaptureFileName);
}

// One file per retained take, named by the capture's upper-case UUID plus ".json".
QString KavroCameraRouterController::retainedTakeURL(const QUuid& captureID) const
{
    return accountFolder() + QLatin1Char('/') + QLatin1String(kRetainedTakesFolderName) + QLatin1Char('/')
        + uuidUpperString(captureID) + QStringLiteral(".json");
}

// Any Error from reading or decoding becomes nullopt, so callers see a missing record and a
// damaged one the same way.
std::optional<QMap<QString, QString>> KavroCameraRouterController::readCaptureRecord(const QString& path) const
{
    try {
        return JsonReader::decode<QMap<QString, QString>>(readSmallFile(path, kMaximumCaptureRecordBytes));
    } catch (const Error&) {
        return std::nullopt;
    }
}

void KavroCameraRouterController::writeCaptureRecord(const QString& path, const QMap<QString, QString>& record) const
{
    writeRouterFile(path, JsonWriter::encode(record));
}

// Records the current selection for the capture. An absent account, project or peer is written as
// an empty text, while the object and receipt keys are left out when absent. The receipt is stored
// as Base64 of its JSON so that it fits a map of texts.
void KavroCameraRouterController::saveRemoteCapture(const QUuid& captureID)
{
    QMap<QString, QString> record;
    record.insert(kAccount, signedInAccountID().value_or(QString()));
    record.insert(kCapture, uuidUpperString(captureID));
    record.insert(kProject, m_selectedProject ? uuidUpperString(*m_selectedProject) : QString());
    record.insert(kPeer, m_selectedPeer.value_or(QString()));
    record.insert(kWired, m_selectedWired ? kYes : kNo);
    record.insert(kStopped, m_remoteTakeStopped ? kYes : kNo);
    if (m_remoteStoppedObjectID)
        record.insert(kObject, *m_remoteStoppedObjectID);
    if (m_remoteStoppedReceipt)
        record.insert(kReceipt, QString::fromLatin1(base64Encode(JsonWriter::encode(*m_remoteStoppedReceipt))));
    writeCaptureRecord(remoteCaptureURL(), record);
}

// Copies the in-flight record into the take's retained file with the release proof added, once it
// matches this capture, project and camera. The account key is set to the one now signed in, or
// removed when no account is signed in.
void KavroCameraRouterController::retainRemoteTake(const QUuid& captureID, const QString& releaseProof)
{
    // A missing or unreadable record is the file system's failure, thrown as it is.
    QMap<QString, QString> record =
        JsonReader::decode<QMap<QString, QString>>(readSmallFile(remoteCaptureURL(), kMaximumCaptureRecordBytes));
    const bool sameCapture = record.value(kCapture) == uuidUpperString(captureID) && record.contains(kCapture);
    // A selected project must equal the record's project; with none selected, the record must have
    // no project key at all. The camera check follows the same rule.
    const bool sameProject = m_selectedProject
        ? record.contains(kProject) && record.value(kProject) == uuidUpperString(*m_selectedProject)
        : !record.contains(kProject);
    const bool sameCamera =
        m_selectedPeer ? record.contains(kPeer) && record.value(kPeer) == *m_selectedPeer : !record.contains(kPeer);
    if (!sameCapture || !sameProject || !sameCamera)
        throw VrelV2PeerFailure::identity();
    record.insert(kReleaseProof, releaseProof);
    if (const std::optional<QString> account = signedInAccountID())
        record.insert(kAccount, *account);
    else
        record.remove(kAccount);
    writeCaptureRecord(retainedTakeURL(captureID), record);
}

// True only when the retained file matches the signed-in account, the project and the capture and
// holds one of the two accepted proofs. A read failure or any mismatch gives false.
bool KavroCameraRouterController::retainedReleaseProof(const QUuid& projectID, const QUuid& captureID) const
{
    std::optional<QMap<QString, QString>> record;
    try {
        record = readCaptureRecord(retainedTakeURL(captureID));
    } catch (const Error&) {
        return false;
    }
    if (!record)
        return false;
    const std::optional<QString> account = signedInAccountID();
    // Accounts match only when both are present and equal or both are absent. For example, a
    // record written while signed in as A is refused when signed in as B or when signed out.
    if (account ? record->value(kAccount, QString()) != *account || !record->contains(kAccount)
                : record->contains(kAccount))
        return false;
    if (!record->contains(kProject) || record->value(kProject) != uuidUpperString(projectID))
        return false;
    if (!record->contains(kCapture) || record->value(kCapture) != uuidUpperString(captureID))
        return false;
    const QString proof = record->value(kReleaseProof);
    return proof == QLatin1String(kRetiredProof) || proof == QLatin1String(kNotDispatchedProof);
}

// Rebuilds the stopped state from the record: the stopped flag, the object ID when present, and
// the receipt only if it decodes and acceptsReceipt takes it for this camera and capture.
void KavroCameraRouterController::restoreRemoteCapture(const QMap<QString, QString>& record, const QUuid& captureID,
                                             const QString& cameraID)
{
    m_remoteTakeStopped = record.value(kStopped) == kYes;
    m_remoteStoppedObjectID =
        record.contains(kObject) ? std::optional<QString>(record.value(kObject)) : std::nullopt;
    // Cleared first, so an earlier capture's receipt never survives a record that has none.
    m_remoteStoppedReceipt.reset();
    if (record.contains(kReceipt)) {
        std::optional<VrelV2OriginalReceipt> receipt;
        // Strict Base64: whitespace or missing padding refuse the receipt.
        if (const std::optional<QByteArray> json = base64Decode(record.value(kReceipt).toUtf8())) {
            try {
                receipt = JsonReader::decode<VrelV2OriginalReceipt>(*json);
            } catch (const DecodingError&) {
                receipt.reset();
            }
        }
        if (receipt && acceptsReceipt(*receipt, cameraID, captureID))
            m_remoteStoppedReceipt = std::move(receipt);
        else
            // A take whose receipt cannot be trusted must be stopped again.
            m_remoteTakeStopped = false;
    }
    // Published even when the receipt was refused, so observers see the take as not stopped.
    publish();
}

void KavroCameraRouterController::restoreRemoteCaptureRecord()
{
    std::optional<QMap<QString, QString>> record;
    try {
        record = readCaptureRecord(remoteCaptureURL());
    } catch (const Error&) {
        return;
    }
    if (!record)
        return;
    const std::optional<QUuid> capture = parseUuidText(record->value(kCapture));
    const std::optional<QUuid> project = parseUuidText(record->value(kProject));
    const QString peer = record->value(kPeer);
    // A record with no parseable capture, no parseable project or no peer is ignored, and the
    // current selection stays as it was.
    if (!capture || !project || peer.isEmpty())
        return;
    // Unlike restoreCaptureOfCamera, this also sets the selected camera, project and route from
    // the record.
    m_selectedPeer = peer;
    m_selectedProject = project;
    m_selectedWired = record->value(kWired) == kYes;
    m_remoteCaptureID = capture;
    restoreRemoteCapture(*record, *capture, peer);
}

void KavroCameraRouterController::restoreCaptureOfCamera(const QString& peer, const QUuid& project, bool wired)
{
    std::optional<QMap<QString, QString>> record;
    try {
        record = readCaptureRecord(remoteCaptureURL());
    } catch (const Error&) {
        return;
    }
    if (!record || record->isEmpty())
        return;
    // The record's account is not read: the folder is the signed-in account's.
    const std::optional<QUuid> capture = parseUuidText(record->value(kCapture));
    // The record is used only for the camera, project and route just chosen; a USB selection, for
    // example, ignores a record saved with wired "no".
    if (!record->contains(kProject) || record->value(kProject) != uuidUpperString(project) || !record->contains(kPeer)
        || record->value(kPeer) != peer || record->value(kWired) != (wired ? kYes : kNo) || !capture)
        return;
    m_remoteCaptureID = capture;
    restoreRemoteCapture(*record, *capture, peer);
}

void KavroCameraRouterController::clearCameraRecovery(const QUuid& projectID)
{
    if (m_remoteCaptureID) {
        // A held capture of another project throws before anything is removed.
        if (m_selectedProject != projectID)
            throw VrelV2PeerFailure::identity();
        try {
            removeFile(remoteCaptureURL());
        } catch (const FileError& error) {
            // A record already gone counts as removed: the project holds its
            // original, and keeping the capture would block REC until a restart.
            if (error.kind() != FileError::Kind::notFound)
                throw;
        }
        // Memory is reset only after the file is gone, so a failed removal leaves both the file
        // and the state in place.
        m_remoteCaptureID.reset();
        m_remoteTakeStopped = false;
        m_remoteStoppedReceipt.reset();
        m_remoteStoppedObjectID.reset();
        m_originalCollectionProgress.reset();
        publish();
    }
    // Runs whether or not a remote capture was held.
    if (m_service.pendingProjectID() == projectID)
        m_service.releaseSavedCapture(projectID);
}

} // namespace kavro
