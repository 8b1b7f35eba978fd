/*
 * Builds the rim band as one path with two closed contours. The outer rounded rectangle runs
 * clockwise on screen and the inset one runs counter-clockwise, so the winding fill paints only
 * the band between them. An empty rectangle gives an empty path.
 */
#include "recording/ui/KavroPreviewRimShape.h"

#include <algorithm>

namespace kavro {

QPainterPath KavroPreviewRimShape::path(const QRectF& rect)
{
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    // Normalizing lets a rectangle given with a negative width or height still produce the band.
    const QRectF r = rect.normalized();
    if (r.isEmpty())
        return path;

    // The radius is capped at half the shorter side. A 40×30 rectangle gets an outer radius of 15
    // instead of 28, so opposite corners meet without overlapping.
    const qreal outer = std::min(std::min(r.width(), r.height()) * 0.5, outerRadius);
    path.moveTo(r.left() + outer, r.top());
    path.lineTo(r.right() - outer, r.top());
    path.quadTo(r.topRight(), QPointF(r.right(), r.top() + outer));
    path.lineTo(r.right(), r.bottom() - outer);
    path.quadTo(r.bottomRight(), QPointF(r.right() - outer, r.bottom()));
    path.lineTo(r.left() + outer, r.bottom());
    path.quadTo(r.bottomLeft(), QPointF(r.left(), r.bottom() - outer));
    path.lineTo(r.left(), r.top() + outer);
    path.quadTo(r.topLeft(), QPointF(r.left() + outer, r.top()));
    path.closeSubpath();

    // A preview narrower than two rim widths is all rim: an inset rectangle
    // of negative size would draw a contour outside the band.
    const QRectF i = r.adjusted(width, width, -width, -width);
    if (i.width() <= 0 || i.height() <= 0)
        return path;
    // The same cap applies inside: for 40×30 the inset is 28×18, so the inner radius is 9.
    const qreal inner = std::min(std::min(i.width(), i.height()) * 0.5, innerRadius);
    path.moveTo(i.left() + inner, i.top());
    path.quadTo(i.topLeft(), QPointF(i.left(), i.top() + inner));
    path.lineTo(i.left(), i.bottom() - inner);
    path.quadTo(i.bottomLeft(), QPointF(i.left() + inner, i.bottom()));
    path.lineTo(i.right() - inner, i.bottom());
    path.quadTo(i.bottomRight(), QPointF(i.right(), i.bottom() - inner));
    path.lineTo(i.right(), i.top() + inner);
    path.quadTo(i.topRight(), QPointF(i.right() - inner, i.top()));
    path.lineTo(i.left() + inner, i.top());
    path.closeSubpath();
    return path;
}

} // namespace kavro
