#pragma once

#include "base/CancellationToken.h"
#include "projects/KavroVideoImportPresentation.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUuid>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace kavro {

class KavroCaptureProjectSource;
class ProjectStore;

// The state and actions of the "Import an existing video" control, apart from
// its widgets: when the control may be used, the request it serves while the
// user chooses a file and while the file is imported, and the error it shows.
// The widget opens the file dialog while `choosingFile()` holds and closes it
// when that ends. Main thread only.
class KavroVideoImportModel : public QObject {
    Q_OBJECT

public:
    // Told (request, true) when the user begins choosing a file and
    // (request, false) once when that request ends.
    using ActivityAction = std::function<void(const QUuid& requestID, bool active)>;

    // How the file dialog ended without a file.
    struct ImporterFailure {
        bool userCancelled = false;
        QString description; // shown unless the user cancelled
    };

    // `camera` and `router` may be null while those subsystems are absent;
    // a null one holds no project.
    KavroVideoImportModel(QUuid projectID, ActivityAction onActivityChange, ProjectStore* store,
                          KavroCaptureProjectSource* camera, KavroCaptureProjectSource* router,
                          QObject* parent = nullptr);
    // The control disappearing ends its request.
    ~KavroVideoImportModel() override;

    const QUuid& projectID() const { return m_projectID; }
    bool choosingFile() const { return m_choosingFile; }
    bool loadingFile() const { return m_loadingFile; }
    const KavroVideoImportPresentation& presentation() const { return m_presentation; }
    const std::optional<QString>& selectionOwner() const { return m_selectionOwner; }
    const std::optional<QString>& message() const { return m_message; }

    // The button is enabled: the project exists without an original, an
    // active recording or a pending original; nothing is being attached or
    // imported anywhere in the store; no capture side holds a project; and
    // this control is not importing.
    bool canImport() const;
    // The progress line shows instead of the caption. Follows the store too,
    // so a control rebuilt while its import runs still shows progress.
    bool isBusy() const;

    // The button was pressed: opens the dialog (even when no request begins).
    void chooseFile();
    // The dialog finished: with files (the first is imported; none ends the
    // request), or with a failure.
    void handleImporterResult(const QStringList& paths, std::optional<QUuid> requestID);
    void handleImporterFailure(const ImporterFailure& failure, std::optional<QUuid> requestID);
    // The "Cancel" beside the progress: ends this control's running import
    // at once (a read stuck in a share that stopped answering is abandoned,
    // not waited for); it then shows no error. Nothing while none runs.
    void cancelImport();
    // The dialog was dismissed without a choice.
    void cancelPresentation(std::optional<QUuid> requestID);
    void startImport(const QString& path, std::optional<QUuid> requestID);
    void finishPresentation(std::optional<QUuid> requestID);
    // The store's account changed while the control was shown: closes the
    // dialog and ends the request. A running import is left to fail at its own
    // account check.
    void accountDidChange();
    // The control is no longer shown.
    void disappeared();

signals:
    void changed();

private:
    void beginPresentation();
    void storeChanged();
    void setChoosingFile(bool choosing);
    QCoro::Task<void> runImport(QUuid projectID, QString path, std::optional<QUuid> requestID,
                                std::optional<QString> expectedAccountID, CancellationToken cancellation);

    QUuid m_projectID;
    ActivityAction m_onActivityChange;
    QPointer<ProjectStore> m_store;
    QPointer<KavroCaptureProjectSource> m_camera;
    QPointer<KavroCaptureProjectSource> m_router;

    bool m_choosingFile = false;
    bool m_loadingFile = false;
    KavroVideoImportPresentation m_presentation;
    std::optional<QString> m_selectionOwner;
    std::optional<QString> m_message;
    // The store's account as last seen, to tell an account change apart from
    // any other change of the store.
    std::optional<QString> m_seenAccountID;
    // The running import's cancellation, while one runs.
    std::optional<CancellationToken> m_importCancellation;
};

} // namespace kavro
