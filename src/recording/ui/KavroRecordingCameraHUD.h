#pragma once

#include "protocol/VrelV2CameraCapabilities.h"
#include "protocol/VrelV2CaptureControls.h"
#include "recording/KavroCameraHUDCommandQueue.h"
#include "recording/KavroRecordingActionState.h"
#include "recording/KavroRecordingCameraHUDMetrics.h"

#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtWidgets/QWidget>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QAbstractButton;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QPropertyAnimation;
class QScrollArea;
class QSlider;
class QToolButton;

namespace kavro {

class KavroCameraGlassContainer;
class KavroCameraGlassSurface;
class KavroPreviewGlassRim;

// The camera block of the recording screen: the live preview in a rounded
// frame of a fixed aspect ratio, with the controls a person records with drawn
// over it — the lens choice, the recording quality and frame-rate panel, the
// zoom and brightness sliders, the Record/Stop control with its status caption
// and the last error of a camera change.
//
// The overlay holds no camera state of its own: the screen hands it the
// camera's latest controls and capabilities, the action state and flags
// (`setInputs`), and three operations. Control changes go through the
// overlay's own command queue, which coalesces them and sends one at a time;
// format changes go to the format operation, one at a time.
//
// Layout happens in `resizeEvent` from `KavroRecordingCameraHUDMetrics`;
// painting is a black rounded frame and the glass surfaces, so a preview
// repainting at 60 Hz underneath is not slowed by it. Main thread only.
class KavroRecordingCameraHUD final : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        // Identity of the camera source the controls belong to.
        QString sourceID;
        std::optional<VrelV2CaptureControls> controls;
        std::optional<VrelV2CameraCapabilities> capabilities;
        // Width divided by height of the preview frame.
        double aspectRatio = 16.0 / 9.0;
        // The tallest the preview frame may be.
        double maximumHeight = 480;
        bool recording = false;
        // Absent: derived from `recording`.
        std::optional<KavroRecordingActionState> recordState;
        // Zoom, brightness and lens may be adjusted.
        bool controlsEnabled = true;
        // Lens and format may be changed.
        bool canReconfigure = true;
        bool recordEnabled = true;
    };
    struct Operations {
        // Starts or stops the take.
        std::function<void()> recordAction;
        // Carries out one control change and returns the controls read back.
        KavroCameraHUDCommandQueue::ApplyOperation applyControl;
        // Switches the camera to the format of that identifier.
        std::function<QCoro::Task<void>(QString)> applyFormat;
    };

    static constexpr qreal frameRadius = 28;
    // Positions of the sliders (0...sliderSteps map to 0...1).
    static constexpr int sliderSteps = 1000;

    // Takes ownership of `preview`. Without a sleeper the queue pauses on a timer.
    KavroRecordingCameraHUD(Inputs inputs, Operations operations, QWidget* preview, QWidget* parent = nullptr,
                            std::shared_ptr<KavroRecordingSleeper> sleeper = {});
    ~KavroRecordingCameraHUD() override;

    const Inputs& inputs() const { return m_inputs; }
    // New inputs from the screen; reacts to what changed (see the .cpp).
    void setInputs(Inputs inputs);

    KavroRecordingActionState effectiveState() const;
    KavroCameraHUDCommandQueue& commands() { return *m_commands; }
    bool settingsOpen() const { return m_settingsOpen; }
    bool qualityOpen() const { return m_qualityOpen; }
    double draftZoom() const { return m_draftZoom; }
    double draftBrightness() const { return m_draftBrightness; }
    bool dragging() const { return m_dragging; }
    bool formatBusy() const { return m_formatBusy; }
    const std::optional<QString>& formatError() const { return m_formatError; }
    // The message above the record control: the queue's error, else the
    // format error.
    std::optional<QString> message() const;
    // The preview frame inside the widget.
    QRect frameRect() const;
    const KavroRecordingCameraHUDMetrics& metrics() const { return m_metrics; }
    // A panel is moving to its open or closed place.
    bool isAnimating() const;

    // Chooses a resolution key or a frame rate as the pickers do.
    void chooseResolution(const QString& resolutionKey);
    void chooseFrameRate(qint32 fps);

    QWidget* preview() const { return m_preview; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    class SliderBlock;
    class RecordButton;

    void sync();
    void setSettingsOpen(bool open);
    void setQualityOpen(bool open);
    void applyFormat(const QString& formatID);
    static QCoro::Task<void> runFormat(QPointer<KavroRecordingCameraHUD> hud,
                                       std::function<QCoro::Task<void>(QString)> operation, QString formatID);
    void queueChanged();
    void refresh();
    void rebuildLensChips();
    void rebuildQualityPanel();
    void relayout();
    void placePanel(QWidget* panel, const QRect& target, bool open, bool& placedOpen, bool animate);
    std::optional<std::pair<double, double>> zoomBounds() const;
    std::optional<std::pair<double, double>> brightnessBounds() const;
    std::optional<VrelV2CameraCapabilities::Format> selectedFormat() const;
    bool reduceMotion() const;

    Inputs m_inputs;
    Operations m_operations;
    KavroCameraHUDCommandQueue* m_commands;
    bool m_appeared = false;
    bool m_settingsOpen = false;
    bool m_qualityOpen = false;
    double m_draftBrightness = 0;
    double m_draftZoom = 1;
    bool m_dragging = false;
    bool m_formatBusy = false;
    std::optional<QString> m_formatError;
    bool m_lastApplying = false;
    // Where each panel was last sent: open or folded.
    bool m_lensPlacedOpen = false;
    bool m_qualityPlacedOpen = false;
    KavroRecordingCameraHUDMetrics m_metrics;

    QWidget* m_preview;
    KavroPreviewGlassRim* m_rim;
    KavroCameraGlassContainer* m_layer;
    QToolButton* m_lensButton;
    KavroCameraGlassSurface* m_lensButtonSurface;
    QToolButton* m_qualityButton;
    KavroCameraGlassSurface* m_qualityButtonSurface;
    KavroCameraGlassSurface* m_lensPanel;
    QScrollArea* m_lensScroll;
    QWidget* m_lensChips;
    QLabel* m_connectCamera;
    QScrollArea* m_qualityPanel;
    KavroCameraGlassSurface* m_qualitySurface;
    QWidget* m_qualityContent;
    QComboBox* m_resolutionPicker = nullptr;
    QComboBox* m_frameRatePicker = nullptr;
    QWidget* m_column;
    SliderBlock* m_zoom;
    SliderBlock* m_brightness;
    QWidget* m_recordArea;
    KavroCameraGlassSurface* m_messageSurface;
    QLabel* m_message;
    RecordButton* m_recordButton;
    KavroCameraGlassSurface* m_captionSurface;
    QLabel* m_caption;
    QPropertyAnimation* m_lensAnimation;
    QPropertyAnimation* m_qualityAnimation;
};

} // namespace kavro
