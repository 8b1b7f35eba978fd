/*
 * Widget tests for the account screen: sign-in through a scripted browser, keyboard focus during
 * an attempt, cancelling, and the signed-in form with its device role and account deletion. Each
 * test builds a KavroAccountView over a project store in a temporary folder, the FakeLink below,
 * the fixture's account and a KavroWebAuthentication fed by the scripted browser. Widgets are
 * found by object name. Because results arrive through the event loop, the tests spin until the
 * view model stops working before checking the state.
 */
#include "../AccountTestSupport.h"

#include "account/ui/KavroAccountView.h"
#include "base/UuidText.h"
#include "platform/KavroWebAuthentication.h"
#include "projects/ProjectStore.h"
#include "testing/ScriptedBrowser.h"

#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QPushButton>
#include "testing/WaitUntil.h"

namespace kavro::testing {
namespace {

// Refuses a role change while isRecording is set and records the error instead. It logs
// syncAccount and stop calls so tests can check which ones the view made.
class FakeLink : public KavroAccountLink {
public:
    KavroDeviceRole role() const override { return m_role; }
    void setRole(KavroDeviceRole role) override
    {
        // The change signal fires whether the role changed or was refused, so the view re-reads
        // both role and error. Once set, m_error is never cleared here.
        if (isRecording)
            m_error = QStringLiteral("Finish or recover recording before changing this device's role.");
        else
            m_role = role;
        emit changed();
    }
    bool recording() const override { return isRecording; }
    std::optional<bool> cameraIsBusy() const override { return std::nullopt; }
    std::optional<QString> error() const override { return m_error; }
    // The name holds markup so tests can check it is shown as literal text.
    QString deviceName() const override { return QStringLiteral("<i>Studio</i>"); }
    QString platformName() const override { return QStringLiteral("Mac"); }
    void syncAccount() override { calls << QStringLiteral("syncAccount"); }
    void stop() override { calls << QStringLiteral("stop"); }
    // Lets a test announce a change to isRecording, which has no signal of its own.
    void publish() { emit changed(); }

    bool isRecording = false;
    QStringList calls;

private:
    // Starts as control, which is why the combo box reads "Control" after a refused change.
    KavroDeviceRole m_role = KavroDeviceRole::control;
    std::optional<QString> m_error;
};

class AccountViewTest : public AccountTest {
protected:
    std::unique_ptr<KavroAccountView> makeView()
    {
        // The privacy opener records each URL and reports success, so tests can see which link was
        // opened.
        auto view = std::make_unique<KavroAccountView>(store, *account, link, nullptr, web, [this](const QUrl& url) {
            privacyOpened.append(url);
            return true;
        });
        // Showing the view at a fixed size is needed before visibility checks mean anything:
        // isVisible is false for a view that was never shown.
        view->resize(800, 900);
        view->show();
        return view;
    }
    template <typename T = QWidget>
    static T* child(QWidget& view, const char* name)
    {
        // Returns null when no child has that name; shows() below tolerates that.
        return view.findChild<T*>(QString::fromLatin1(name));
    }
    // isVisible needs the widget and all its ancestors shown. A hidden parent therefore counts as
    // not showing.
    static bool shows(const QWidget* widget) { return widget && widget->isVisible(); }

    // Member order is initialisation order. The store needs dir, web needs browser, and account is
    // made last from the fixture's service and clock.
    QTemporaryDir dir;
    ProjectStore store {dir.path()};
    FakeLink link;
    ScriptedBrowser browser {service};
    KavroWebAuthentication web {browser.opener(), [] { return true; }, clock};
    std::unique_ptr<VrelV2Account> account = makeAccount();

    void TearDown() override
    {
        // A cancelled attempt's notice to the service is sent without anyone
        // awaiting it: no request may outlive the test.
        EXPECT_TRUE(spinUntil([this] { return account->requestsInFlight() == 0; }));
    }

    void SetUp() override
    {
        // Browser callbacks go to web, which resolves the authentication the sign-in is awaiting.
        browser.deliver = [this](const QString& callback) { web.deliverCallback(callback); };
    }
    QList<QUrl> privacyOpened;
};

TEST_F(AccountViewTest, SignsInThroughTheBrowserToTheSignedInForm)
{
    auto view = makeView();
    EXPECT_EQ(view->navigationTitle(), QStringLiteral("Kavro Vrel account"));
    EXPECT_TRUE(view->showingSignIn());
    auto* signIn = child<QPushButton>(*view, "signIn");
    EXPECT_EQ(signIn->text(), QStringLiteral("Sign in with Apple"));
    EXPECT_FALSE(shows(child(*view, "connecting")));

    child<QPushButton>(*view, "privacyPolicy")->click();
    ASSERT_EQ(privacyOpened.size(), 1);
    EXPECT_EQ(privacyOpened.first(), *KavroAccountModel::privacyPolicyURL());

    // A 50 ms delay keeps the attempt running long enough to see the disabled button and the
    // connecting indicator.
    browser.delayMs = 50;
    signIn->click();
    EXPECT_FALSE(signIn->isEnabled());
    EXPECT_TRUE(shows(child(*view, "connecting")));
    // Stops as soon as the form appears or the attempt ends, so a failure message can be printed
    // before the final wait.
    ASSERT_TRUE(spinUntil([&] { return !view->showingSignIn() || !view->model().working(); }));
    ASSERT_FALSE(view->model().message()) << view->model().message()->toStdString();
    ASSERT_TRUE(spinUntil([&] { return !view->model().working(); }));
    // A successful sign-in asks the link to sync exactly once.
    EXPECT_EQ(link.calls, QStringList {QStringLiteral("syncAccount")});
    EXPECT_FALSE(view->model().message());

    // The form: this device's names and codes as plain text, the device list.
    const VrelV2AccountSession session = *account->session();
    EXPECT_EQ(child<QLabel>(*view, "deviceName")->text(), QStringLiteral("<i>Studio</i>"));
    EXPECT_EQ(child<QLabel>(*view, "deviceName")->textFormat(), Qt::PlainText);
    EXPECT_EQ(child<QLabel>(*view, "platform")->text(), QStringLiteral("Mac"));
    // The device code is the first eight characters of the session's device ID.
    EXPECT_EQ(child<QLabel>(*view, "deviceCode")->text(), session.deviceID.left(8));
    EXPECT_EQ(child<QLabel>(*view, "accountCode")->text().size(), 12);
    // The device list arrives after the form, in a request of its own.
    ASSERT_TRUE(spinUntil([&] { return !view->findChildren<QWidget*>(QStringLiteral("accountDevice")).isEmpty(); }));
    EXPECT_EQ(view->findChildren<QLabel*>(QStringLiteral("thisDevice")).size(), 1);
    EXPECT_FALSE(shows(child(*view, "noDevices")));
    // The sign-in device name is the computer's, the platform and the product.
    const auto& starts = service.requests();
    // The device name sent at sign-in start ends in " · Mac · Kavro Vrel": the computer's name,
    // then the platform, then the product.
    const auto start = std::find_if(starts.begin(), starts.end(), [](const FakeAccountService::Request& r) {
        return r.path == QLatin1String("auth/kavro-web/start");
    });
    ASSERT_NE(start, starts.end());
    EXPECT_NE(QString::fromUtf8(start->body).indexOf(QStringLiteral(" \u00B7 Mac \u00B7 Kavro Vrel")), -1);

    // Signed out again, in a window of the smallest height: the sign-in card
    // fits and shows no scroll bar (the signed-in form is taller).
    view->resize(780, 560);
    child<QPushButton>(*view, "signOut")->click();
    ASSERT_TRUE(spinUntil([&] { return view->showingSignIn() && !view->model().working(); }));
    // Lets the layout settle at the new size before the scroll bar is checked.
    QCoreApplication::processEvents();
    auto* scroll = view->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    EXPECT_TRUE(shows(signIn));
}

// From the keyboard: the focus goes from "Sign in" to the attempt's Cancel
// and back, never on to the privacy link behind them.
TEST_F(AccountViewTest, TheKeyboardFocusFollowsTheSignInAttempt)
{
    auto view = makeView();
    // Key clicks only reach a window that is really active, so the test waits for that.
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    auto* signIn = child<QPushButton>(*view, "signIn");
    signIn->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(signIn->hasFocus());

    // The browser never answers, so the attempt stays waiting until it is cancelled.
    browser.respond = false;
    QTest::keyClick(signIn, Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return web.isWaiting(); }));
    // Starting the attempt moves focus to Cancel; after cancelling it returns to Sign in.
    ASSERT_EQ(QApplication::focusWidget(), child(*view, "cancelSignIn"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return !view->model().working(); }));
    EXPECT_EQ(QApplication::focusWidget(), signIn);
}

TEST_F(AccountViewTest, CancellingTheBrowserShowsNothingAndEndsTheAttempt)
{
    auto view = makeView();
    browser.respond = false;
    child<QPushButton>(*view, "signIn")->click();
    ASSERT_TRUE(spinUntil([&] { return web.isWaiting(); }));
    // A user cancel ends the attempt with no message and makes no link calls.
    child<QPushButton>(*view, "cancelSignIn")->click();
    ASSERT_TRUE(spinUntil([&] { return !view->model().working(); }));
    EXPECT_TRUE(view->showingSignIn());
    EXPECT_FALSE(view->model().message());
    EXPECT_FALSE(shows(child(*view, "signInMessage")));
    EXPECT_TRUE(child<QPushButton>(*view, "signIn")->isEnabled());
    EXPECT_TRUE(link.calls.isEmpty());

    // Leaving the screen cancels a running attempt the same way.
    child<QPushButton>(*view, "signIn")->click();
    ASSERT_TRUE(spinUntil([&] { return web.isWaiting(); }));
    // Hiding the view also ends the waiting authentication, not just the model's work.
    view->hide();
    ASSERT_TRUE(spinUntil([&] { return !view->model().working(); }));
    EXPECT_FALSE(web.isWaiting());
    EXPECT_FALSE(view->model().message());
}

TEST_F(AccountViewTest, TheFormFollowsTheLinkAndConfirmsDeletion)
{
    const VrelV2AccountSession session = service.createSession();
    account = signedIn(session);
    auto view = makeView();
    ASSERT_FALSE(view->showingSignIn());

    // A refused role change is the link's error, shown in red under the section.
    link.isRecording = true;
    // While recording, the role, sign-out and delete controls are disabled.
    link.publish();
    auto* role = child<QComboBox>(*view, "role");
    EXPECT_FALSE(role->isEnabled());
    EXPECT_FALSE(child<QPushButton>(*view, "signOut")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(*view, "deleteAccount")->isEnabled());
    // The link refuses the change, so its error is shown and the combo box keeps the link's
    // current role.
    view->model().setRole(KavroDeviceRole::camera);
    EXPECT_TRUE(shows(child(*view, "linkError")));
    EXPECT_EQ(role->currentText(), QStringLiteral("Control"));
    link.isRecording = false;
    link.publish();
    EXPECT_TRUE(role->isEnabled());

    // The confirmation's second sentence follows the toggle.
    child<QCheckBox>(*view, "keepVideoFiles")->setChecked(false);
    child<QPushButton>(*view, "deleteAccount")->click();
    ASSERT_NE(view->deletionDialog(), nullptr);
    EXPECT_EQ(view->deletionDialog()->title(), QStringLiteral("Delete your Kavro Vrel account?"));
    EXPECT_TRUE(view->deletionDialog()->message().contains(
        QStringLiteral("Video files inside Kavro Vrel on this device are also deleted. ")));
    view->deletionDialog()->findChild<QAbstractButton*>(QStringLiteral("cancel"))->click();
    // Cancelling closes the dialog and leaves the account signed in.
    WAIT_UNTIL(view->deletionDialog() == nullptr);
    EXPECT_TRUE(account->session());

    // The service's deletion notice is shown on the sign-in screen after deletion. The link is
    // stopped rather than synced.
    service.setDeletionNotice(QStringLiteral("Your account is gone."));
    child<QPushButton>(*view, "deleteAccount")->click();
    view->deletionDialog()->findChild<QAbstractButton*>(QStringLiteral("confirmDelete"))->click();
    ASSERT_TRUE(spinUntil([&] { return view->showingSignIn() && !view->model().working(); }));
    EXPECT_EQ(child<QLabel>(*view, "deletionNotice")->text(), QStringLiteral("Your account is gone."));
    EXPECT_TRUE(shows(child(*view, "deletionNotice")));
    EXPECT_EQ(link.calls, QStringList {QStringLiteral("stop")});
}

} // namespace
} // namespace kavro::testing
