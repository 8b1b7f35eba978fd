/*
 * Shows the review timeline in a scroll area whose viewport is painted entirely from the
 * controller's state. The controller owns the content height and offset, and the host mirrors them
 * into the vertical scroll bar. Offsets the controller asks for come in through
 * `scrollProgrammatically` with `m_programmatic` set. User scrolls from the wheel or the bar reach
 * the controller's `scrolled`. Left presses go to the controller's pointer calls when
 * `pointerDown` takes them; otherwise a short press and release becomes a click. Hiding,
 * reparenting, Esc and the application going inactive each end the interaction in progress.
 */
#include "review/ui/KavroNativeTimeline.h"

#include "style/KavroAppearance.h"
#include "style/KavroStyles.h"

#include <QtCore/QLineF>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QRegion>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace kavro {

KavroTimelineHost::KavroTimelineHost(QWidget* parent, KavroNativeTimelineFonts fonts)
    : QAbstractScrollArea(parent)
    , m_controller(std::make_unique<KavroTimelineNativeController>())
    , m_drawing(std::move(fonts), KavroNativeTimelinePalette::forAppearance(KavroAppearance::shared().state()))
{
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::ClickFocus);
    // The corners outside the rounded timeline show what lies behind it.
    viewport()->setAutoFillBackground(false);
    verticalScrollBar()->setSingleStep(20);

    // Both callbacks capture `this`, which is why the destructor clears them.
    m_controller->setInvalidate([this] { viewport()->update(); });
    m_controller->setRequestOffset([this](qreal offset) { scrollProgrammatically(offset); });
    m_controller->setRowLayout(m_drawing.rowLayout());

    connect(qApp, &QGuiApplication::applicationStateChanged, this, &KavroTimelineHost::applicationStateChanged);
    connect(&KavroAppearance::shared(), &KavroAppearance::changed, this, &KavroTimelineHost::followAppearance);
}

KavroTimelineHost::~KavroTimelineHost()
{
    // The controller must not reach back into a view that is going away.
    m_controller->setInvalidate({});
    m_controller->setRequestOffset({});
}

void KavroTimelineHost::followAppearance()
{
    m_drawing.setPalette(KavroNativeTimelinePalette::forAppearance(KavroAppearance::shared().state()));
    viewport()->update();
}

// Scrolling ------------------------------------------------------------------

qreal KavroTimelineHost::scrollOffset() const
{
    // The scroll bar holds whole pixels; the program's own offsets keep their fraction.
    const int value = verticalScrollBar()->value();
    // If the bar sits at the last programmatic offset rounded, the fraction is kept. For example,
    // `m_offset` 100.3 with the bar at 100 gives 100.3, while a user scroll to 150 gives 150.
    return std::abs(m_offset - value) <= 0.5 ? m_offset : value;
}

void KavroTimelineHost::scrollProgrammatically(qreal offset)
{
    // `lround` has no meaningful result for NaN or infinity, so such requests leave everything
    // unchanged.
    if (!std::isfinite(offset))
        return;
    m_offset = offset;
    // `setValue` runs `scrollContentsBy` synchronously when the value changes, so `boundsChanged`
    // sees the flag set and reports the exact offset. For example, 12.6 shows as 13 on the bar,
    // but the controller gets 12.6.
    m_programmatic = true;
    verticalScrollBar()->setValue(static_cast<int>(std::lround(std::clamp<qreal>(offset, -1e9, 1e9))));
    m_programmatic = false;
    viewport()->update();
}

void KavroTimelineHost::updateDocumentSize()
{
    // If `setRange` clamps the value, the resulting scroll is reported as programmatic with this
    // saved offset.
    m_offset = scrollOffset();
    const qreal height = viewport()->height();
    // For example, content 1000 high in a viewport 400 high gives a range of 0 to 600. Shorter
    // content gives 0.
    const qreal largest = std::max<qreal>(m_controller->contentHeight() - height, 0);
    m_programmatic = true;
    verticalScrollBar()->setPageStep(std::max(1, static_cast<int>(height)));
    verticalScrollBar()->setRange(0, static_cast<int>(std::ceil(std::min<qreal>(largest, 1e9))));
    m_programmatic = false;
}

void KavroTimelineHost::scrollContentsBy(int, int)
{
    // The viewport is painted from the controller's offset: nothing to move.
    boundsChanged();
}

void KavroTimelineHost::boundsChanged()
{
    // The host's own scrolls report the offset it was asked for, also beyond
    // what the scroll bar's whole numbers can hold.
    m_controller->scrolled(m_programmatic ? m_offset : scrollOffset(), !m_programmatic && m_userIsScrolling);
}

void KavroTimelineHost::stopScrolling()
{
    m_userIsScrolling = false;
    // Momentum from a flick already under way is dropped until the next non-momentum wheel event
    // arrives.
    m_ignoreMomentum = true;
    m_controller->scrolled(scrollOffset(), false);
    scrollProgrammatically(m_controller->contentOffset());
}

void KavroTimelineHost::wheelEvent(QWheelEvent* event)
{
    event->accept();
    // The event is accepted but ignored during a session or a scrub, so it does not scroll a
    // parent either.
    if (m_controller->session() || m_controller->pointerScrubbing())
        return;
    if (event->phase() == Qt::ScrollMomentum) {
        if (m_ignoreMomentum)
            return;
    } else {
        m_ignoreMomentum = false;
    }
    m_userIsScrolling = true;
    // The base class moves the bar, which reports through `boundsChanged` with the user flag set.
    // The explicit report that follows still reaches the controller when the bar is already at its
    // limit and does not move.
    QAbstractScrollArea::wheelEvent(event);
    m_controller->scrolled(scrollOffset(), true);
    m_userIsScrolling = false;
}

// Size, configuration and painting -----------------------------------------------

void KavroTimelineHost::layoutViewport()
{
    // The order matters: the controller needs the new size before it can give the content height
    // for the range, and the offset is applied last within that range.
    m_controller->setViewportSize(viewport()->width(), viewport()->height());
    updateDocumentSize();
    scrollProgrammatically(m_controller->contentOffset());
}

void KavroTimelineHost::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    // The rounded shape takes in the whole host, its scroll bar included:
    // nothing of the scroller shows past the timeline's corners.
    setMask(QRegion(continuousRoundedRect(QRectF(rect()), cornerRadius).toFillPolygon().toPolygon()));
    // By this point the base class has already resized the viewport, so the controller gets its
    // new size.
    layoutViewport();
}

void KavroTimelineHost::updateConfiguration(const KavroNativeTimelineConfiguration& configuration)
{
    // If applying the configuration ends an interaction, the stored press would send later moves
    // and releases to a gesture that no longer exists.
    const bool wasInteracting = !m_controller->isIdle();
    m_controller->apply(configuration);
    if (wasInteracting && m_controller->isIdle())
        resetPress();
    updateDocumentSize();
    scrollProgrammatically(m_controller->contentOffset());
}

void KavroTimelineHost::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The host's corners, not the viewport's: the scroll bar lies inside the
    // same rounded shape, at its trailing edge.
    painter.setClipPath(
        continuousRoundedRect(QRectF(rect()).translated(-QPointF(viewport()->pos())), cornerRadius));
    m_drawing.draw(painter, *m_controller);
}

// Pointer and keys -------------------------------------------------------------

void KavroTimelineHost::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    // The scroll settles before `pointerDown`, so the controller hit-tests against a still offset.
    stopScrolling();
    setFocus(Qt::MouseFocusReason);
    const QPointF point = event->position();
    m_down = point;
    m_direct = m_controller->pointerDown(point.x(), point.y());
}

void KavroTimelineHost::mouseMoveEvent(QMouseEvent* event)
{
    if (m_direct && (event->buttons() & Qt::LeftButton))
        m_controller->pointerMoved(event->position().y());
}

void KavroTimelineHost::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseReleaseEvent(event);
        return;
    }
    const QPointF point = event->position();
    // These are copied because `resetPress` clears them.
    const std::optional<QPointF> down = m_down;
    const bool direct = m_direct;
    resetPress();
    if (direct)
        m_controller->pointerUp(point.y());
    else if (down && QLineF(*down, point).length() < KavroTimelineNativeController::clickSlop)
        m_controller->click(point.x(), point.y());
    // This runs on every left release, whichever branch was taken.
    m_controller->releasePointer();
}

void KavroTimelineHost::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        // Esc passes `true`, as losing activation does, whereas `dismantle` passes `false`.
        m_controller->endInteraction(true);
        resetPress();
        event->accept();
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void KavroTimelineHost::resetPress()
{
    m_direct = false;
    m_down.reset();
}

void KavroTimelineHost::dismantle()
{
    m_controller->endInteraction(false);
    resetPress();
}

void KavroTimelineHost::hideEvent(QHideEvent* event)
{
    // Closing the window or taking the timeline away ends a drag without a
    // commit; the end is reported on a later turn of the event loop.
    dismantle();
    QAbstractScrollArea::hideEvent(event);
}

bool KavroTimelineHost::event(QEvent* event)
{
    if (event->type() == QEvent::ParentAboutToChange)
        dismantle();
    return QAbstractScrollArea::event(event);
}

void KavroTimelineHost::applicationStateChanged(Qt::ApplicationState state)
{
    // Only a change away from the active state ends the interaction.
    if (state == Qt::ApplicationActive)
        return;
    m_controller->endInteraction(true);
    resetPress();
}

// The embeddable timeline ------------------------------------------------------

KavroNativeTimeline::KavroNativeTimeline(const KavroNativeTimelineConfiguration& configuration, QWidget* parent,
                                         KavroNativeTimelineFonts fonts)
    : QWidget(parent)
    , m_configuration(configuration)
    , m_host(new KavroTimelineHost(this, std::move(fonts)))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_host);
    // The first configuration is applied at once, so the scroll range and offset are already set
    // before the widget is first shown.
    m_host->updateConfiguration(m_configuration);
}

KavroNativeTimeline::~KavroNativeTimeline()
{
    // This ends the interaction while the host still exists; the host is a child and Qt deletes it
    // later.
    m_host->dismantle();
}

void KavroNativeTimeline::setConfiguration(const KavroNativeTimelineConfiguration& configuration)
{
    m_configuration = configuration;
    m_host->updateConfiguration(m_configuration);
}

} // namespace kavro
