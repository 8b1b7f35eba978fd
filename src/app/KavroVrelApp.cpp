#include "app/KavroVrelApp.h"

#include "app/KavroMainWindow.h"

#include <QtWidgets/QApplication>

namespace kavro {

KavroVrelApp::KavroVrelApp(QObject* parent)
    : QObject(parent)
    , m_window(std::make_unique<KavroMainWindow>())
{
}

KavroVrelApp::~KavroVrelApp() = default;

void KavroVrelApp::configureApplication()
{
    QCoreApplication::setOrganizationName(QStringLiteral("KavroVrel"));
    QCoreApplication::setApplicationName(QStringLiteral("KavroVrel"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Kavro Vrel"));
    QGuiApplication::setDesktopFileName(QStringLiteral("kavro-vrel"));
}

void KavroVrelApp::show()
{
    m_window->show();
}

} // namespace kavro
