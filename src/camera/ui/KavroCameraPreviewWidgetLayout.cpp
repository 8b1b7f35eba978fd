#include "camera/ui/KavroCameraPreviewWidgetLayout.h"

#include <QtWidgets/QWidget>

#include <algorithm>
#include <cmath>
#include <optional>

namespace kavro {

namespace {

// A length of the rule in whole pixels; a huge (finite) maximum height must
// not overflow an int.
int pixels(double length)
{
    return int(std::lround(std::clamp(length, 0.0, double(QWIDGETSIZE_MAX))));
}

} // namespace

KavroCameraPreviewWidgetLayout::KavroCameraPreviewWidgetLayout(KavroCameraPreviewLayout rule, QWidget* parent)
    : QLayout(parent), m_rule(rule)
{
    // The preview fills its area to the edge; the style's default margins
    // would frame it twice.
    setContentsMargins(0, 0, 0, 0);
}

KavroCameraPreviewWidgetLayout::~KavroCameraPreviewWidgetLayout()
{
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void KavroCameraPreviewWidgetLayout::setRule(KavroCameraPreviewLayout rule)
{
    m_rule = rule;
    invalidate();
}

QSize KavroCameraPreviewWidgetLayout::withMargins(const QSizeF& area) const
{
    const QMargins margins = contentsMargins();
    return QSize(pixels(area.width()) + margins.left() + margins.right(),
                 pixels(area.height()) + margins.top() + margins.bottom());
}

QSize KavroCameraPreviewWidgetLayout::sizeForWidth(int width) const
{
    const QMargins margins = contentsMargins();
    return withMargins(m_rule.sizeThatFits(double(width - margins.left() - margins.right())));
}

void KavroCameraPreviewWidgetLayout::addItem(QLayoutItem* item)
{
    m_items.append(item);
    invalidate();
}

int KavroCameraPreviewWidgetLayout::count() const
{
    return int(m_items.size());
}

QLayoutItem* KavroCameraPreviewWidgetLayout::itemAt(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items.at(index) : nullptr;
}

QLayoutItem* KavroCameraPreviewWidgetLayout::takeAt(int index)
{
    if (index < 0 || index >= m_items.size())
        return nullptr;
    QLayoutItem* item = m_items.takeAt(index);
    invalidate();
    return item;
}

QSize KavroCameraPreviewWidgetLayout::sizeHint() const
{
    return withMargins(m_rule.sizeThatFits(std::nullopt));
}

QSize KavroCameraPreviewWidgetLayout::minimumSize() const
{
    const QMargins margins = contentsMargins();
    return QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize KavroCameraPreviewWidgetLayout::maximumSize() const
{
    // Never wider or taller than the area of the maximum height.
    return sizeHint();
}

Qt::Orientations KavroCameraPreviewWidgetLayout::expandingDirections() const
{
    return Qt::Horizontal;
}

bool KavroCameraPreviewWidgetLayout::hasHeightForWidth() const
{
    return true;
}

int KavroCameraPreviewWidgetLayout::heightForWidth(int width) const
{
    return sizeForWidth(width).height();
}

void KavroCameraPreviewWidgetLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    const QRect bounds = contentsRect();
    for (QLayoutItem* item : std::as_const(m_items)) {
        if (item->isEmpty())
            continue;
        const QSize size = bounds.size().boundedTo(item->maximumSize()).expandedTo(item->minimumSize());
        const QRect placed = KavroCameraPreviewLayout::centred(bounds, size);
        // QWidgetItem would pin a child larger than the bounds to the top
        // left corner; a widget is placed directly so it overflows evenly.
        if (QWidget* widget = item->widget())
            widget->setGeometry(placed);
        else
            item->setGeometry(placed);
    }
}

} // namespace kavro
