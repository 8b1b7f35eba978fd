#pragma once

// The live preview of this computer's camera: one CameraPreviewView whose
// target is attached to the capture driver of the camera's controller, with
// the recording orientation, while the view is shown, and detached when it is
// hidden or destroyed. The driver turns and fits the picture itself; a change
// of orientation attaches the same target again, which only re-applies its
// orientation. The driver holds the target weakly as well, so a target can
// never outlive its view in the session.

#include "model/KavroRecordingOrientation.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <memory>

namespace kavro {

class CameraPreviewView;
class CapturePreviewTarget;
class MacCaptureController;

class KavroMacPreview final : public QWidget {
    Q_OBJECT
public:
    // `controller` should outlive the view; if it does not, nothing is detached.
    KavroMacPreview(MacCaptureController& controller, KavroRecordingOrientation orientation,
                    QWidget* parent = nullptr);
    ~KavroMacPreview() override;

    void setOrientation(KavroRecordingOrientation orientation);
    KavroRecordingOrientation orientation() const { return m_orientation; }

    CameraPreviewView* view() const { return m_view; }
    // The target handed to the driver while shown.
    bool isAttached() const { return m_attached; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void attach();
    void detach();

    QPointer<MacCaptureController> m_controller;
    KavroRecordingOrientation m_orientation;
    CameraPreviewView* m_view = nullptr;
    bool m_attached = false;
};

} // namespace kavro
