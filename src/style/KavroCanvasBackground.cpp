/*
 * Paints a screen's background from the shared appearance state. canvasLook supplies the base
 * colour, whether gradients apply, and their opacities. The base is filled first, then a diagonal
 * gradient and two corner glows are laid over it in that order. With gradients off, only the flat
 * base colour is painted.
 */
#include "style/KavroCanvasBackground.h"

#include "style/KavroStyles.h"

#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QRadialGradient>

namespace kavro {

namespace {
QColor withOpacity(QColor color, qreal opacity)
{
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}
} // namespace

KavroCanvasBackground::KavroCanvasBackground(QWidget* parent)
    : QWidget(parent)
{
    // The attribute is valid because paintEvent fills the whole rect before anything else, so Qt
    // can skip erasing the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void KavroCanvasBackground::paintEvent(QPaintEvent*)
{
    const KavroAppearanceState& environment = KavroAppearance::shared().state();
    const CanvasLook look = canvasLook(environment, palette());
    QPainter painter(this);
    const QRectF area = rect();
    painter.fillRect(area, look.base);
    if (!look.gradients)
        return;

    const QColor cyan = colors::cyan(environment.colorScheme);
    const QColor indigo = colors::indigo(environment.colorScheme);

    // The diagonal runs from cyan at the top-left to indigo at the bottom-right and is fully clear
    // at its midpoint, so the centre keeps the base colour.
    QLinearGradient diagonal(area.topLeft(), area.bottomRight());
    diagonal.setColorAt(0.0, withOpacity(cyan, look.linearCyanOpacity));
    diagonal.setColorAt(0.5, Qt::transparent);
    diagonal.setColorAt(1.0, withOpacity(indigo, look.linearIndigoOpacity));
    painter.fillRect(area, diagonal);

    // The glow fades from topRadialCyanOpacity at the corner to nothing at topRadius; with Qt's
    // default pad spread, everything beyond the radius stays transparent.
    QRadialGradient top(area.topLeft(), CanvasLook::topRadius);
    top.setColorAt(0.0, withOpacity(cyan, look.topRadialCyanOpacity));
    top.setColorAt(1.0, withOpacity(cyan, 0.0));
    painter.fillRect(area, top);

    QRadialGradient bottom(area.bottomRight(), CanvasLook::bottomRadius);
    bottom.setColorAt(0.0, withOpacity(indigo, look.bottomRadialIndigoOpacity));
    bottom.setColorAt(1.0, withOpacity(indigo, 0.0));
    painter.fillRect(area, bottom);
}

} // namespace kavro
