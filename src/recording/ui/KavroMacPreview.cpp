/*
 * Connects a CameraPreviewView's target to the controller's capture driver while the widget is
 * shown, and disconnects it when the widget is hidden by the application or destroyed.
 */
#include "recording/ui/KavroMacPreview.h"

#include "capture/MacCaptureController.h"
#include "capture/MacCaptureDriver.h"
#include "capture/ui/CameraPreviewView.h"

#include <QtGui/QShowEvent>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

KavroMacPreview::KavroMacPreview(MacCaptureController& controller, KavroRecordingOrientation orientation,
                                 QWidget* parent)
    : QWidget(parent)
    , m_controller(&controller)
    , m_orientation(orientation)
{
    m_view = new CameraPreviewView;
    m_view->setObjectName(QStringLiteral("macPreview"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
}

KavroMacPreview::~KavroMacPreview()
{
    detach();
}

void KavroMacPreview::setOrientation(KavroRecordingOrientation orientation)
{
    m_orientation = orientation;
    if (m_attached)
        attach();
}

void KavroMacPreview::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Showing attaches only when the target is not yet attached, so repeated shows do not attach
    // it twice.
    if (!m_attached)
        attach();
}

void KavroMacPreview::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Spontaneous hides come from the window system, such as a minimised window, and leave the
    // target attached.
    if (!event->spontaneous())
        detach();
}

void KavroMacPreview::attach()
{
    if (!m_controller)
        return;
    m_controller->driver().attachPreviewTarget(m_view->target(), m_orientation);
    m_attached = true;
}

void KavroMacPreview::detach()
{
    if (!m_attached)
        return;
    // The flag is cleared first, so a detach with the controller already gone still leaves the
    // view marked as detached.
    m_attached = false;
    if (m_controller)
        m_controller->driver().detachPreviewTarget(m_view->target());
}

} // namespace kavro
