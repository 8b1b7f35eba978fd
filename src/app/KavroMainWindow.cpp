#include "app/KavroMainWindow.h"

#include <QtWidgets/QLabel>

namespace kavro {

KavroMainWindow::KavroMainWindow(QWidget* parent)
    : QMainWindow(parent)
{
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Kavro Vrel"));
    setMinimumSize(minimumWidth, minimumHeight);
    resize(defaultWidth, defaultHeight);

    auto* placeholder = new QLabel(QStringLiteral("Kavro Vrel"), this);
    placeholder->setAlignment(Qt::AlignCenter);
    placeholder->setTextFormat(Qt::PlainText);
    setCentralWidget(placeholder);
}

} // namespace kavro
