/*
 * Shows camera pictures in a widget that keeps their proportions. Frames arrive through the relay
 * on the camera's thread. The relay stores the newest one under a mutex and posts at most one
 * queued takeFrame() to the view's thread. takeFrame() converts that frame to an image, turns it
 * by the orientation's degrees and schedules a repaint. paintEvent() then letterboxes the image on
 * black. The destructor detaches the view, so later frames are stored but post nothing.
 */
#include "capture/ui/CameraPreviewView.h"

#include <QtCore/QMetaObject>
#include <QtGui/QPainter>
#include <QtGui/QTransform>

#include <mutex>

namespace kavro {

// Carries pictures from the camera's thread to the view: the newest picture
// waits here, and at most one hop to the view's thread is pending, so a
// slow screen skips pictures instead of queueing them.
class CameraPreviewView::Relay final : public CapturePreviewTarget {
public:
    explicit Relay(CameraPreviewView* view)
        : m_view(view)
    {
    }

    void presentFrame(const QVideoFrame& frame, KavroRecordingOrientation orientation) override
    {
        // The lock orders this against take() and detachView(), which run on the view's thread.
        std::lock_guard lock(m_mutex);
        // An untaken frame is overwritten: if three frames arrive before the view runs, only the
        // third is shown.
        m_frame = frame;
        m_orientation = orientation;
        // m_pending stays true until take() runs, so further frames only replace the stored one;
        // once detached, nothing is posted.
        if (m_view && !m_pending) {
            m_pending = true;
            // The view is the context object, so Qt drops the queued call if the view is destroyed
            // before it runs.
            QMetaObject::invokeMethod(m_view, [view = m_view] { view->takeFrame(); }, Qt::QueuedConnection);
        }
    }

    // target() shares ownership of the relay, which can outlive the view, so the view pointer must
    // be cleared here.
    void detachView()
    {
        std::lock_guard lock(m_mutex);
        m_view = nullptr;
    }

    std::pair<QVideoFrame, KavroRecordingOrientation> take()
    {
        std::lock_guard lock(m_mutex);
        // Clearing the flag under the lock lets the next presentFrame post a fresh hop, so a frame
        // arriving after this take is not stranded.
        m_pending = false;
        QVideoFrame frame = std::move(m_frame);
        // Leaves an invalid frame behind, so a take with no new frame yields one that takeFrame
        // skips.
        m_frame = QVideoFrame();
        return {std::move(frame), m_orientation};
    }

private:
    std::mutex m_mutex;
    CameraPreviewView* m_view;
    QVideoFrame m_frame;
    KavroRecordingOrientation m_orientation = KavroRecordingOrientation::portrait;
    bool m_pending = false;
};

CameraPreviewView::CameraPreviewView(QWidget* parent)
    : QWidget(parent)
    , m_relay(std::make_shared<Relay>(this))
{
    // paintEvent fills the whole rectangle black, so Qt need not erase the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(64, 64);
}

CameraPreviewView::~CameraPreviewView()
{
    m_relay->detachView();
}

std::shared_ptr<CapturePreviewTarget> CameraPreviewView::target() const
{
    return m_relay;
}

void CameraPreviewView::takeFrame()
{
    auto [frame, orientation] = m_relay->take();
    if (!frame.isValid())
        return;
    QImage image = frame.toImage();
    if (image.isNull())
        return;
    const int degrees = rotationDegrees(orientation);
    if (degrees != 0)
        image = image.transformed(QTransform().rotate(degrees));
    // Invalid or unconvertible frames returned early above, so the previous picture stays on
    // screen.
    m_image = std::move(image);
    update();
}

void CameraPreviewView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (m_image.isNull())
        return;
    // Example: 1920×1080 in a 400×400 view fits as 400×225, placed 87 pixels down, with black
    // bands above and below.
    const QSize fitted = m_image.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect area(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(area, m_image);
}

} // namespace kavro
