// Two instances of the application on one account, as two people (or two
// roles) on one computer run it: each with its own home and XDG folders, its
// own session bus and keyring, against the real account service process.
// Each instance signs in through the service's page under the same name,
// saves a script through the script screen, and then finds the other's
// script in its own list.
//
// The instances are this test executable started again with
// KAVRO_TEST_APP_INSTANCE set: the same test then plays one instance.
#include "account/VrelV2Account.h"
#include "account/ui/KavroScriptEditor.h"
#include "account/ui/KavroScriptLibraryView.h"
#include "app/KavroMainWindow.h"
#include "app/KavroVrelApp.h"
#include "platform/KavroSingleInstance.h"
#include "platform/KavroWebAuthentication.h"
#include "testing/AccountServiceProcess.h"
#include "testing/AsyncTest.h"
#include "testing/EndToEndHarness.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtGui/QDesktopServices>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QToolButton>
#include <gtest/gtest.h>

#include <cstdio>

namespace kavro {
namespace {

using testing::spinUntil;

constexpr char kInstanceVariable[] = "KAVRO_TEST_APP_INSTANCE";
constexpr char kAccountName[] = "Shared Studio";
constexpr auto kPatience = std::chrono::seconds(90);

QString scriptTitleOf(const QString& instance)
{
    return QStringLiteral("Script of ") + instance;
}

QStringList listedTitles(const QWidget& window)
{
    QStringList titles;
    for (const QAbstractButton* row : window.findChildren<QAbstractButton*>(QStringLiteral("openScript")))
        titles.append(row->accessibleName());
    return titles;
}

// One instance: the application as main() builds it, driven through its
// screens. The browser is the service's page, reached through the desktop's
// https handler.
void playInstance(const QString& instance, const QString& other)
{
    KavroVrelApp::configureApplication();
    KavroSingleInstance single(KavroVrelApp::dataFolder());
    ASSERT_TRUE(single.acquire()) << single.errorString().toStdString();

    KavroVrelApp app;
    testing::ServicePageBrowser browser(qEnvironmentVariable(VrelV2Account::kCaFileEnvironmentVariable),
                                        QString::fromLatin1(kAccountName));
    browser.deliver = [&app](const QString& callback) { app.webAuthentication().deliverCallback(callback); };
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    const auto unsetHandler = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); });

    app.show();
    KavroMainWindow* window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // A fresh home: nobody is signed in, and the sign-in card is showing.
    ASSERT_FALSE(app.accountClient().session());
    // The sign-in card showing (the Settings tab holds another account view).
    QPushButton* signIn = nullptr;
    for (QPushButton* button : window->findChildren<QPushButton*>(QStringLiteral("signIn"))) {
        if (button->isVisible())
            signIn = button;
    }
    ASSERT_TRUE(signIn && signIn->isEnabled());
    signIn->click();
    ASSERT_TRUE(spinUntil([&] { return app.accountClient().session().has_value(); }, kPatience))
        << browser.pages.join(QStringLiteral(" | ")).toStdString();
    auto* tabs = window->findChild<QTabWidget*>(QStringLiteral("rootTabs"));
    ASSERT_TRUE(tabs);
    ASSERT_TRUE(spinUntil([&] { return tabs->isVisible(); }));

    // A new script through the script screen and its editor.
    tabs->setCurrentIndex(1);
    auto* library = window->findChild<KavroScriptLibraryView*>();
    ASSERT_TRUE(library && library->isVisible());
    auto* newScript = library->findChild<QToolButton*>(QStringLiteral("newScript"));
    ASSERT_TRUE(newScript);
    newScript->click();
    KavroScriptEditor* editor = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        editor = window->findChild<KavroScriptEditor*>();
        return editor && editor->isVisible();
    }));
    auto* title = editor->findChild<QLineEdit*>(QStringLiteral("scriptTitle"));
    auto* text = editor->findChild<QPlainTextEdit*>(QStringLiteral("scriptText"));
    auto* save = editor->findChild<QPushButton*>(QStringLiteral("save"));
    ASSERT_TRUE(title && text && save);
    title->setText(scriptTitleOf(instance));
    text->setPlainText(QStringLiteral("Hello from ") + instance + QStringLiteral(". Welcome to the show."));
    ASSERT_TRUE(save->isEnabled());
    save->click();
    ASSERT_TRUE(spinUntil([&] { return listedTitles(*window).contains(scriptTitleOf(instance)); }, kPatience));

    // The other instance's script arrives through the service: the list is
    // fetched again each time the screen is shown.
    ASSERT_TRUE(spinUntil([&] {
        if (listedTitles(*window).contains(scriptTitleOf(other)))
            return true;
        tabs->setCurrentIndex(2);
        tabs->setCurrentIndex(1);
        QTest::qWait(500);
        return false;
    }, kPatience)) << listedTitles(*window).join(QStringLiteral(", ")).toStdString();

    // Fetches still under way end before the instance does (a connection
    // still open when the application is taken down is reported as a leak).
    QTest::qWait(2000);

    const VrelV2AccountSession& session = *app.accountClient().session();
    std::printf("signed in as account %s device %s\n", qPrintable(session.accountID), qPrintable(session.deviceID));
    std::fflush(stdout);
}

// The other instance's run: its own folders, its own session bus with a
// keyring unlocked for it alone, and the service's settings.
class InstanceProcess {
public:
    InstanceProcess(const QString& instance, const QString& other, const testing::AccountServiceProcess& service)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        testing::usePrivateFolders(m_root.path(), environment);
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QString::fromLatin1(kInstanceVariable), instance);
        environment.insert(QStringLiteral("KAVRO_TEST_OTHER_INSTANCE"), other);
        service.addClientSettings(environment);
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QString test = QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name())
                             + QLatin1Char('.')
                             + QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The keyring daemon leaves with the bus when the instance ends.
        m_process.start(QStringLiteral("dbus-run-session"),
                        {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                         QStringLiteral("printf instance | gnome-keyring-daemon --unlock --components=secrets "
                                        "--daemonize >/dev/null 2>&1 && exec \"$@\""),
                         QStringLiteral("sh"), QCoreApplication::applicationFilePath(),
                         QStringLiteral("--gtest_filter=") + test});
    }

    bool finished() const { return m_process.state() == QProcess::NotRunning; }
    QProcess& process() { return m_process; }

private:
    QTemporaryDir m_root;
    QProcess m_process;
};

TEST(TwoInstances, OnOneAccountEachSeesTheOthersScriptsThroughTheService)
{
    if (qEnvironmentVariableIsSet(kInstanceVariable)) {
        playInstance(qEnvironmentVariable(kInstanceVariable), qEnvironmentVariable("KAVRO_TEST_OTHER_INSTANCE"));
        return;
    }

    QTemporaryDir serviceData;
    ASSERT_TRUE(serviceData.isValid());
    testing::AccountServiceProcess service(QStringLiteral(KAVRO_ACCOUNT_SERVICE_BINARY), serviceData.path());
    InstanceProcess control(QStringLiteral("Control"), QStringLiteral("Teleprompter"), service);
    InstanceProcess teleprompter(QStringLiteral("Teleprompter"), QStringLiteral("Control"), service);
    ASSERT_TRUE(spinUntil([&] { return control.finished() && teleprompter.finished(); }, kPatience + std::chrono::seconds(20)));

    QStringList signedIn;
    for (InstanceProcess* instance : {&control, &teleprompter}) {
        EXPECT_EQ(instance->process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(instance->process().exitCode(), 0);
        const QString output = QString::fromUtf8(instance->process().readAllStandardOutput());
        const qsizetype at = output.indexOf(QStringLiteral("signed in as account "));
        ASSERT_GE(at, 0) << output.toStdString();
        signedIn.append(output.mid(at).section(QLatin1Char('\n'), 0, 0).split(QLatin1Char(' ')));
    }
    // "signed in as account A device D", twice: one account, two devices.
    ASSERT_EQ(signedIn.size(), 14);
    EXPECT_EQ(signedIn[4], signedIn[11]);
    EXPECT_NE(signedIn[6], signedIn[13]);
}

} // namespace
} // namespace kavro
