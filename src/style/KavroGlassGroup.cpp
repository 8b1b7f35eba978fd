/*
 * Lays widgets out in a single row or column with zero margins. The spacing is kept as a qreal for
 * spacing(), and the layout gets it rounded to the nearest integer, so 7.5 becomes 8.
 */
#include "style/KavroGlassGroup.h"

#include <cmath>

namespace kavro {

KavroGlassGroup::KavroGlassGroup(qreal spacing, Qt::Orientation orientation, QWidget* parent)
    : QWidget(parent)
    , m_spacing(spacing)
    , m_layout(new QBoxLayout(orientation == Qt::Horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(static_cast<int>(std::lround(spacing)));
}

void KavroGlassGroup::addWidget(QWidget* widget, int stretch)
{
    m_layout->addWidget(widget, stretch);
}

} // namespace kavro
