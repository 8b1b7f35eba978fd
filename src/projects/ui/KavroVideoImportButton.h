#pragma once

#include "projects/KavroVideoImportModel.h"

#include <QtCore/QPointer>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QWidget>


class QHideEvent;
class QLabel;
class QProgressBar;
class QPushButton;

namespace kavro {

class KavroCaptureProjectSource;
class ProjectStore;

// "Import an existing video": lets the user choose a movie for a project that
// has no original yet, imports it through the store, shows progress while it
// runs and the error of a failed import underneath.
class KavroVideoImportButton : public QWidget {
    Q_OBJECT

public:
    using ActivityAction = KavroVideoImportModel::ActivityAction;

    // `onActivityChange` may be empty. `camera` and `router` tell whether a
    // capture holds a project; either may be null while that side is absent.
    KavroVideoImportButton(QUuid projectID, ActivityAction onActivityChange, ProjectStore* store,
                           KavroCaptureProjectSource* camera, KavroCaptureProjectSource* router,
                           QWidget* parent = nullptr);
    ~KavroVideoImportButton() override;

    KavroVideoImportModel& model() { return *m_model; }
    // The open file dialog, or null.
    QFileDialog* fileDialog() const { return m_dialog; }

    // The name filter of the file dialog: every file type the system knows as
    // a video.
    static QString movieNameFilter();
    // Where the dialog opens: the folder of the last chosen movie in this run,
    // else the user's Videos folder, else the home folder; never the process's
    // working folder.
    static QString startFolder();
    // The folder of the movie last chosen in this run (tests may reset it).
    static QString& lastFolder();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    void openDialog();
    void closeDialog();

    KavroVideoImportModel* m_model;
    QPushButton* m_button;
    QWidget* m_progress;
    QPushButton* m_cancel = nullptr;
    QLabel* m_caption;
    QLabel* m_message;
    QPointer<QFileDialog> m_dialog;
};

} // namespace kavro
