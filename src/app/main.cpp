#include "app/KavroMainWindow.h"
#include "app/KavroSingleInstance.h"
#include "app/KavroVrelApp.h"
#include "base/Error.h"
#include "platform/MediaBackend.h"

#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

#include <cstdio>

int main(int argc, char** argv)
{
    kavro::pinMediaBackend();
    QApplication application(argc, argv);
    kavro::KavroVrelApp::configureApplication();

    // One instance per data folder: a second start brings the running window
    // forward and leaves the data alone.
    kavro::KavroSingleInstance instance(kavro::KavroVrelApp::dataFolder());
    if (!instance.acquire()) {
        if (instance.forwardToRunning())
            return 0;
        qCritical("%s", qUtf8Printable(instance.errorString()));
        return 1;
    }

    std::unique_ptr<kavro::KavroVrelApp> app;
    try {
        app = std::make_unique<kavro::KavroVrelApp>();
    } catch (const kavro::Error& error) {
        // A setting the application cannot run with (a malformed issuer key):
        // say which, and stop rather than run with a key that admits nothing
        // or the wrong peers.
        const QString sentence = QStringLiteral("Kavro Vrel cannot start. ") + error.message();
        std::fprintf(stderr, "%s\n", sentence.toLocal8Bit().constData());
        const QString platform = QGuiApplication::platformName();
        if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
            QMessageBox box(QMessageBox::Critical, QStringLiteral("Kavro Vrel"), sentence);
            box.setTextFormat(Qt::PlainText);
            box.exec();
        }
        return 1;
    }
    QObject::connect(&instance, &kavro::KavroSingleInstance::activationRequested, app->mainWindow(),
                     &kavro::KavroMainWindow::bringForward);
    app->show();
    return application.exec();
}
