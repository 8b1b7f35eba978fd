/*
 * Tests the application root. KavroRootModel is checked for what happens on start-up, account
 * changes, activation, tab changes and starting a project. KavroRootView is checked for sign-in
 * versus tabs, the storage alert, role screens and the navigation stack's keys. Most checks
 * compare the fakes' call log as a whole list, so both the set of service calls and their order
 * are asserted. Helpers also check that text from outside, such as error messages, is shown
 * literally in alerts.
 */
#include "ShellFakes.h"

#include "app/KavroNavigationStack.h"
#include "app/KavroRootModel.h"
#include "app/KavroRootView.h"
#include "projects/ProjectStore.h"
#include "style/KavroAlert.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QTabWidget>
#include <gtest/gtest.h>
#include "testing/WaitUntil.h"

namespace kavro {
namespace {

using namespace shelltest;

// Shared store and fakes plus the expected call sequences. signedInCalls is the sync sequence
// followed by activating the watch bridge.
class RootModelTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    ProjectStore store{dir.path()};
    FakeServices fakes;

    // Signing out deactivates the watch bridge before stopping the coordinator, and comparing
    // whole lists checks that order.
    const QStringList signedOutCalls{QStringLiteral("watch.deactivate"), QStringLiteral("coordinator.stop")};
    const QStringList syncCalls{QStringLiteral("router.reloadForAccount"), QStringLiteral("coordinator.syncAccount")};
    const QStringList signedInCalls = syncCalls + QStringList{QStringLiteral("watch.activate")};
};

TEST_F(RootModelTest, StartSignedOutResetsTheBridgeThenStopsTheCoordinator)
{
    KavroRootModel root(store, fakes.services());
    root.shown();
    EXPECT_FALSE(root.signedIn());
    EXPECT_EQ(store.accountID(), std::nullopt);
    EXPECT_EQ(fakes.log.calls, signedOutCalls);
}

TEST_F(RootModelTest, StartSignedInSwitchesTheStoreAndReloadsTheRouterBeforeTheCoordinator)
{
    fakes.account.setSession(QStringLiteral("account-1"));
    KavroRootModel root(store, fakes.services());
    root.shown();
    EXPECT_TRUE(root.signedIn());
    EXPECT_EQ(store.accountID(), std::optional<QString>(QStringLiteral("account-1")));
    EXPECT_EQ(fakes.log.calls, signedInCalls);
    EXPECT_EQ(root.selectedTab(), 0);
}

// The session expires during the first sync, so the sync calls run and are followed by the
// sign-out sequence. The watch bridge is never activated, and the store is left without an
// account.
TEST_F(RootModelTest, AnExpiredSessionEndsAndASecondSyncSignsOutWithoutActivatingTheWatchBridge)
{
    fakes.account.setSession(QStringLiteral("account-1"));
    fakes.coordinator.sessionExpired = true;
    KavroRootModel root(store, fakes.services());
    root.shown();
    EXPECT_FALSE(root.signedIn());
    EXPECT_EQ(store.accountID(), std::nullopt);
    EXPECT_EQ(fakes.log.calls, syncCalls + signedOutCalls);
}

// An expired session is kept while a recording is in progress, so the full signed-in sequence runs
// and the user stays signed in.
TEST_F(RootModelTest, AnExpiredSessionStaysWhileRecording)
{
    fakes.account.setSession(QStringLiteral("account-1"));
    fakes.coordinator.sessionExpired = true;
    fakes.coordinator.isRecording = true;
    KavroRootModel root(store, fakes.services());
    root.shown();
    EXPECT_TRUE(root.signedIn());
    EXPECT_EQ(fakes.log.calls, signedInCalls);
}

// A renewed token for the same account keeps the open path and makes no calls. A different account
// clears the path, switches the store and runs the signed-in sequence again.
TEST_F(RootModelTest, AccountChangesClearThePathButRenewedTokensDoNot)
{
    fakes.account.setSession(QStringLiteral("account-1"));
    KavroRootModel root(store, fakes.services());
    root.shown();
    const QUuid project = QUuid::createUuid();
    root.openProject(project);
    fakes.log.calls.clear();

    fakes.account.renewToken();
    EXPECT_EQ(root.path(), QList<QUuid>{project});
    EXPECT_TRUE(fakes.log.calls.isEmpty());

    fakes.account.setSession(QStringLiteral("account-2"));
    EXPECT_TRUE(root.path().isEmpty());
    EXPECT_EQ(store.accountID(), std::optional<QString>(QStringLiteral("account-2")));
    EXPECT_EQ(fakes.log.calls, signedInCalls);
}

// While signed out, activation makes no calls and reloads no camera. Once signed in, it runs the
// signed-in sequence and reloads the camera service exactly once, but leaves the store's account
// as it was, even though it differs from the session.
TEST_F(RootModelTest, BecomingActiveSyncsOnlyTheRouterAndCoordinatorWhileSignedIn)
{
    KavroRootModel root(store, fakes.services());
    root.shown();
    fakes.log.calls.clear();
    const int cameraReloads = fakes.camera.reloads;
    root.becameActive();
    EXPECT_TRUE(fakes.log.calls.isEmpty());
    EXPECT_EQ(fakes.camera.reloads, cameraReloads);

    fakes.account.setSession(QStringLiteral("account-1"));
    store.setAccount(QStringLiteral("someone-else"));
    fakes.log.calls.clear();
    const int signedInReloads = fakes.camera.reloads;
    root.becameActive();
    EXPECT_EQ(fakes.log.calls, signedInCalls);
    EXPECT_EQ(fakes.camera.reloads, signedInReloads + 1) << "the camera service loads the account's take too";
    // The store is not switched on activation.
    EXPECT_EQ(store.accountID(), std::optional<QString>(QStringLiteral("someone-else")));
}

// Each row starts from tab 0 with nothing recording and no busy hook, then sets the row's state
// and asks for tab 2. A busy hook that is absent or returns false lets the change through.
TEST_F(RootModelTest, TabChangesAreDroppedWhileRecordingOrWhileTheCameraIsBusy)
{
    KavroRootModel root(store, fakes.services());
    struct Row {
        const char* name;
        bool recording;
        std::optional<bool> busy;
        int expected;
    };
    const Row rows[] = {
        {"free", false, std::nullopt, 2},
        {"hook says not busy", false, false, 2},
        {"recording", true, std::nullopt, 0},
        {"camera busy", false, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fakes.coordinator.isRecording = false;
        fakes.coordinator.busyHook.reset();
        root.selectTab(0);
        fakes.coordinator.isRecording = row.recording;
        fakes.coordinator.busyHook = row.busy;
        root.selectTab(2);
        EXPECT_EQ(root.selectedTab(), row.expected);
    }
}

// Starting a project creates it from the script, makes it the whole path and selects the first
// tab. It also asks the coordinator for a role change, and the tab and path hold even though the
// fake refuses that change.
TEST_F(RootModelTest, StartingAProjectSelectsTheFirstTabEvenWhenTheRoleIsRefused)
{
    fakes.account.setSession(QStringLiteral("account-1"));
    KavroRootModel root(store, fakes.services());
    root.shown();
    root.selectTab(1);
    root.openProject(QUuid::createUuid());
    fakes.coordinator.m_role = KavroDeviceRole::teleprompter;
    fakes.coordinator.refuseRoleChanges = true;

    // The second field of the script becomes the project's title, as the last check shows.
    root.startProject({QStringLiteral("s1"), QStringLiteral("Launch video"), QStringLiteral("Hello there."), {}});
    ASSERT_EQ(store.projects().size(), 1);
    EXPECT_EQ(root.selectedTab(), 0);
    EXPECT_EQ(root.path(), QList<QUuid>{store.projects().first().id});
    EXPECT_TRUE(fakes.log.calls.contains(QStringLiteral("coordinator.setRole")));
    EXPECT_EQ(store.projects().first().title, QStringLiteral("Launch video"));
}

// A script of only whitespace is refused by the store with a non-empty error. The tab, the path
// and the coordinator's role are all left alone.
TEST_F(RootModelTest, ABlankScriptShowsTheStoreRefusalAndChangesNothingElse)
{
    fakes.account.setSession(QStringLiteral("account-1"));
    KavroRootModel root(store, fakes.services());
    root.shown();
    root.selectTab(1);
    fakes.log.calls.clear();
    root.startProject({QStringLiteral("s1"), QStringLiteral("Empty"), QStringLiteral("   \n"), {}});
    ASSERT_TRUE(store.error().has_value());
    EXPECT_FALSE(store.error()->isEmpty());
    EXPECT_EQ(root.selectedTab(), 1);
    EXPECT_TRUE(root.path().isEmpty());
    EXPECT_FALSE(fakes.log.calls.contains(QStringLiteral("coordinator.setRole")));
}

TEST(RootLabels, FirstTabFollowsTheRole)
{
    EXPECT_EQ(KavroRootModel::roleTabLabel(KavroDeviceRole::control).title, QStringLiteral("Projects"));
    EXPECT_EQ(KavroRootModel::roleTabLabel(KavroDeviceRole::control).symbol, QStringLiteral("rectangle.stack"));
    EXPECT_EQ(KavroRootModel::roleTabLabel(KavroDeviceRole::teleprompter).title, QStringLiteral("Teleprompter"));
    EXPECT_EQ(KavroRootModel::roleTabLabel(KavroDeviceRole::teleprompter).symbol, QStringLiteral("text.alignleft"));
    EXPECT_EQ(KavroRootModel::roleTabLabel(KavroDeviceRole::camera).title, QStringLiteral("Camera"));
    EXPECT_EQ(KavroRootModel::roleTabLabel(KavroDeviceRole::camera).symbol, QStringLiteral("video"));
}

// The view shows sign-in until a session exists and then the three tabs. The storage alert appears
// over either one whenever the store holds an error, and its single OK button clears that error.
TEST_F(RootModelTest, TheViewShowsSignInOrTabsAndTheStorageAlertOverBoth)
{
    KavroRootView view(store, fakes.services());
    view.resize(780, 840);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_TRUE(view.showingSignIn());

    // An empty text still presents the alert; OK clears the store's error.
    store.setError(QString());
    ASSERT_NE(view.storageAlert(), nullptr);
    EXPECT_EQ(view.storageAlert()->windowTitle(), QStringLiteral("Project storage"));
    ASSERT_EQ(view.storageAlert()->buttons().size(), 1);
    EXPECT_EQ(view.storageAlert()->buttons().first()->text(), QStringLiteral("OK"));
    view.storageAlert()->buttons().first()->click();
    WAIT_UNTIL(!store.error().has_value());

    fakes.account.setSession(QStringLiteral("account-1"));
    EXPECT_FALSE(view.showingSignIn());
    EXPECT_EQ(view.tabs()->tabText(0), QStringLiteral("Projects"));
    EXPECT_EQ(view.tabs()->tabText(1), QStringLiteral("Scripts"));
    EXPECT_EQ(view.tabs()->tabText(2), QStringLiteral("Settings"));

    // The tab bar cannot change tabs while recording.
    fakes.coordinator.isRecording = true;
    // The model refuses the tab change while recording, and the tab widget ends on the first tab.
    view.tabs()->setCurrentIndex(2);
    EXPECT_EQ(view.tabs()->currentIndex(), 0);
    fakes.coordinator.isRecording = false;

    fakes.coordinator.m_role = KavroDeviceRole::camera;
    fakes.coordinator.publish();
    EXPECT_EQ(view.tabs()->tabText(0), QStringLiteral("Camera"));

    // Opening a project pushes its page with a back button.
    fakes.coordinator.m_role = KavroDeviceRole::control;
    fakes.coordinator.publish();
    const QUuid id = store.createProject(QStringLiteral("Pitch"), QStringLiteral("We make videos."));
    view.model().openProject(id);
    EXPECT_EQ(view.firstTab()->pushed().size(), 1);
    EXPECT_TRUE(view.firstTab()->backVisible());
    EXPECT_EQ(view.firstTab()->title(), QStringLiteral("Pitch"));
    // popPath(0) cuts the path back to the root, so the pushed page is removed.
    view.model().popPath(0);
    EXPECT_TRUE(view.firstTab()->pushed().isEmpty());
}

// Switching away from the control role replaces the first tab with that role's own screen. The
// open project is dropped from both the path and the stack, and Back is hidden. The teleprompter
// screen has an empty title and the camera screen is titled Camera device.
TEST_F(RootModelTest, ARoleSwitchShowsTheNewRolesOwnScreenAtOnce)
{
    fakes.account.setSession(QStringLiteral("account-1"));
    KavroRootView view(store, fakes.services());
    view.resize(780, 840);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const QUuid id = store.createProject(QStringLiteral("Pitch"), QStringLiteral("We make videos."));

    struct Row {
        const char* name;
        KavroDeviceRole role;
        const char* tab;
        const char* screen; // the builder's screen, by its title
    };
    const Row rows[] = {
        {"teleprompter", KavroDeviceRole::teleprompter, "Teleprompter", ""},
        {"camera", KavroDeviceRole::camera, "Camera", "Camera device"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // setRole on the fake changes the role and publishes it, unlike setting m_role by hand.
        fakes.coordinator.setRole(KavroDeviceRole::control);
        view.model().openProject(id);
        ASSERT_EQ(view.firstTab()->title(), QStringLiteral("Pitch"));
        // The coordinator publishes often without a role change: the page stays.
        fakes.coordinator.publish();
        ASSERT_EQ(view.firstTab()->pushed().size(), 1);

        // Settings -> Role: the first tab is the role's screen, not the project's setup.
        fakes.coordinator.setRole(row.role);
        EXPECT_EQ(view.tabs()->tabText(0), QString::fromLatin1(row.tab));
        EXPECT_TRUE(view.model().path().isEmpty());
        EXPECT_TRUE(view.firstTab()->pushed().isEmpty());
        EXPECT_EQ(view.firstTab()->top(), view.firstTab()->root());
        EXPECT_EQ(view.firstTab()->root()->navigationTitle(), QString::fromLatin1(row.screen));
        EXPECT_FALSE(view.firstTab()->backVisible());
    }
}

// A pushed page with a text field and a control that uses Escape itself.
class KeyPage : public KavroPage {
public:
    KeyPage()
    {
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(field);
        layout->addWidget(taker);
    }
    // backHidden follows hideBack, so rows can test keys while the page hides Back.
    QString navigationTitle() const override { return QStringLiteral("Pitch"); }
    bool backHidden() const override { return hideBack; }

    // Stands for a control that takes Escape (a video leaving full screen).
    class EscapeTaker : public QPushButton {
    protected:
        // Accepts Escape without passing it to QPushButton, so the key counts as handled and must
        // not also go back. Every other key gets the normal button handling.
        void keyPressEvent(QKeyEvent* event) override
        {
            if (event->key() != Qt::Key_Escape)
                return QPushButton::keyPressEvent(event);
            event->accept();
        }
    };
    // Built without a parent before the constructor body runs, then given the page as parent when
    // the constructor adds them to its layout.
    QLineEdit* field = new QLineEdit;
    EscapeTaker* taker = new EscapeTaker;
    bool hideBack = false;
};

// Each row empties the stack, focuses the root's start button, pushes a fresh page and checks that
// the focus moved into it. It then optionally focuses the Escape taker, sends the row's key to the
// focused widget and expects one back request at depth 0, or none.
TEST(NavigationKeys, AltLeftAndAnEscapeNothingTookGoBackLikeTheBackButton)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* stack = new KavroNavigationStack;
    layout->addWidget(stack);
    auto* root = new FakeScreen(QStringLiteral("Projects"));
    auto* start = new QPushButton(QStringLiteral("Start a new project"), root);
    stack->setRoot(root);
    QList<int> requested;
    QObject::connect(stack, &KavroNavigationStack::backRequested, [&](int depth) { requested.append(depth); });
    window.resize(480, 400);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    struct Row {
        const char* name;
        bool onTaker;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool hideBack;
        bool goesBack;
    };
    const Row rows[] = {
        {"Escape where the push left the focus", false, Qt::Key_Escape, Qt::NoModifier, false, true},
        {"Alt+Left", false, Qt::Key_Left, Qt::AltModifier, false, true},
        {"Alt+Left on a control", true, Qt::Key_Left, Qt::AltModifier, false, true},
        {"Escape a control takes", true, Qt::Key_Escape, Qt::NoModifier, false, false},
        {"Left alone", false, Qt::Key_Left, Qt::NoModifier, false, false},
        {"Escape while the page hides Back", false, Qt::Key_Escape, Qt::NoModifier, true, false},
        {"Alt+Left while the page hides Back", false, Qt::Key_Left, Qt::AltModifier, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        stack->setPushed({});
        start->setFocus();
        auto* page = new KeyPage;
        page->hideBack = row.hideBack;
        stack->setPushed({page});
        // The button that pushed the page is gone from view; the keyboard is on the new page.
        ASSERT_TRUE(QApplication::focusWidget() && page->isAncestorOf(QApplication::focusWidget()));
        if (row.onTaker)
            page->taker->setFocus();
        requested.clear();
        QTest::keyClick(QApplication::focusWidget(), row.key, row.modifiers);
        EXPECT_EQ(requested, row.goesBack ? QList<int>{0} : QList<int>{});
    }
}

// Outside text (an error naming a file) in an alert, shown literally.
const QString markup = QStringLiteral("<b>x</b><a href=\"https://example.invalid/\">clip.mov</a>");

// Exactly one label in the alert must contain the text, and that label must be plain text that
// opens no links. A failed ASSERT here returns only from this helper, not from the calling test.
void expectShownLiterally(QDialog* alert, const QString& text)
{
    ASSERT_NE(alert, nullptr);
    int shown = 0;
    for (QLabel* label : alert->findChildren<QLabel*>()) {
        if (label->text().contains(text)) {
            ++shown;
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
            EXPECT_FALSE(label->openExternalLinks());
        }
    }
    EXPECT_EQ(shown, 1);
}

// Store errors containing markup are shown as typed, and a newer error rewrites the alert already
// on screen instead of opening a second one.
TEST_F(RootModelTest, TheStorageAlertShowsOutsideTextLiterally)
{
    KavroRootView view(store, fakes.services());
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    store.setError(markup);
    ASSERT_NE(view.storageAlert(), nullptr);
    EXPECT_EQ(view.storageAlert()->title(), QStringLiteral("Project storage"));
    expectShownLiterally(view.storageAlert(), markup);
    // A newer text replaces the message of the alert already shown.
    store.setError(markup + QStringLiteral(" again"));
    expectShownLiterally(view.storageAlert(), markup + QStringLiteral(" again"));
}

TEST_F(RootModelTest, ClosingADialogIsNoActivationButTheApplicationBecomingActiveIs)
{
    fakes.account.setSession(QStringLiteral("account-1"));
    KavroRootView view(store, fakes.services());
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.activateWindow();
    // Waits until the window's own activation has settled, so the sync it triggers is logged
    // before the log is cleared and not counted below.
    WAIT_UNTIL((QGuiApplication::applicationState()) == (Qt::ApplicationActive));
    fakes.log.calls.clear();

    // An alert over the window takes the focus, and the focus goes back to
    // the window when it closes: focus moving between the program's own
    // windows is no activation. The offscreen platform makes the application
    // inactive for a moment when the alert appears and has no window manager
    // to hand the focus back, so the test starts counting once the alert has
    // the focus and moves it back itself before closing the alert.
    store.setError(QStringLiteral("Disk full."));
    ASSERT_NE(view.storageAlert(), nullptr);
    view.storageAlert()->activateWindow();
    WAIT_UNTIL(view.storageAlert()->isActiveWindow());
    WAIT_UNTIL((QGuiApplication::applicationState()) == (Qt::ApplicationActive));
    fakes.log.calls.clear();
    view.activateWindow();
    WAIT_UNTIL(view.isActiveWindow());
    view.storageAlert()->buttons().first()->click();
    // Lets the alert's close and the focus changes that follow it be delivered before the state
    // and the log are checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(QGuiApplication::applicationState(), Qt::ApplicationActive);
    EXPECT_TRUE(fakes.log.calls.isEmpty()) << fakes.log.calls.join(QLatin1Char(' ')).toStdString();

    // The application going to the background and coming back is. Hidden
    // offscreen windows never make the application inactive, so the
    // platform's report is given here as the platform gives it.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_TRUE(fakes.log.calls.isEmpty());
    // Only the return to the active state syncs, and it runs the full signed-in sequence.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(fakes.log.calls, signedInCalls);
}

} // namespace
} // namespace kavro
