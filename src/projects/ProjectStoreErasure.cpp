// Erasure of everything this device keeps for one account.

#include "projects/ProjectStore.h"

#include "base/Files.h"
#include "platform/AccountKey.h"
#include "projects/ProjectFiles.h"

#include <QtCore/QStringList>

namespace kavro {

void ProjectStore::deleteLocalData(const QString& accountID, bool recordsOnly)
{
    for (const AttachmentKey& key : std::as_const(m_recordingAttachments)) {
        if (key.accountID == accountID)
            throw StoreError(StoreError::Kind::recordingSaveBusy);
    }
    for (const AttachmentKey& key : std::as_const(m_videoImports)) {
        if (key.accountID == accountID)
            throw StoreError(StoreError::Kind::recordingSaveBusy);
    }

    // A queued write must not bring back what is removed.
    waitForIndexWrites();

    const QString key = kavro::accountKey(accountID);
    QStringList folders;
    // Without a base folder the store never kept anything for an account.
    if (!m_baseRoot.isEmpty())
        folders.append(m_baseRoot + QStringLiteral("/Accounts/") + key);
    if (m_usesDeviceStorage) {
        // Without a documents or application-support folder those locations
        // cannot exist, so there is nothing of the account in them to remove.
        if (!m_documentsPath.isEmpty())
            folders.append(m_documentsPath + QStringLiteral("/KavroVrel/Captures/Accounts/") + key);
        if (!m_applicationSupportPath.isEmpty()) {
            const QString support = m_applicationSupportPath + QStringLiteral("/KavroVrel/");
            folders.append(support + QStringLiteral("Accounts/") + key);
            folders.append(support + QStringLiteral("Camera/") + key);
            folders.append(support + QStringLiteral("CameraRouter/") + key);
            folders.append(support + QStringLiteral("Wired/") + key);
            folders.append(support + QStringLiteral("Link/Accounts/") + key);
        }
    }

    for (const QString& folder : std::as_const(folders)) {
        if (!pathExistsNoFollow(folder))
            continue;
        if (!recordsOnly) {
            removeTree(folder);
            continue;
        }
        // Collect first: a walk that fails removes nothing of this folder.
        const QStringList records = collectJsonRecords(folder);
        for (const QString& record : records)
            removeFile(record);
    }

    if (m_accountID && *m_accountID == accountID) {
        m_projects.clear();
        detachQueuedWrites();
        m_indexLoadFailure.reset();
        m_error.reset();
        publish();
    }
}

} // namespace kavro
