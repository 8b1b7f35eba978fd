/*
 * Turns clicks and wheel movement on the pad into teleprompter actions for one project. Presses
 * are counted here with the platform's double-click interval and distance, and each press and
 * release goes to the gesture policy with the clock's uptime. A release arms a single-shot precise
 * timer, and when it fires, resolve asks the policy for an action and sends it to the coordinator.
 * A new press, or a scroll that yields an action, stops that timer, so only the last release of a
 * series is resolved.
 */
#include "coordination/ui/KavroPrompterPadInputView.h"

#include "base/Clock.h"
#include "coordination/KavroLinkCoordinator.h"
#include "coordination/ui/KavroPrompterPadContent.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QStyleHints>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace kavro {

namespace {

const Clock& systemClock()
{
    // One system clock, created on first use, serves every view built without its own clock.
    static const SystemClock clock;
    return clock;
}

double systemClickInterval()
{
    // Qt gives the interval in milliseconds and the policy works in seconds, so 400 ms becomes
    // 0.4.
    return QGuiApplication::styleHints()->mouseDoubleClickInterval() / 1000.0;
}

} // namespace

KavroPrompterPadInputView::KavroPrompterPadInputView(QUuid projectID, KavroLinkCoordinator& link, QWidget* parent,
                                                     const Clock* clock)
    : QWidget(parent)
    , m_projectID(projectID)
    , m_link(link)
    , m_clock(clock ? *clock : systemClock())
    , m_clicks(systemClickInterval())
    , m_content(new KavroPrompterPadContent(projectID, link))
{
    setObjectName(QStringLiteral("prompterPadInput"));
    setAccessibleName(QString::fromLatin1(kAccessibleName));
    setAccessibleDescription(QString::fromLatin1(kAccessibleDescription));
    resize(350, 260);
    // The content only shows; every click and scroll lands here.
    m_content->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_content);

    m_pendingClick.setSingleShot(true);
    m_pendingClick.setTimerType(Qt::PreciseTimer);
    connect(&m_pendingClick, &QTimer::timeout, this, &KavroPrompterPadInputView::resolve);
}

void KavroPrompterPadInputView::resetClicks()
{
    m_pendingClick.stop();
    m_clicks.reset();
    m_pressCount = 0;
}

void KavroPrompterPadInputView::press(const QPointF& position)
{
    m_pendingClick.stop();
    const double now = m_clock.uptime();
    const QStyleHints* hints = QGuiApplication::styleHints();
    // A press continues the series only if it comes within the interval of the previous press and
    // near it. With a 400 ms interval, presses at 10.0 s and 10.3 s count 1 and 2, and a press at
    // 10.8 s starts again at 1.
    const bool continues = m_pressCount > 0 && now - m_lastPressTime <= hints->mouseDoubleClickInterval() / 1000.0
                           && (position - m_lastPressPosition).manhattanLength() <= hints->mouseDoubleClickDistance();
    m_pressCount = continues ? m_pressCount + 1 : 1;
    m_lastPressTime = now;
    m_lastPressPosition = position;
    m_clicks.registerClick(m_pressCount, now);
}

void KavroPrompterPadInputView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    press(event->position());
}

void KavroPrompterPadInputView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt sends a double-click event in place of the second press.
    mousePressEvent(event);
}

void KavroPrompterPadInputView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || m_pressCount == 0)
        return;
    m_pendingClick.stop();
    // The release carries its press's count.
    m_clicks.registerClick(m_pressCount, m_clock.uptime());
    // A precise timer never fires early; the extra millisecond covers rounding.
    m_pendingClick.start(int(std::ceil(m_clicks.clickInterval() * 1000)) + 1);
}

void KavroPrompterPadInputView::resolve()
{
    if (const std::optional<KavroPrompterAction> action = m_clicks.resolveClicks(m_clock.uptime()))
        m_link.control(*action, m_projectID);
}

void KavroPrompterPadInputView::wheelEvent(QWheelEvent* event)
{
    event->accept();
    const bool precise = !event->pixelDelta().isNull();
    // Pixel deltas are used when the device reports them; otherwise one wheel notch of 120 angle
    // units becomes 1.0.
    const double deltaY = precise ? double(event->pixelDelta().y()) : event->angleDelta().y() / 120.0;
    if (const std::optional<KavroPrompterAction> action = m_clicks.scroll(deltaY, precise)) {
        m_pendingClick.stop();
        m_link.control(*action, m_projectID);
    }
}

} // namespace kavro
