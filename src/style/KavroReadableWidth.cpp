#include "style/KavroReadableWidth.h"

#include <QtWidgets/QHBoxLayout>

namespace kavro {

QWidget* readableWidth(QWidget* content, int maximum)
{
    auto* wrapper = new QWidget;
    auto* row = new QHBoxLayout(wrapper);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    content->setMaximumWidth(maximum);
    // The content grows first; the two stretches share what is left once it
    // has reached its limit, which centres it.
    row->addStretch(0);
    row->addWidget(content, 1);
    row->addStretch(0);
    return wrapper;
}

} // namespace kavro
