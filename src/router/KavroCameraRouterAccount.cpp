// The shared core's account folder, the camera side's lease and
// capture-ownership archive on disk, and the router's per-account reload and
// the questions the coordinator asks about the whole router.

#include "router/KavroCameraRouter.h"

#include "base/Files.h"
#include "model/KavroCameraError.h"
#include "platform/AccountKey.h"
#include "platform/StandardFolders.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QFile>
#include <QtCore/QPointer>

#include <future>
#include <memory>

#include <sys/stat.h>

namespace kavro {

namespace {

// The router's folders and files are this user's alone, as the other stores'.
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

void createPrivateFolder(const QString& folder)
{
    createFolder(folder);
    if (::chmod(QFile::encodeName(folder).constData(), kPrivateFolderMode) != 0)
        throw FileError(FileError::Kind::failed, FileOperation::createFolder, folder);
}

} // namespace

std::optional<QByteArray> KavroCameraRouterCore::readExistingFile(const QString& path, qint64 maxBytes)
{
    try {
        return readSmallFile(path, maxBytes);
    } catch (const FileError& error) {
        if (error.kind() == FileError::Kind::notFound)
            return std::nullopt;
        throw;
    }
}

QString KavroCameraRouterCore::accountFolder() const
{
    const QString relative = QStringLiteral("KavroVrel/CameraRouter/") + accountDigest(signedInAccountID());
    const QString folder = m_options.applicationSupportPath
        ? m_options.applicationSupportPath(relative)
        : standardPath(StandardFolder::applicationSupport, relative);
    // No home folder: every access fails (never as "not found", which some
    // callers take for a file already gone).
    if (folder.isEmpty())
        throw FileError(FileError::Kind::failed, FileOperation::createFolder, relative);
    return folder;
}

QString KavroCameraRouterCore::leaseURL() const
{
    return accountFolder() + QLatin1Char('/') + QLatin1String(kLeaseFileName);
}

QString KavroCameraRouterCore::captureArchiveURL() const
{
    return accountFolder() + QLatin1Char('/') + QLatin1String(kCaptureArchiveFileName);
}

void KavroCameraRouterCore::writeRouterFile(const QString& path, const QByteArray& bytes)
{
    const QString folder = path.section(QLatin1Char('/'), 0, -2);
    // The router's own folder and the one of every account in it.
    createPrivateFolder(folder.section(QLatin1Char('/'), 0, -2));
    createPrivateFolder(folder);
    writeFileAtomically(path, bytes);
    // The file is in a folder nobody else may enter; a replacement keeps the mode.
    if (::chmod(QFile::encodeName(path).constData(), kPrivateFileMode) != 0)
        throw FileError(FileError::Kind::failed, FileOperation::write, path);
}

std::function<void()> KavroCameraRouterCore::leaseWrite()
{
    // Pruned first, so what is written stays small however long the camera serves.
    if (m_lease) {
        const std::optional<QUuid> pending = m_service.pendingCaptureID();
        m_lease->retainForReplay(m_leaseOrder, kLeaseRequestsPerKind,
                                 [&pending](const QUuid& captureID) { return pending == captureID; });
    }
    // The lease's containers are shared with the copy, never changed through
    // it: the worker encodes the state of this moment.
    return [path = leaseURL(), lease = m_lease] { writeRouterFile(path, Lease::encodeFile(lease)); };
}

QCoro::Task<void> KavroCameraRouterCore::writeLease()
{
    QCoro::Task<void> writing = m_leaseWriter->run(leaseWrite());
    co_await writing;
}

void KavroCameraRouterCore::saveLease()
{
    // Through the same queue as writeLease, so an earlier state queued there
    // never lands over this one.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> written = done->get_future();
    m_leaseWriter->post([write = leaseWrite(), done] {
        try {
            write();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    written.get();
}

void KavroCameraRouterCore::saveCaptureArchive()
{
    const std::optional<QString> account = signedInAccountID();
    if (!m_captureArchive || !account || !m_captureArchive->isValid(*account))
        throw VrelV2PeerFailure::identity();
    writeRouterFile(captureArchiveURL(), JsonWriter::encode(*m_captureArchive));
}

void KavroCameraRouter::reloadForAccount()
{
    m_service.reloadState();
    const std::optional<QString> account = signedInAccountID();
    if (account != m_activeAccountID) {
        m_watchRouteActive = false;
        m_originalCollectionProgress.reset();
        resetPreview();
        m_remotePreview.reset();
        stopServingPreview();
        m_activeAccountID = account;
        m_lease.reset();
        m_leaseOrder.clear();
        m_captureArchive.reset();
        m_archiveLoadFailure.reset();

        if (account) {
            try {
                // The lease: a missing file and the null value are no lease.
                if (const std::optional<QByteArray> bytes = readExistingFile(leaseURL(), kMaximumLeaseBytes)) {
                    m_lease = Lease::decodeFile(*bytes);
                    // Kept in memory for the activation, which drops it.
                    if (m_lease && m_lease->accountID != *account)
                        throw VrelV2PeerFailure::identity();
                }
                if (const std::optional<QByteArray> bytes =
                        readExistingFile(captureArchiveURL(), kMaximumArchiveBytes)) {
                    auto archive = JsonReader::decode<KavroCameraCaptureArchive>(*bytes);
                    if (!archive.isValid(*account))
                        throw VrelV2PeerFailure::identity();
                    m_captureArchive = std::move(archive);
                } else {
                    m_captureArchive = KavroCameraCaptureArchive::fromLease(
                        *account, m_lease ? std::optional<QString>(m_lease->peerID) : std::nullopt,
                        m_lease ? m_lease->captureProjects : QMap<QUuid, QUuid>());
                    // The derived archive stays in memory even when its first save fails.
                    if (m_lease)
                        saveCaptureArchive();
                }
            } catch (const std::exception&) {
                // Ownership that cannot be proved blocks recording; the cause is not shown.
                m_archiveLoadFailure = QString::fromUtf8(kArchiveLoadFailureText);
            }
        }

        m_remoteCaptureID.reset();
        m_remoteTakeStopped = false;
        m_remoteStoppedReceipt.reset();
        m_remoteStoppedObjectID.reset();
        m_selectedPeer.reset();
        m_selectedProject.reset();
        m_selectedWired = false;
        if (account)
            restoreRemoteCaptureRecord();
        publish();
        publishPreview();
    }
    installCoordinatorQuestions();
}

void KavroCameraRouter::installCoordinatorQuestions()
{
    const QPointer<KavroCameraRouter> self(this);
    KavroRouterCoordinator::CameraQuestions questions;
    questions.cameraIsBusy = [self] { return self && self->cameraIsBusy(); };
    questions.cameraActiveProjectID = [self]() -> std::optional<QUuid> {
        if (!self)
            return std::nullopt;
        return self->cameraActiveProjectID();
    };
    questions.watchCameraRoute = [self]() -> std::optional<KavroWatchCameraRoute> {
        if (!self)
            return std::nullopt;
        return self->currentWatchCameraRoute();
    };
    m_coordinator.installCameraQuestions(std::move(questions));
}

bool KavroCameraRouter::cameraIsBusy() const
{
    return m_service.isBusy() || m_remoteCaptureID.has_value() || m_dispatching || m_controlsApplying;
}

std::optional<QUuid> KavroCameraRouter::cameraActiveProjectID() const
{
    if (const std::optional<QUuid> pending = m_service.pendingProjectID())
        return pending;
    if (const std::optional<QUuid> preparing = m_service.preparingProjectID())
        return preparing;
    return remoteCaptureProjectID();
}

std::optional<VrelLinkPeer> KavroCameraRouterCore::verifiedLinkPeer(const QString& deviceID, bool connected) const
{
    for (const VrelLinkPeer& peer : m_linkEngine.peers()) {
        if (peer.id == deviceID && peer.isAccountVerified && (!connected || peer.isConnected))
            return peer;
    }
    return std::nullopt;
}

} // namespace kavro
