/*
 * Computes preview framing: a picture's aspect ratio by orientation, the largest size of a fixed
 * ratio within a proposed width and the maximum height, and a child rectangle centred in bounds,
 * the whole-pixel form rounding the fractional one.
 */
#include "camera/KavroCameraPreviewLayout.h"

#include <algorithm>
#include <cmath>

namespace kavro {

namespace {

bool finitePositive(double value)
{
    return std::isfinite(value) && value > 0;
}

} // namespace

double KavroCameraPreviewLayout::aspectRatio(qint32 width, qint32 height, bool landscape)
{
    if (width <= 0 || height <= 0)
        return landscape ? 16.0 / 9.0 : 9.0 / 16.0;
    const double longer = std::max(width, height);
    const double shorter = std::min(width, height);
    // Whichever side is given first, 1920 by 1080 or 1080 by 1920 both give 1.778; portrait turns
    // that into 0.5625.
    const double ratio = longer / shorter;
    return landscape ? ratio : 1.0 / ratio;
}

QSizeF KavroCameraPreviewLayout::sizeThatFits(std::optional<double> proposedWidth) const
{
    // The width at which the height reaches the maximum: a ratio of 1.5 and a maximum height of
    // 400 give 600, so a proposal of 800 becomes 600 by 400.
    const double widest = m_aspectRatio * m_maximumHeight;
    const double candidate = proposedWidth.value_or(widest);
    if (!finitePositive(candidate) || !finitePositive(m_maximumHeight) || !finitePositive(m_aspectRatio))
        return QSizeF(0, 0);
    // The product of two finite numbers can still overflow; min() then keeps
    // the candidate, which is finite.
    const double width = std::min(candidate, widest);
    return QSizeF(width, width / m_aspectRatio);
}

QRectF KavroCameraPreviewLayout::centred(const QRectF& bounds, const QSizeF& size)
{
    QRectF placed(QPointF(0, 0), size);
    placed.moveCenter(bounds.center());
    return placed;
}

QRect KavroCameraPreviewLayout::centred(const QRect& bounds, const QSize& size)
{
    const QRectF placed = centred(QRectF(bounds), QSizeF(size));
    // Flooring the fractional left edge: bounds 11 wide and size 4 put the centre at 5.5 and the
    // edge at 3.5, so x is 3 with 4 pixels of room on the right.
    return QRect(QPoint(int(std::floor(placed.x())), int(std::floor(placed.y()))), size);
}

} // namespace kavro
