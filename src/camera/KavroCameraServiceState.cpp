// The per-account state: reload on an account change, the refresh of the
// local camera, the remote preview switches, the release of a saved take and
// the lookup of stored receipts.

#include "camera/KavroCameraService.h"
#include "camera/KavroCameraServiceSupport.h"

#include "account/VrelV2Account.h"
#include "base/Files.h"
#include "base/UuidText.h"
#include "platform/StandardFolders.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>

namespace kavro {

using camera_detail::readRecord;

void KavroCameraService::reloadState()
{
    const std::optional<QString> account = signedInAccount();
    if (account == m_lastAccount)
        return;
    m_originalCollectionProgress.reset();
    m_retained.clear();
    m_pending.reset();
    m_lastAccount = account;
    if (account)
        removeAbandonedSonyStaging(*account);

    // Saved camera settings that cannot be loaded are left as they are; the
    // restore reports them and the next remembered change saves over them.
    m_preferences.reset();
    if (account) {
        try {
            m_preferences = KavroCameraPreferences::load(*account, m_settings);
        } catch (const std::exception&) {
        }
    }

    m_orientation = KavroRecordingOrientation::portrait;
    if (account && storedOrientation(*account) == QStringLiteral("landscape"))
        m_orientation = KavroRecordingOrientation::landscape;

    // A record of another account, or any record while signed out, is not
    // ours to load; it stays where it is.
    const std::optional<Pending> record = readRecord<Pending>(pendingURL());
    if (!record || !account || record->accountID != *account) {
        m_phase = Phase::ready;
        publish();
        return;
    }
    m_pending = record;
    m_source = record->source;
    if (record->stoppedAt) {
        m_phase = Phase::awaitingCollection;
        m_status = stoppedStatus();
    } else {
        m_phase = Phase::uncertain;
        m_status = uncertainStatus();
    }
    publish();
}

QCoro::Task<void> KavroCameraService::refresh()
{
    const QPointer<KavroCameraService> self(this);
    try {
        reloadState();
        const std::optional<QString> account = signedInAccount();
        if (account != m_driverAccount) {
            m_local->resetForAccount();
            m_driverAccount = account;
        }
        if (m_source == Source::sony)
            co_return;
        try {
            QCoro::Task<void> orienting = m_local->selectOrientation(m_orientation);
            co_await orienting;
        } catch (...) {
            // A camera that cannot take the orientation keeps its own.
        }
        // The Sony may have been chosen while the camera turned; listing the
        // cameras now would start this computer's camera behind its live view.
        if (!self || self->m_source == Source::sony)
            co_return;
        QCoro::Task<void> listing = self->m_local->refreshDevices();
        co_await listing;
        if (!self || self->m_phase != Phase::ready || self->m_controlsApplying || self->m_preferencesRestoring)
            co_return;
        QCoro::Task<void> restoring = self->restoreSavedSettings(std::nullopt);
        co_await restoring;
    } catch (...) {
        // Never fails: what went wrong is published by the camera itself.
    }
}

void KavroCameraService::setRemotePreview(bool enabled, const QString& codec)
{
    const bool on = enabled && m_source == Source::local && m_local->previewAvailable();
    m_local->driver().preview().setEnabled(on, codec);
}

void KavroCameraService::requestPreviewKeyframe()
{
    m_local->driver().preview().requestKeyframe();
}

void KavroCameraService::releaseSavedCapture(const QUuid& projectID)
{
    if (!m_pending)
        return;
    const Pending record = *m_pending;
    const std::optional<QString> account = signedInAccount();
    if (!account || *account != record.accountID)
        throw VrelV2PeerFailure::identity();
    if (!record.projectID || *record.projectID != projectID)
        throw VrelV2PeerFailure::identity();
    if (!storedReceipt(record.captureID))
        throw VrelV2PeerFailure::identity();
    try {
        removeFile(pendingURL());
    } catch (const FileError& error) {
        // Already gone (removed by hand, or by an earlier release that
        // failed after the removal): the take is released all the same.
        if (error.kind() != FileError::Kind::notFound)
            throw;
    }
    m_pending.reset();
    m_phase = Phase::ready;
    m_sonyCandidates.clear();
    m_originalCollectionProgress.reset();
    m_status = savedStatus();
    publish();
}

bool KavroCameraService::isOwnOriginal(const QString& path, const QUuid& captureID) const
{
    const std::optional<QString> account = signedInAccount();
    return account && isOwnOriginal(path, captureID, *account);
}

bool KavroCameraService::isOwnOriginal(const QString& path, const QUuid& captureID, const QString& accountID)
{
    // Links resolved: a link named as this capture's movie proves nothing.
    const QString resolved = QFileInfo(path).canonicalFilePath();
    if (resolved.isEmpty() || !QFileInfo(resolved).isFile())
        return false;
    const QFileInfo file(resolved);
    const QString folder = file.absolutePath();
    const auto sameFolder = [&folder](const QString& root) {
        const QString resolvedRoot = QFileInfo(root).canonicalFilePath();
        return !resolvedRoot.isEmpty() && folder == resolvedRoot;
    };
    if (file.fileName() == MacCaptureController::movieFileName(captureID))
        return sameFolder(MacCaptureController::capturesDirectory(accountID));
    return isSonyOriginalName(file.fileName(), captureID)
        && sameFolder(standardPath(StandardFolder::applicationSupport, accountFolderPath(accountID)) + QLatin1Char('/')
            + sonyOriginalsFolderName());
}

std::optional<VrelV2OriginalReceipt> KavroCameraService::storedReceipt(const QUuid& captureID)
{
    if (const auto cached = m_retained.constFind(captureID); cached != m_retained.constEnd())
        return *cached;
    std::optional<VrelV2OriginalReceipt> receipt = readRecord<VrelV2OriginalReceipt>(receiptURL(captureID));
    // A receipt file proves only the capture it names.
    if (!receipt || receipt->captureID != captureID)
        return std::nullopt;
    if (!receipt->localURL)
        return receipt;

    const QString stored = *receipt->localURL;
    if (QFileInfo::exists(stored)) {
        if (!isOwnOriginal(stored, captureID))
            return std::nullopt;
        m_retained.insert(captureID, *receipt);
        return receipt;
    }

    // A location of a former home folder: the same place below the current
    // data or documents folder.
    struct Base {
        QString marker;
        StandardFolder folder;
    };
    const Base bases[] = {
        {QStringLiteral("/.local/share/KavroVrel/"), StandardFolder::applicationSupport},
        {QStringLiteral("/Documents/KavroVrel/"), StandardFolder::documents},
    };
    for (const Base& base : bases) {
        const qsizetype at = stored.indexOf(base.marker);
        if (at < 0)
            continue;
        const QString tail = stored.mid(at + base.marker.size());
        const QString root = QDir::cleanPath(standardFolder(base.folder) + QStringLiteral("/KavroVrel"));
        const QString candidate = QDir::cleanPath(root + QLatin1Char('/') + tail);
        if (!candidate.startsWith(root + QLatin1Char('/')))
            return std::nullopt;
        if (!QFileInfo::exists(candidate) || !isOwnOriginal(candidate, captureID))
            return std::nullopt;
        receipt->localURL = candidate;
        m_retained.insert(captureID, *receipt);
        return receipt;
    }
    return std::nullopt;
}

} // namespace kavro
