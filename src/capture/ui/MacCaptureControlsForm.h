#pragma once

#include "protocol/VrelV2CaptureControlCommand.h"
#include "protocol/VrelV2CaptureControls.h"

#include <QtWidgets/QWidget>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <utility>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSlider;

namespace kavro {

// The small form in which the user adjusts this computer's camera: the lens
// (which camera), and zoom and brightness where the camera offers a range.
//
// It shows a snapshot of the camera's controls that only its host replaces
// (after each read-back), lets the user prepare a zoom or brightness with a
// slider, and sends one command at a time through the host's apply action:
// the lens picker at once, the prepared values with their buttons. A command
// the snapshot does not accept is not sent; the form asks the user to refresh
// instead. Main thread only.
class MacCaptureControlsForm : public QWidget {
    Q_OBJECT
public:
    // Sends one command to the camera. It does not fail: the host reports
    // failures itself. Whatever it throws anyway is swallowed here.
    using ApplyAction = std::function<QCoro::Task<void>(VrelV2CaptureControlCommand)>;

    // The slider's integer steps standing for the position 0...1.
    static constexpr int kSliderSteps = 1000;

    MacCaptureControlsForm(VrelV2CaptureControls controls, bool enabled, ApplyAction apply, QWidget* parent = nullptr);

    const VrelV2CaptureControls& controls() const { return m_controls; }
    // A new snapshot: the prepared zoom and brightness follow it, discarding
    // unsent slider moves.
    void setControls(VrelV2CaptureControls controls);

    // Whether the host allows changes now.
    bool hostEnabled() const { return m_enabled; }
    void setHostEnabled(bool enabled);

    bool applying() const { return m_applying; }
    const std::optional<QString>& validationError() const { return m_validationError; }
    // The prepared exposure bias (EV) and zoom factor.
    double brightness() const { return m_brightness; }
    double zoom() const { return m_zoom; }

    // Checks one setting against the snapshot and hands it to the apply
    // action; nothing while not enabled or while a command is applying.
    void send(VrelV2CaptureControlCommand::Setting setting);

    QComboBox* lensPicker() const { return m_lens; }
    QWidget* zoomBlock() const { return m_zoomBlock.widget; }
    QSlider* zoomSlider() const { return m_zoomBlock.slider; }
    QLabel* zoomValueLabel() const { return m_zoomBlock.value; }
    QPushButton* applyZoomButton() const { return m_zoomBlock.button; }
    QWidget* brightnessBlock() const { return m_brightnessBlock.widget; }
    QSlider* brightnessSlider() const { return m_brightnessBlock.slider; }
    QLabel* brightnessValueLabel() const { return m_brightnessBlock.value; }
    QPushButton* applyBrightnessButton() const { return m_brightnessBlock.button; }
    QLabel* noteLabel() const { return m_note; }
    QWidget* progressLine() const { return m_progress; }
    QLabel* errorLabel() const { return m_error; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    using SliderRange = std::optional<std::pair<double, double>>;

    // A prepared value's block: its title and value, its slider, its button.
    struct Block {
        QWidget* widget = nullptr;
        QSlider* slider = nullptr;
        QLabel* value = nullptr;
        QPushButton* button = nullptr;
    };
    Block makeBlock(const QString& title, const QString& buttonText, bool logarithmic,
                    SliderRange (MacCaptureControlsForm::*range)() const, double MacCaptureControlsForm::*prepared);
    void showBlock(const Block& block, const SliderRange& range, bool logarithmic, double prepared, const QString& text);

    // The ranges the two sliders offer, when the snapshot offers them.
    SliderRange zoomRange() const;
    SliderRange brightnessRange() const;
    void listLenses();
    void followSnapshot();
    void refresh();
    QCoro::Task<void> runApply(VrelV2CaptureControlCommand command);

    VrelV2CaptureControls m_controls;
    bool m_enabled;
    ApplyAction m_apply;
    bool m_applying = false;
    std::optional<QString> m_validationError;
    double m_brightness = 0;
    double m_zoom = 1.0;

    QComboBox* m_lens;
    Block m_zoomBlock;
    Block m_brightnessBlock;
    QLabel* m_note;
    QWidget* m_progress;
    QLabel* m_error;
};

} // namespace kavro
