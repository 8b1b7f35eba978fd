#include "app/KavroVrelApp.h"
#include "platform/MediaBackend.h"

#include <QtWidgets/QApplication>

int main(int argc, char** argv)
{
    kavro::pinMediaBackend();
    QApplication application(argc, argv);
    kavro::KavroVrelApp::configureApplication();
    kavro::KavroVrelApp app;
    app.show();
    return application.exec();
}
