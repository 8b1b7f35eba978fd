#include "style/KavroGlassSurface.h"

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QGraphicsEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

KavroGlassSurface::KavroGlassSurface(qreal cornerRadius, std::optional<QColor> tint, bool interactive, QWidget* parent)
    : QWidget(parent)
    , m_cornerRadius(cornerRadius)
    , m_tint(std::move(tint))
    , m_interactive(interactive)
{
    setAttribute(Qt::WA_Hover, interactive);
    setContentsMargins(shadowMarginSide, shadowMarginTop, shadowMarginSide, shadowMarginBottom);
}

void KavroGlassSurface::setTint(std::optional<QColor> tint)
{
    if (tint == m_tint)
        return;
    m_tint = std::move(tint);
    update();
}

QRectF KavroGlassSurface::shapeRect() const
{
    return QRectF(rect()).adjusted(shadowMarginSide, shadowMarginTop, -shadowMarginSide, -shadowMarginBottom);
}

KavroAppearanceState KavroGlassSurface::environment() const
{
    return KavroAppearance::shared().state();
}

GlassSurfaceLook KavroGlassSurface::look() const
{
    GlassSurfaceLook result = glassSurfaceLook(m_tint, environment(), palette());
    // An interactive surface brightens slightly under the pointer.
    if (m_interactive && m_hovered && isEnabled() && result.fill)
        result.fill = result.fill->lighter(106);
    return result;
}

void KavroGlassSurface::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paintGlassSurface(painter, shapeRect(), m_cornerRadius, look());
}

void KavroGlassSurface::enterEvent(QEnterEvent* event)
{
    m_hovered = true;
    update();
    QWidget::enterEvent(event);
}

void KavroGlassSurface::leaveEvent(QEvent* event)
{
    m_hovered = false;
    update();
    QWidget::leaveEvent(event);
}

void KavroGlassSurface::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange)
        update();
    QWidget::changeEvent(event);
}

KavroGlassSurface* kavroGlassSurface(QWidget* content, qreal cornerRadius, std::optional<QColor> tint, bool interactive)
{
    auto* surface = new KavroGlassSurface(cornerRadius, std::move(tint), interactive);
    auto* layout = new QVBoxLayout(surface);
    // Keep the content clear of the rounded corners.
    const int inset = static_cast<int>(cornerRadius * 0.3);
    layout->setContentsMargins(inset, inset, inset, inset);
    layout->addWidget(content);
    return surface;
}

KavroGlassSurface* kavroGlassCard(QWidget* content)
{
    auto* surface = new KavroGlassSurface(18);
    // The layout's margins count from the surface's shape (inside the shadow
    // margins), so the content sits 16 points in from the card's edge.
    auto* layout = new QHBoxLayout(surface);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(0);
    // The content takes the card's width where it can grow and otherwise keeps
    // to the leading edge (the stretch after it takes the rest); it is centred
    // vertically when the card is taller than it.
    layout->addWidget(content, 1, Qt::AlignVCenter);
    layout->addStretch(0);
    surface->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return surface;
}

void kavroSetDimmed(QWidget* widget, bool dimmed)
{
    const bool isDimmed = widget->graphicsEffect() != nullptr;
    if (dimmed == isDimmed)
        return;
    if (!dimmed) {
        widget->setGraphicsEffect(nullptr);
        return;
    }
    auto* effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(0.45);
    widget->setGraphicsEffect(effect);
}

} // namespace kavro
