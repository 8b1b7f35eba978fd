#include "app/KavroMainWindow.h"
#include "platform/KavroSingleInstance.h"
#include "app/KavroVrelApp.h"
#include "base/Error.h"
#include "coordination/ui/KavroPrompterCanvas.h"
#include "platform/KavroWebAuthentication.h"
#include "platform/MediaBackend.h"
#include "platform/ProcessEnd.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>

#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

#include <cstdio>
#include <optional>

namespace {

// Started by the desktop with a sign-in callback address: hand it to the
// running instance and end, before any window is built. The address stands
// for the sign-in attempt, so it is never printed.
int forwardCallback(int argc, char** argv, const QString& callbackURL)
{
    QCoreApplication application(argc, argv);
    kavro::KavroVrelApp::configureIdentity();
    kavro::KavroSingleInstance instance(kavro::KavroVrelApp::dataFolder());
    if (instance.forwardCallback(callbackURL))
        return 0;
    std::fprintf(stderr, "%s\n", instance.errorString().toLocal8Bit().constData());
    return 1;
}

// A start that cannot go on: says why on the terminal and, since a start from
// the desktop's menu has no terminal, in a dialog (plain text: the sentence may
// name a folder).
int failStart(const QString& reason)
{
    const QString sentence = QStringLiteral("Kavro Vrel cannot start. ") + reason;
    std::fprintf(stderr, "%s\n", sentence.toLocal8Bit().constData());
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Kavro Vrel"), sentence);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
    return 1;
}

std::optional<QString> callbackArgument(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return kavro::KavroSingleInstance::callbackArgument(arguments);
}

// The window's run, from the single-instance check to the end of the event loop.
int run(QApplication& application)
{
    // One instance per data folder: a second start brings the running window
    // forward and leaves the data alone.
    kavro::KavroSingleInstance instance(kavro::KavroVrelApp::dataFolder());
    if (!instance.acquire()) {
        if (instance.forwardToRunning())
            return 0;
        // The running instance hangs, or the folder cannot be locked.
        return failStart(instance.errorString());
    }

    std::unique_ptr<kavro::KavroVrelApp> app;
    try {
        app = std::make_unique<kavro::KavroVrelApp>();
    } catch (const kavro::Error& error) {
        // A setting the application cannot run with (a malformed issuer key):
        // say which, and stop rather than run with a key that admits nothing
        // or the wrong peers.
        return failStart(error.message());
    }
    QObject::connect(&instance, &kavro::KavroSingleInstance::activationRequested, app->mainWindow(),
                     &kavro::KavroMainWindow::bringForward);
    // The browser came back from a sign-in: the waiting flow takes it.
    QObject::connect(&instance, &kavro::KavroSingleInstance::callbackReceived, &app->webAuthentication(),
                     &kavro::KavroWebAuthentication::deliverCallback);
    app->show();
    return application.exec();
}

} // namespace

int main(int argc, char** argv)
{
    if (const std::optional<QString> callbackURL = callbackArgument(argc, argv))
        return forwardCallback(argc, argv, *callbackURL);

    kavro::pinMediaBackend();
    kavro::KavroPrompterCanvas::cacheLargeGlyphs();
    QApplication application(argc, argv);
    kavro::KavroVrelApp::configureApplication();
    // Everything of ours is gone when run() returns.
    const int status = run(application);
    kavro::endProcessWithoutLibraryTeardown(status);
    return status;
}
