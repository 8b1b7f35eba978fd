#include "app/KavroMainWindow.h"
#include "app/KavroSingleInstance.h"
#include "app/KavroVrelApp.h"
#include "platform/MediaBackend.h"

#include <QtWidgets/QApplication>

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

    kavro::KavroVrelApp app;
    QObject::connect(&instance, &kavro::KavroSingleInstance::activationRequested, app.mainWindow(),
                     &kavro::KavroMainWindow::bringForward);
    app.show();
    return application.exec();
}
