#pragma once

#include <QtCore/QRectF>
#include <QtGui/QPainterPath>

namespace kavro {

// The outline of the glass rim around a camera preview: a band 6 points wide
// just inside the rectangle, with rounded corners (outer radius at most 28,
// inner at most 22). The corners are quadratic curves whose control point is
// the rectangle's corner. The inner contour runs the other way round, so the
// non-zero fill leaves it empty.
struct KavroPreviewRimShape {
    static constexpr qreal width = 6;
    static constexpr qreal outerRadius = 28;
    static constexpr qreal innerRadius = 22;

    static QPainterPath path(const QRectF& rect);
};

} // namespace kavro
