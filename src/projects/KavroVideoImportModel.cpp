/*
 * Drives the import of a chosen movie into one project. It decides whether an import is allowed,
 * tracks the file chooser, the running import and an error message, and tells the activity
 * callback when a request starts and ends. A request starts in chooseFile and continues through
 * handleImporterResult, handleImporterFailure or cancelPresentation. When a file is picked,
 * startImport launches runImport, which awaits the store's importVideo and then finishes the
 * request. The end is reported only when m_presentation's finish or cancelChoosing returns true
 * for that request ID. Store and capture-source changes are re-emitted as `changed`, and an
 * account switch ends the open request.
 */
#include "projects/KavroVideoImportModel.h"

#include "base/Error.h"
#include "projects/KavroCaptureProjectSource.h"
#include "projects/ProjectStore.h"

#include <exception>
#include <utility>

namespace kavro {

KavroVideoImportModel::KavroVideoImportModel(QUuid projectID, ActivityAction onActivityChange, ProjectStore* store,
                                             KavroCaptureProjectSource* camera, KavroCaptureProjectSource* router,
                                             QObject* parent)
    : QObject(parent)
    , m_projectID(projectID)
    , m_onActivityChange(std::move(onActivityChange))
    , m_store(store)
    , m_camera(camera)
    , m_router(router)
{
    // Starting from the current account means storeChanged reacts only to later account switches.
    if (m_store) {
        m_seenAccountID = m_store->accountID();
        connect(m_store, &ProjectStore::changed, this, &KavroVideoImportModel::storeChanged);
    }
    // canImport reads each source's captureProjectID, so any change from either source is passed
    // on.
    for (KavroCaptureProjectSource* source : {camera, router}) {
        if (source)
            connect(source, &KavroCaptureProjectSource::changed, this, &KavroVideoImportModel::changed);
    }
}

KavroVideoImportModel::~KavroVideoImportModel()
{
    // Reports the end of an open request; the import itself, if one runs,
    // goes on in the store.
    const std::optional<QUuid> requestID = m_presentation.requestID;
    // The end is reported only if finish confirms the request was still open, so a request already
    // finished is not reported again.
    if (requestID && m_presentation.finish(*requestID) && m_onActivityChange)
        m_onActivityChange(*requestID, false);
}

bool KavroVideoImportModel::canImport() const
{
    if (!m_store)
        return false;
    const std::optional<KavroProject> project = m_store->project(m_projectID);
    // A project that already has an original, or has a recording under way, cannot take an
    // imported one.
    if (!project || project->originalFileName || project->activeRecordingCaptureID)
        return false;
    if (m_store->hasPendingOriginal(m_projectID))
        return false;
    // These lists are checked for emptiness, not for this project's key, so an attachment or
    // import for any project blocks this one.
    if (!m_store->recordingAttachments().isEmpty() || !m_store->videoImports().isEmpty())
        return false;
    if (m_camera && m_camera->captureProjectID())
        return false;
    if (m_router && m_router->captureProjectID())
        return false;
    return !m_loadingFile;
}

bool KavroVideoImportModel::isBusy() const
{
    if (m_loadingFile)
        return true;
    if (!m_store || !m_store->accountID())
        return false;
    // Only an import keyed to the current account and this project counts; with no account, only a
    // file being loaded makes the model busy.
    return m_store->videoImports().contains(ProjectStore::AttachmentKey{*m_store->accountID(), m_projectID});
}

void KavroVideoImportModel::chooseFile()
{
    // The account at choosing time becomes the owner. beginPresentation checks it, and it is
    // handed to the import, which runImport treats as an account change when absent.
    m_selectionOwner = m_store ? m_store->accountID() : std::nullopt;
    beginPresentation();
    setChoosingFile(true);
}

void KavroVideoImportModel::beginPresentation()
{
    // No new request opens while one is open, when there is no owner, or when the store's account
    // no longer matches the owner.
    if (m_presentation.requestID || !m_selectionOwner || !m_store || m_store->accountID() != m_selectionOwner)
        return;
    const QUuid requestID = QUuid::createUuid();
    m_presentation.requestID = requestID;
    m_presentation.phase = KavroVideoImportPresentation::Phase::choosing;
    emit changed();
    if (m_onActivityChange)
        m_onActivityChange(requestID, true);
}

void KavroVideoImportModel::setChoosingFile(bool choosing)
{
    if (m_choosingFile == choosing)
        return;
    m_choosingFile = choosing;
    emit changed();
}

void KavroVideoImportModel::handleImporterResult(const QStringList& paths, std::optional<QUuid> requestID)
{
    setChoosingFile(false);
    // An empty selection ends the request without importing; of several paths, only the first is
    // imported.
    if (paths.isEmpty()) {
        finishPresentation(requestID);
        return;
    }
    startImport(paths.first(), requestID);
}

void KavroVideoImportModel::handleImporterFailure(const ImporterFailure& failure, std::optional<QUuid> requestID)
{
    setChoosingFile(false);
    // A user's own cancel clears any old message instead of showing one.
    if (failure.userCancelled)
        m_message.reset();
    else
        m_message = failure.description;
    emit changed();
    finishPresentation(requestID);
}

void KavroVideoImportModel::cancelPresentation(std::optional<QUuid> requestID)
{
    setChoosingFile(false);
    // The message is cleared and the end reported only if cancelChoosing ended this request.
    if (!requestID || !m_presentation.cancelChoosing(*requestID))
        return;
    m_message.reset();
    emit changed();
    if (m_onActivityChange)
        m_onActivityChange(*requestID, false);
}

void KavroVideoImportModel::startImport(const QString& path, std::optional<QUuid> requestID)
{
    // Without a request ID the import still runs, but no presentation phase changes.
    if (requestID)
        m_presentation.beginLoading(*requestID);
    m_message.reset();
    m_loadingFile = true;
    emit changed();
    // Only "Cancel" cancels the task; otherwise it ends by itself, and
    // reports to this object only if it still exists.
    const CancellationToken cancellation;
    m_importCancellation = cancellation;
    runImport(m_projectID, path, requestID, m_selectionOwner, cancellation);
}

void KavroVideoImportModel::cancelImport()
{
    // Does nothing when no file is loading.
    if (m_loadingFile && m_importCancellation)
        m_importCancellation->cancel();
}

QCoro::Task<void> KavroVideoImportModel::runImport(QUuid projectID, QString path, std::optional<QUuid> requestID,
                                                   std::optional<QString> expectedAccountID,
                                                   CancellationToken cancellation)
{
    // These pointers let the coroutine see, after resuming, whether the model or the store was
    // destroyed meanwhile.
    QPointer<KavroVideoImportModel> self(this);
    QPointer<ProjectStore> store = m_store;
    std::optional<QString> failure;
    try {
        // A missing owner or store fails the same way as an account switch and takes the common
        // path below.
        if (!expectedAccountID || !store)
            throw ProjectStore::StoreError(ProjectStore::StoreError::Kind::accountChanged);
        // Built in its own statement: GCC 12 can destroy temporaries of a
        // co_await expression twice.
        QCoro::Task<void> importing =
            store->importVideo(std::move(path), projectID, std::move(expectedAccountID), cancellation);
        co_await std::move(importing);
    } catch (const CancellationError&) {
        // The user's own Cancel: nothing to tell.
    } catch (const Error& error) {
        failure = error.message();
    } catch (const std::exception& error) {
        failure = QString::fromLocal8Bit(error.what());
    } catch (...) {
        failure = QStringLiteral("The video could not be imported.");
    }
    // The model was destroyed during the import, so none of its members may be touched; its
    // destructor has already reported the open request's end.
    if (!self)
        co_return;
    // On success the message stays as startImport cleared it.
    if (failure)
        m_message = failure;
    m_loadingFile = false;
    m_importCancellation.reset();
    emit changed();
    finishPresentation(requestID);
}

void KavroVideoImportModel::finishPresentation(std::optional<QUuid> requestID)
{
    if (!requestID || !m_presentation.finish(*requestID))
        return;
    emit changed();
    if (m_onActivityChange)
        m_onActivityChange(*requestID, false);
}

void KavroVideoImportModel::accountDidChange()
{
    setChoosingFile(false);
    finishPresentation(m_presentation.requestID);
}

void KavroVideoImportModel::disappeared()
{
    finishPresentation(m_presentation.requestID);
}

void KavroVideoImportModel::storeChanged()
{
    const std::optional<QString> accountID = m_store ? m_store->accountID() : std::nullopt;
    // Only a real switch of account ends the open request; any other store change just re-emits
    // `changed`.
    if (accountID != m_seenAccountID) {
        m_seenAccountID = accountID;
        accountDidChange();
    }
    emit changed();
}

} // namespace kavro
