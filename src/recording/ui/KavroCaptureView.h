#pragma once

// The capture screen of one project: camera and orientation choice, the
// camera overlay, the take panel (Start Over, Next), the collection
// progress, the error and status lines and the teleprompter controls. All
// state and actions are the model's; the view shows `deriveCaptureScreen`.

#include "recording/KavroCaptureScreenModel.h"
#include "recording/ui/KavroOriginalCollectionProgressPanel.h"
#include "style/KavroPage.h"

#include <QtCore/QPointer>
#include <QtWidgets/QDialog>

#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace kavro {

class GuidedPrimaryButton;
class KavroDisclosure;
class KavroGlassSurface;
class KavroRecordingCameraHUD;
class KavroRecordingOrientationPicker;

// The parts drawn from the real service, router and teleprompter; the
// builder in KavroCaptureViewBuilder.h fills them. An empty one leaves its
// place empty.
struct KavroCaptureViewParts {
    // The camera overlay's live picture.
    std::function<QWidget*(KavroCaptureScreenModel&)> preview;
    // The Sony camera panel of this computer, given the tallest preview.
    std::function<QWidget*(double)> localCameraPanel;
    std::function<QWidget*()> wiredSetup;
    std::function<QWidget*()> prompterControls;
    std::function<QWidget*()> prompterCanvas;
    std::function<QWidget*(KavroCaptureScreenModel&)> cameraSettings;
    std::function<QWidget*()> importButton;
    KavroCollectionProgressTicking ticking;
};

class KavroCaptureView final : public KavroPage {
    Q_OBJECT
public:
    // A Sony file name is cut to this width on its button.
    static constexpr int sonyNameWidth = 240;
    static QString noCameraText()
    {
        return QStringLiteral("No camera found on this computer. Connect a webcam, or choose a Sony or Kavro camera.");
    }

    KavroCaptureView(std::shared_ptr<KavroCaptureScreenModel> model, double maximumPreviewHeight,
                     bool showsImportOption, KavroCaptureViewParts parts, QWidget* parent = nullptr);
    ~KavroCaptureView() override;

    KavroCaptureScreenModel& model() const { return *m_model; }
    double maximumPreviewHeight() const { return m_maximumPreviewHeight; }
    void setMaximumPreviewHeight(double height);
    bool backHidden() const override;

    // The camera picker's identifiers and labels, in order.
    QList<std::pair<QString, QString>> cameraOptions() const;
    QDialog* settingsDialog() const { return m_settingsDialog; }
    void showSettings();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    // What follows the remote camera's preview alone (its figures and
    // description, the overlay's aspect ratio): run for each preview frame
    // in place of the whole refresh.
    void refreshPreview();
    void refreshRemoteLines();
    void rebuildCameraBlock(bool sony);
    void refreshSonyChooser(bool shown);

    std::shared_ptr<KavroCaptureScreenModel> m_model;
    double m_maximumPreviewHeight;
    bool m_showsImportOption;
    KavroCaptureViewParts m_parts;
    std::optional<bool> m_blockIsSony;
    bool m_backHidden = false;

    QWidget* m_import = nullptr;
    QLabel* m_otherProject = nullptr;
    QComboBox* m_picker = nullptr;
    QLabel* m_noCamera = nullptr;
    KavroRecordingOrientationPicker* m_orientation = nullptr;
    QLabel* m_systemHelp = nullptr;
    QWidget* m_cameraBlock = nullptr;
    QVBoxLayout* m_cameraBlockLayout = nullptr;
    KavroRecordingCameraHUD* m_hud = nullptr;
    QPushButton* m_sonySettings = nullptr;
    QWidget* m_remoteLines = nullptr;
    QLabel* m_remoteName = nullptr;
    QLabel* m_remoteFigures = nullptr;
    QLabel* m_remoteDetail = nullptr;
    QPushButton* m_pad = nullptr;
    KavroDisclosure* m_appearance = nullptr;
    QWidget* m_canvas = nullptr;
    QWidget* m_sonyChooser = nullptr;
    QVBoxLayout* m_sonyChooserLayout = nullptr;
    QList<SonyCameraMovie> m_sonyShown;
    QList<QPushButton*> m_sonyButtons;
    KavroGlassSurface* m_takePanel = nullptr;
    QPushButton* m_startOver = nullptr;
    GuidedPrimaryButton* m_next = nullptr;
    QWidget* m_progressBlock = nullptr;
    KavroOriginalCollectionProgressPanel* m_progressPanel = nullptr;
    QWidget* m_waiting = nullptr;
    QLabel* m_waitingLabel = nullptr;
    QLabel* m_error = nullptr;
    QPushButton* m_retry = nullptr;
    QLabel* m_status = nullptr;
    GuidedPrimaryButton* m_primary = nullptr;
    // Deletes itself when closed.
    QPointer<QDialog> m_settingsDialog;
};

} // namespace kavro
