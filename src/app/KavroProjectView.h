#pragma once

#include "style/KavroPage.h"
#include "app/KavroProjectModel.h"
#include "app/KavroShellServices.h"

#include "style/KavroAlert.h"

#include <QtCore/QPointer>

class QLabel;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace kavro {

class GuidedPrimaryButton;
class KavroCaptureView;
class KavroDisclosure;
class KavroGlassSurface;
class KavroOriginalCollectionProgressPanel;

// The page of one project: exactly one of five faces, chosen by its model.
class KavroProjectView : public KavroPage {
    Q_OBJECT
public:
    KavroProjectView(ProjectStore& projects, KavroShellServices services, QUuid projectID, QWidget* parent = nullptr);

    QString navigationTitle() const override;
    bool backHidden() const override { return m_model.backHidden(); }
    KavroProjectModel& model() { return m_model; }

    QWidget* currentFace() const;
    KavroAlert* alert() const { return m_alert; }
    // The capture screen of the capture face, once that face was shown.
    KavroCaptureView* captureView() const { return m_captureView; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    QWidget* unavailableFace();
    QWidget* editorFace();
    QWidget* saveFace();
    QWidget* choiceFace();
    QWidget* captureFace();
    void refreshSaveFace();
    void refreshChoiceFace();
    void refreshCaptureFace();
    void refreshBanner();
    void refreshAlert();
    // Shows the newest collection progress in `panel`, or a new panel when there is none.
    KavroOriginalCollectionProgressPanel* progressPanel(KavroOriginalCollectionProgressPanel* panel);

    ProjectStore& m_projects;
    KavroShellServices m_services;
    KavroProjectModel m_model;

    KavroGlassSurface* m_banner = nullptr;
    QLabel* m_bannerText = nullptr;
    QStackedWidget* m_faces = nullptr;
    QHash<int, QWidget*> m_faceWidgets;

    // save face
    QLabel* m_saveText = nullptr;
    GuidedPrimaryButton* m_retry = nullptr;
    QVBoxLayout* m_saveColumn = nullptr;
    QPointer<KavroOriginalCollectionProgressPanel> m_saveProgress;
    // choice face
    KavroDisclosure* m_disclosure = nullptr;
    QWidget* m_importGroup = nullptr;
    QWidget* m_importContent = nullptr;
    QLabel* m_barCaption = nullptr;
    GuidedPrimaryButton* m_continue = nullptr;
    // capture face
    QWidget* m_captureFace = nullptr;
    KavroCaptureView* m_captureView = nullptr;
    QWidget* m_overlay = nullptr;
    QVBoxLayout* m_overlayLayout = nullptr;
    QPointer<QWidget> m_overlayProgress;
    QPointer<KavroOriginalCollectionProgressPanel> m_overlayPanel;

    QPointer<KavroAlert> m_alert;
};

} // namespace kavro
