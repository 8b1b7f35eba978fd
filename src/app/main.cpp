#include "app/KavroVrelApp.h"

#include <QtWidgets/QApplication>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    kavro::KavroVrelApp::configureApplication();
    kavro::KavroVrelApp app;
    app.show();
    return application.exec();
}
