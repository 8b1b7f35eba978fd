/*
 * Holds the shared colour and shape rules: per-scheme accent colours, and functions that turn an
 * appearance state and a palette into a glass surface look or a canvas look. It also provides
 * paintGlassSurface, which draws a look onto a continuous rounded shape. The looks are plain
 * values that only decide colours and which layers exist. paintGlassSurface draws the shadow,
 * material, fill and border in that order, each covering the one before.
 */
#include "style/KavroStyles.h"

#include <QtGui/QPainter>

#include <algorithm>

namespace kavro {

namespace colors {
// Each colour function returns its dark variant only for the dark scheme; any other value gets the
// light variant.
QColor cyan(KavroColorScheme scheme)
{
    return scheme == KavroColorScheme::dark ? QColor(100, 210, 255) : QColor(50, 173, 230);
}

QColor indigo(KavroColorScheme scheme)
{
    return scheme == KavroColorScheme::dark ? QColor(94, 92, 230) : QColor(88, 86, 214);
}

QColor red(KavroColorScheme scheme)
{
    return scheme == KavroColorScheme::dark ? QColor(255, 69, 58) : QColor(255, 59, 48);
}

QColor orange(KavroColorScheme scheme)
{
    return scheme == KavroColorScheme::dark ? QColor(255, 159, 10) : QColor(255, 149, 0);
}

QColor green(KavroColorScheme scheme)
{
    return scheme == KavroColorScheme::dark ? QColor(48, 209, 88) : QColor(52, 199, 89);
}
} // namespace colors

namespace {
QColor withOpacity(QColor color, qreal opacity)
{
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}
} // namespace

QColor guidedAccent(KavroColorScheme scheme)
{
    return colors::cyan(scheme);
}

QColor guidedWindowBackground(const QPalette& palette)
{
    return palette.color(QPalette::Window);
}

QColor guidedControlBackground(const QPalette& palette)
{
    return palette.color(QPalette::Base);
}

GlassSurfaceLook glassSurfaceLook(const std::optional<QColor>& tint, const KavroAppearanceState& environment,
                                  const QPalette& palette)
{
    const bool dark = environment.colorScheme == KavroColorScheme::dark;
    const QColor primary = palette.color(QPalette::WindowText);
    GlassSurfaceLook look;
    // With reduced transparency the surface is opaque: the tint (at its own alpha) or the Base
    // colour, plus a border, with no material and no shadow.
    if (environment.reduceTransparency) {
        look.fill = tint ? *tint : guidedControlBackground(palette);
        look.border = withOpacity(primary, environment.increasedContrast ? 0.45 : 0.18);
        return look;
    }
    // A translucent fill stands in for the blurred material of other desktops.
    look.material = dark ? QColor(44, 44, 50, 178) : QColor(255, 255, 255, 158);
    // A tint is laid at 88% opacity over the translucent material; without a tint, only the
    // material shows.
    if (tint)
        look.fill = withOpacity(*tint, 0.88);
    if (environment.increasedContrast)
        look.border = withOpacity(primary, 0.45);
    else
        look.border = dark ? withOpacity(Qt::white, 0.22) : withOpacity(Qt::black, 0.1);
    look.shadow = withOpacity(Qt::black, dark ? 0.18 : 0.06);
    return look;
}

CanvasLook canvasLook(const KavroAppearanceState& environment, const QPalette& palette)
{
    const bool dark = environment.colorScheme == KavroColorScheme::dark;
    CanvasLook look;
    look.base = guidedWindowBackground(palette);
    // Gradients are dropped when either reduced transparency or increased contrast is set, leaving
    // the plain window colour.
    look.gradients = !environment.reduceTransparency && !environment.increasedContrast;
    if (look.gradients) {
        look.linearCyanOpacity = dark ? 0.12 : 0.06;
        look.linearIndigoOpacity = dark ? 0.14 : 0.07;
        look.topRadialCyanOpacity = dark ? 0.22 : 0.14;
        look.bottomRadialIndigoOpacity = dark ? 0.22 : 0.12;
    }
    return look;
}

QColor compositeOver(const QColor& top, const QColor& bottom)
{
    const double a = top.alphaF();
    return QColor::fromRgbF(static_cast<float>(top.redF() * a + bottom.redF() * (1 - a)),
                            static_cast<float>(top.greenF() * a + bottom.greenF() * (1 - a)),
                            static_cast<float>(top.blueF() * a + bottom.blueF() * (1 - a)));
}

QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius)
{
    // A squircle-like corner: cubic curves that start further along the edges
    // than a circular arc, so the curvature rises smoothly.
    const qreal r = std::min({radius, rect.width() / 2, rect.height() / 2});
    // The corner extends 1.28 times the radius along each edge, capped at half the side. Radius 18
    // on a 200×100 rect gives 23.04; on a 30-high rect r becomes 15 and extent 15.
    const qreal extent = std::min({r * 1.28, rect.width() / 2, rect.height() / 2});
    // Each control point lies extent*k from its curve's end toward the corner, which leaves the
    // points 0.36 extent short of the sharp corner.
    const qreal k = 0.64;
    QPainterPath path;
    const qreal l = rect.left(), t = rect.top(), rt = rect.right(), b = rect.bottom();
    path.moveTo(l + extent, t);
    path.lineTo(rt - extent, t);
    path.cubicTo(rt - extent + extent * k, t, rt, t + extent - extent * k, rt, t + extent);
    path.lineTo(rt, b - extent);
    path.cubicTo(rt, b - extent + extent * k, rt - extent + extent * k, b, rt - extent, b);
    path.lineTo(l + extent, b);
    path.cubicTo(l + extent - extent * k, b, l, b - extent + extent * k, l, b - extent);
    path.lineTo(l, t + extent);
    path.cubicTo(l, t + extent - extent * k, l + extent - extent * k, t, l + extent, t);
    path.closeSubpath();
    return path;
}

void paintGlassSurface(QPainter& painter, const QRectF& shape, qreal cornerRadius, const GlassSurfaceLook& look)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath path = continuousRoundedRect(shape, cornerRadius);

    if (look.shadow) {
        // The shadow shows only outside the shape, so a translucent material
        // is never darkened by it. Stacked, widening outlines whose alpha adds
        // up to the shadow colour stand in for a blur of the given radius.
        painter.save();
        QPainterPath outside;
        // The clip area reaches twice shadowRadius beyond the shape, plus the offset at the
        // bottom, so the widest shifted stroke is not cut off.
        outside.addRect(shape.adjusted(-look.shadowRadius * 2, -look.shadowRadius * 2, look.shadowRadius * 2,
                                       look.shadowRadius * 2 + look.shadowOffset.y()));
        painter.setClipPath(outside.subtracted(path));
        const int steps = static_cast<int>(look.shadowRadius);
        const QPainterPath shifted = path.translated(look.shadowOffset);
        const qreal total = look.shadow->alphaF();
        for (int i = steps; i >= 1; --i) {
            QColor c = *look.shadow;
            // Alphas grow as the strokes narrow and sum to the shadow's alpha: with 3 steps, the
            // widths 6, 4 and 2 get 1/6, 1/3 and 1/2 of it. A radius below 1 skips the loop.
            c.setAlphaF(static_cast<float>(total * 2.0 * (steps - i + 1) / (steps * (steps + 1.0))));
            QPen pen(c, 2.0 * i);
            pen.setJoinStyle(Qt::RoundJoin);
            painter.strokePath(shifted, pen);
        }
        // The shifted shape is filled with the full shadow colour, which shows only where it pokes
        // outside the shape through the clip.
        painter.fillPath(shifted, *look.shadow);
        painter.restore();
    }
    if (look.material)
        painter.fillPath(path, *look.material);
    if (look.fill)
        painter.fillPath(path, *look.fill);
    if (look.border) {
        // Drawn inside the shape: inset by half the line width.
        const QPainterPath inner = continuousRoundedRect(shape.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius - 0.5);
        painter.strokePath(inner, QPen(*look.border, 1.0));
    }
    painter.restore();
}

} // namespace kavro
