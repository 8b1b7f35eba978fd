/*
 * Shows pictures on the main thread that a render relay hands over from the presentation queue.
 * The relay's sink leaves the newest picture in the shared hand-over and posts at most one queued
 * call. That call runs takeHandedOver, which wraps the picture's pixels in a QImage and schedules
 * a repaint. setFrames points the subscription at a store, and the destructor cancels the
 * subscription and invalidates the relay.
 */
#include "preview/ui/KavroH264PreviewView.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtGui/QPainter>

namespace kavro {

const QString KavroH264PreviewView::accessibleNameText = QStringLiteral("Live camera preview");

KavroH264PreviewView::KavroH264PreviewView(QWidget* parent)
    : QWidget(parent), m_handOver(std::make_shared<HandOver>())
{
    m_handOver->view = this;
    setAccessibleName(accessibleNameText);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(16, 9);
    // The sink runs on the presentation queue. It holds only the hand-over;
    // the posted call finds the view (if it still exists) on the main thread.
    m_relay = KavroH264PreviewRenderRelay::create([handOver = m_handOver](std::shared_ptr<const RGB32Picture> picture) {
        {
            std::lock_guard lock(handOver->mutex);
            handOver->picture = std::move(picture);
            // If a call is already posted, it will read this newer picture, so this picture only
            // replaces the one waiting and no second call is posted.
            if (std::exchange(handOver->posted, true))
                return;
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak = std::weak_ptr<HandOver>(handOver)] {
                // The call does nothing once the hand-over has been released or the QPointer reads
                // null because the view was destroyed.
                if (auto target = weak.lock(); target && target->view)
                    target->view->takeHandedOver();
            },
            Qt::QueuedConnection);
    });
}

KavroH264PreviewView::~KavroH264PreviewView()
{
    m_subscription.cancel();
    m_relay->invalidate();
}

void KavroH264PreviewView::setFrames(const std::shared_ptr<KavroCameraPreviewFrames>& frames)
{
    m_subscription.follow(frames, m_relay);
}

void KavroH264PreviewView::takeHandedOver()
{
    std::shared_ptr<const RGB32Picture> picture;
    {
        std::lock_guard lock(m_handOver->mutex);
        picture = m_handOver->picture;
        // Clearing `posted` under the same lock lets the next picture from the sink post a fresh
        // call.
        m_handOver->posted = false;
    }
    // The same picture, or a blank after a blank, changes nothing: no repaint and no imageChanged.
    if (picture == m_picture)
        return;
    m_picture = std::move(picture);
    // The image reads the shared pixels in place; m_picture keeps them alive.
    m_image = m_picture ? QImage(m_picture->data(), m_picture->width, m_picture->height, m_picture->stride,
                              QImage::Format_RGB32)
                        : QImage();
    update();
    emit imageChanged();
}

void KavroH264PreviewView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (m_image.isNull())
        return;
    // For example, a 64x64 picture in a 200x100 view fits as 100x100 at x 50 to 150, and the black
    // fill shows as bars on either side.
    const QSize fitted = m_image.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, m_image);
}

} // namespace kavro
