#pragma once

// The settings panel of the recording camera: the orientation picker, then
// either the Sony camera's own settings or the webcam controls and the
// recording quality. It serves the camera this computer drives (the camera
// service) and a remote camera (the camera router) by one flag, `remote`,
// which decides for every value it shows and every change it starts.
//
// Nothing here keeps a selection of its own: the pickers and menus always
// show the published values, so a refused change shows no change. Failures
// of its own changes go to `message`, which nothing clears (the last failure
// stays shown until the screen builds the panel anew); a remote quality
// failure goes into the router's error line instead, and remote controls and
// Sony changes are reported by the router itself. The red line under the
// panel shows `message`, else the router's error. Main thread only.

#include "model/KavroRecordingOrientation.h"
#include "protocol/KavroSonySettingSnapshot.h"
#include "protocol/VrelV2CameraCapabilities.h"
#include "protocol/VrelV2CaptureControlCommand.h"
#include "protocol/VrelV2CaptureControls.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QVBoxLayout;

namespace kavro {

class KavroCameraService;
class KavroCameraSettingsRouter;
class KavroRecordingOrientationPicker;
class MacCaptureControlsForm;

struct KavroCameraSettingsInputs {
    bool remote = false;
    // Shown instead of the camera's own orientation when given.
    std::optional<KavroRecordingOrientation> orientation;
    // Whether the screen allows an orientation change at all.
    bool orientationEnabled = true;
    // When given, a chosen orientation goes here and nothing else happens.
    std::function<void(KavroRecordingOrientation)> orientationAction;
};

class KavroCameraSettings final : public QWidget {
    Q_OBJECT
public:
    using Inputs = KavroCameraSettingsInputs;

    // Both must outlive the panel.
    KavroCameraSettings(Inputs inputs, KavroCameraService& camera, KavroCameraSettingsRouter& router,
                        QWidget* parent = nullptr);
    ~KavroCameraSettings() override;

    void setInputs(Inputs inputs);

    const std::optional<QString>& message() const { return m_message; }

    // What the panel reads now, by the remote flag.
    KavroRecordingOrientation currentOrientation() const;
    QString sourceName() const;
    QList<KavroRecordingOrientation> offeredOrientations() const;
    std::optional<VrelV2CaptureControls> controls() const;
    std::optional<VrelV2CameraCapabilities> capabilities() const;
    QList<KavroSonySettingSnapshot> sonySettings() const;
    // The camera service is idle and no remote capture is in flight.
    bool changesAllowed() const;

    // The changes, routed by the remote flag (what the controls call).
    void chooseOrientation(KavroRecordingOrientation orientation);
    void chooseFormat(const QString& formatID);
    void changeControl(const VrelV2CaptureControlCommand& command);
    void chooseSonyValue(quint16 code, const QByteArray& value);

    KavroRecordingOrientationPicker* orientationPicker() const { return m_picker; }
    MacCaptureControlsForm* controlsForm() const { return m_form; }
    QComboBox* qualityPicker() const { return m_quality; }
    QWidget* sonySection() const { return m_sony; }
    QLabel* messageLabel() const { return m_messageLabel; }

private:
    void refresh();
    void refreshSony(bool allowed);
    void refreshWebcam(bool allowed);
    void fail(const QString& sentence);
    // Runs `task`; its failure's sentence goes to `onFailure` while the panel lives.
    void run(QCoro::Task<void> task, std::function<void(QPointer<KavroCameraSettings>, QString)> onFailure);
    QCoro::Task<void> applyControlTask(VrelV2CaptureControlCommand command);

    Inputs m_inputs;
    KavroCameraService& m_camera;
    KavroCameraSettingsRouter& m_router;
    std::optional<QString> m_message;

    KavroRecordingOrientationPicker* m_picker = nullptr;
    QWidget* m_sony = nullptr;
    QVBoxLayout* m_sonyRows = nullptr;
    QLabel* m_sonyEmpty = nullptr;
    std::optional<std::pair<QList<KavroSonySettingSnapshot>, bool>> m_sonyShown;
    QWidget* m_webcam = nullptr;
    QVBoxLayout* m_webcamColumn = nullptr;
    MacCaptureControlsForm* m_form = nullptr;
    QWidget* m_qualityRow = nullptr;
    QComboBox* m_quality = nullptr;
    QLabel* m_messageLabel = nullptr;
};

} // namespace kavro
