// Export and delivery: rendering the kept sections to the chosen destination,
// saving an existing export there, and the destination sheet around both.

#include "editor/KavroEditModel.h"

#include "base/UuidText.h"
#include "editor/KavroEditModelInternal.h"
#include "editor/KavroExportDestinationStore.h"
#include "projects/ProjectStore.h"

#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <qcoro/qcorofuture.h>

#include <exception>

namespace kavro {

using editmodel::describe;

// ---- export ---------------------------------------------------------------------------------

QString KavroEditModel::savingStatus() const
{
    return QStringLiteral("Saving to ") + m_destination->summary() + QStringLiteral("…");
}

void KavroEditModel::startWork(DestinationAction action)
{
    // A request while the editor is busy changes nothing: the running
    // export or delivery keeps its cancellation, so leaving the screen and a
    // new load still stop it, and so does the bar's Cancel while it delivers
    // (cancelDelivery). A delivery given up this way goes on at once: a copy
    // stuck in a folder that stopped answering is abandoned, not waited for.
    if (m_isBusy)
        return;
    // The held work is replaced, not cancelled: an older action is voided by
    // its own checks instead.
    const CancellationToken cancellation;
    m_work = cancellation;
    if (action == DestinationAction::export_)
        exportVideo(cancellation);
    else
        saveExistingExport(cancellation);
}

void KavroEditModel::cancelDelivery()
{
    if (m_delivering && m_work)
        m_work->cancel();
}

void KavroEditModel::finishDelivery(const std::exception_ptr& failure, const QString& suffix)
{
    m_delivering = false;
    m_isBusy = false;
    if (editmodel::isCancellation(failure))
        m_deliveryStatus = deliveryCancelledStatus;
    else if (editmodel::failureIs<KavroExportDestinationStore::FolderStoppedAnswering>(failure))
        m_error = describe(failure);
    else
        m_error = describe(failure) + suffix;
    emit changed();
}

void KavroEditModel::requestDelivery(DestinationAction action)
{
    if (m_isBusy)
        return;
    if (m_destination->isReady()) {
        startWork(action);
        return;
    }
    openDestinationSheet(action);
}

void KavroEditModel::openDestinationSheet(std::optional<DestinationAction> action)
{
    m_destinationAction = action;
    m_destinationChoiceConfirmed = false;
    m_showDestination = true;
    emit changed();
}

void KavroEditModel::exportButtonPressed()
{
    m_playback->pause();
    requestDelivery(DestinationAction::export_);
}

void KavroEditModel::changeExportDestination()
{
    openDestinationSheet(std::nullopt);
}

void KavroEditModel::showExportInFolder()
{
    if (m_exportURL && m_showInFolder)
        m_showInFolder(*m_exportURL);
}

void KavroEditModel::destinationSheetClosed()
{
    const std::optional<DestinationAction> remembered = m_destinationAction;
    m_destinationAction.reset();
    m_showDestination = false;
    if (!m_destinationChoiceConfirmed) {
        emit changed();
        return;
    }
    m_destinationChoiceConfirmed = false;
    emit changed();
    if (remembered)
        startWork(*remembered);
}

QCoro::Task<void> KavroEditModel::exportVideo(CancellationToken cancellation)
{
    QPointer<KavroEditModel> self(this);
    if (!canEdit())
        co_return;
    const std::optional<QString> signedIn = m_projects->accountID();
    if (!signedIn || !m_timelineDocument)
        co_return;
    QList<ClipRange> clips;
    for (const KavroClipTrimming::SecondsRange& range : m_timelineDocument->keptRanges())
        clips.append({range.lower, range.upper});
    if (clips.isEmpty())
        co_return;
    const QString folder = m_projects->projectFolder(m_projectID);
    const QString source = m_projects->originalURL(m_projectID);
    if (folder.isEmpty() || source.isEmpty())
        co_return;
    // The run token as well as the account: a new load for the same account
    // voids this export, which then must not end that load's busy state.
    const QString owner = *signedIn;
    const QUuid runID = m_editRunID;
    m_isBusy = true;
    m_status = exportingStatus;
    m_deliveryStatus.clear();
    emit changed();

    const QString target = QDir(folder).filePath(QStringLiteral("KavroVrel-") + uuidUpperString(QUuid::createUuid()) +
                                                 QStringLiteral(".mp4"));
    std::exception_ptr failure;
    QString written;
    // The render stops when the screen's work is cancelled and then leaves
    // nothing; a movie that was finished before the cancellation came stays in
    // the project folder even though nothing records it.
    try {
        // Through its own copy, like the auto-edit engine: the screen may go
        // away while the render runs.
        const KavroEditCollaborators::Render render = m_render;
        QCoro::Task<QString> rendering = render(source, clips, target, cancellation);
        written = co_await rendering;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (!failure && cancellation.isCancelled())
        failure = std::make_exception_ptr(CancellationError());
    if (!failure && m_projects->accountID() != owner)
        failure = std::make_exception_ptr(
            KavroExportDestinationStore::DestinationError(KavroExportDestinationStore::DestinationError::Kind::accountChanged));
    if (!failure && m_editRunID != runID)
        co_return;

    if (!failure) {
        m_exportURL = written;
        m_projects->update(m_projectID, [&written](KavroProject& project) { project.recordExport(written); });
        m_status = savingStatus();
        m_delivering = true;
        emit changed();
        try {
            QCoro::Task<QString> delivering = m_destination->deliver(written, owner, cancellation);
            const QString sentence = co_await std::move(delivering);
            if (!self)
                co_return;
            if (stillCurrent(owner, runID)) {
                m_deliveryStatus = sentence;
                m_delivering = false;
                m_isBusy = false;
                emit changed();
            }
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        if (stillCurrent(owner, runID))
            finishDelivery(failure, exportRetainedSuffix);
        co_return;
    }

    if (!stillCurrent(owner, runID))
        co_return;
    m_error = describe(failure) + exportRetainedSuffix;
    m_isBusy = false;
    emit changed();
}

QCoro::Task<void> KavroEditModel::saveExistingExport(CancellationToken cancellation)
{
    QPointer<KavroEditModel> self(this);
    if (m_isBusy)
        co_return;
    const std::optional<QString> signedIn = m_projects->accountID();
    if (!signedIn || m_loadedOwner != signedIn)
        co_return;
    if (!m_loadedOriginal || *m_loadedOriginal != currentOriginal())
        co_return;
    if (!m_projects->project(m_projectID) || !m_exportURL)
        co_return;
    const QString owner = *signedIn;
    const QUuid runID = m_editRunID;
    const QString exportPath = *m_exportURL;
    m_isBusy = true;
    m_delivering = true;
    m_status = savingStatus();
    m_deliveryStatus.clear();
    emit changed();

    std::exception_ptr failure;
    try {
        QCoro::Task<QString> delivering = m_destination->deliver(exportPath, owner, cancellation);
        const QString sentence = co_await std::move(delivering);
        if (!self || !stillCurrent(owner, runID))
            co_return;
        m_deliveryStatus = sentence;
        m_delivering = false;
        m_isBusy = false;
        emit changed();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !stillCurrent(owner, runID))
        co_return;
    finishDelivery(failure, localExportRetainedSuffix);
}

} // namespace kavro
