#include "app/KavroMainWindow.h"


namespace kavro {

KavroMainWindow::KavroMainWindow(QWidget* root, QWidget* parent)
    : QMainWindow(parent)
{
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Kavro Vrel"));
    setMinimumSize(minimumWidth, minimumHeight);
    resize(defaultWidth, defaultHeight);

    if (root)
        setCentralWidget(root);
}

} // namespace kavro
