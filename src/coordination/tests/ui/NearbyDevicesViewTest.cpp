/*
 * Tests KavroNearbyDevicesView against the fixture's coordinator and fake engine. Each test sets
 * fields on the engine, emits its changed signal through publish(), and reads the view's widgets
 * back. The tests cover the verifying row that blocks refresh, and whether refresh restarts the
 * link or only refreshes, depending on recording and a busy camera. They also check the
 * one-sentence status and when the discovery error shows as a neutral note instead of red. For the
 * peer list they check text, plain-text format, green readiness and reuse of rows across unchanged
 * updates.
 */
#include "coordination/ui/KavroNearbyDevicesView.h"

#include "coordination/tests/LinkCoordinatorTestSupport.h"
#include "style/KavroAppearance.h"
#include "style/KavroStyles.h"

#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>

namespace kavro {
namespace {

using testing::LinkCoordinatorFixture;
using testing::newID;

// Each call draws a new ID, so rows built from the same name and state are still distinct peers.
VrelLinkPeer peer(const QString& name, const QString& platform, VrelLinkRole role, bool connected, bool verified,
                  const QString& state)
{
    VrelLinkPeer row;
    row.id = newID();
    row.name = name;
    row.platform = platform;
    row.role = role;
    row.connectionState = state;
    row.isConnected = connected;
    row.isAccountVerified = verified;
    return row;
}

class NearbyDevicesViewTest : public LinkCoordinatorFixture {
protected:
    // Signing in happens before the view exists, and the window must be exposed before any test
    // runs, so visibility checks reflect a really shown widget.
    void SetUp() override
    {
        makeCoordinator();
        signIn(newID());
        view = std::make_unique<KavroNearbyDevicesView>(*coordinator, *engine);
        view->resize(480, 600);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    // Stands in for the engine announcing a change; the view only re-reads the engine's fields on
    // this signal.
    void publish() { emit engine->changed(); }
    // isVisible() is true only if the widget and all its ancestors are shown, so hidden labels
    // read false even inside a shown view.
    static bool shows(const QWidget* widget) { return widget->isVisible(); }

    std::unique_ptr<KavroNearbyDevicesView> view;
};

TEST_F(NearbyDevicesViewTest, WhileTheAccountIsVerifiedRefreshWaits)
{
    // While the engine reports preparing, the view must show the verifying row and block refresh.
    engine->preparing = true;
    publish();
    ASSERT_TRUE(shows(view->verifyingRow()));
    auto* bar = view->verifyingRow()->findChild<QProgressBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 0); // indeterminate
    EXPECT_TRUE(view->verifyingRow()->findChildren<QLabel*>().constFirst()->text()
                == QStringLiteral("Verifying this device's account\u2026"));
    // Because the button is disabled, the click below is ignored: neither the stop count nor the
    // refresh count moves.
    EXPECT_FALSE(view->refreshButton()->isEnabled());
    const int stops = engine->stops;
    QTest::mouseClick(view->refreshButton(), Qt::LeftButton);
    EXPECT_EQ(engine->stops, stops);
    EXPECT_EQ(engine->refreshes, 0);

    engine->preparing = false;
    publish();
    EXPECT_FALSE(shows(view->verifyingRow()));
    EXPECT_TRUE(view->refreshButton()->isEnabled());
}

TEST_F(NearbyDevicesViewTest, RefreshRestartsTheLinkOnlyWhileNothingRecords)
{
    struct Case {
        const char* name;
        bool recording;
        std::optional<bool> cameraBusy; // absent: no question installed
        bool restarts;
    };
    const Case cases[] = {
        {"idle", false, std::nullopt, true},
        {"idle camera", false, false, true},
        {"recording", true, std::nullopt, false},
        {"camera busy", false, true, false},
    };
    // Each case compares counter deltas, so counts left by earlier cases do not matter.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        coordinator->setRecording(c.recording);
        // An empty std::function stands for no installed question, unlike a question that answers
        // false.
        coordinator->cameraIsBusy = c.cameraBusy ? std::function<bool()>([busy = *c.cameraBusy] { return busy; })
                                                 : std::function<bool()>();
        const int stops = engine->stops;
        const int prepares = engine->prepares;
        const int refreshes = engine->refreshes;
        QTest::mouseClick(view->refreshButton(), Qt::LeftButton);
        // A restart is one stop plus one prepare and no refresh; otherwise only one refresh
        // happens. For example, "camera busy" gives stop +0, prepare +0, refresh +1.
        EXPECT_EQ(engine->stops - stops, c.restarts ? 1 : 0);
        EXPECT_EQ(engine->prepares - prepares, c.restarts ? 1 : 0);
        EXPECT_EQ(engine->refreshes - refreshes, c.restarts ? 0 : 1);
        // Recording is cleared so the next case starts from an idle coordinator.
        coordinator->setRecording(false);
    }
}

// Running engines get the role appended to the listener text, with vrel named Control and prompter
// named Teleprompter. A non-waiting discovery text follows after a semicolon with its first letter
// lowered. An empty listener leaves the discovery text alone, and all-empty input gives no
// sentence.
TEST_F(NearbyDevicesViewTest, TheStatusIsOneSentenceNamingTheRoleAsTheProgramDoes)
{
    struct Row {
        const char* listener;
        const char* discovery;
        bool running;
        VrelLinkRole role;
        const char* sentence;
    };
    const Row rows[] = {
        {"Waiting to advertise", "Discovery waiting", true, VrelLinkRole::prompter,
         "Waiting to show this device to nearby devices as Teleprompter."},
        {"Advertising on the local network", "Searching the local network", true, VrelLinkRole::vrel,
         "Advertising on the local network as Control; searching the local network."},
        {"Advertising on the local network", "Discovery waiting", true, VrelLinkRole::camera,
         "Advertising on the local network as Camera; discovery waiting."},
        {"Advertising on the local network", "Looking for devices", false, VrelLinkRole::prompter,
         "Advertising on the local network; looking for devices."},
        {"", "Starting nearby discovery", false, VrelLinkRole::vrel, "Starting nearby discovery."},
        {"", "", false, VrelLinkRole::vrel, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sentence);
        engine->listener = QString::fromUtf8(row.listener);
        engine->discovery = QString::fromUtf8(row.discovery);
        engine->running = row.running;
        engine->linkRole = row.role;
        publish();
        EXPECT_EQ(view->statusLabel()->text(), QString::fromUtf8(row.sentence));
        // The status label is shown only when the expected sentence is non-empty, which is the
        // last row's case.
        EXPECT_EQ(shows(view->statusLabel()), *row.sentence != 0);
    }
    // The engine has no rows here, so the empty-list message is shown.
    EXPECT_TRUE(shows(view->emptyLabel()));
    EXPECT_EQ(view->emptyLabel()->text(), QStringLiteral("No other Kavro Vrel devices discovered yet."));
    EXPECT_FALSE(shows(view->errorLabel()));

    // The error carries markup; the label must show it literally as plain text, not render it.
    engine->error = QStringLiteral("<b>Refused</b> by Studio");
    publish();
    EXPECT_TRUE(shows(view->errorLabel()));
    EXPECT_EQ(view->errorLabel()->text(), QStringLiteral("<b>Refused</b> by Studio"));
    EXPECT_EQ(view->errorLabel()->textFormat(), Qt::PlainText);
}

TEST_F(NearbyDevicesViewTest, WaitingForTheDiscoveryServiceIsANoteWhileThisDeviceShowsTheScript)
{
    const QString waiting = QStringLiteral("Nearby discovery is waiting: the Avahi daemon is not running. "
                                           "Start the avahi-daemon service to find other devices on this network.");
    const QColor red = colors::red(KavroAppearance::shared().colorScheme());
    struct Row {
        const char* name;
        const char* discovery;
        bool remoteChosen;
        bool note;
    };
    const Row rows[] = {
        {"waiting, this device chosen", "Discovery waiting", false, true},
        {"waiting, a remote teleprompter chosen", "Discovery waiting", true, false},
        {"failed, this device chosen", "Discovery failed", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        engine->listener = QStringLiteral("Waiting to advertise");
        // Rows other than the waiting one pair a failed listener with the failed discovery.
        if (QString::fromUtf8(row.discovery) != QStringLiteral("Discovery waiting"))
            engine->listener = QStringLiteral("Advertising failed");
        engine->discovery = QString::fromUtf8(row.discovery);
        engine->error = waiting;
        // No selection means this device shows the script; a fresh ID stands for a chosen remote
        // teleprompter.
        KavroLinkCoordinatorTestAccess::setSelectedPrompter(
            *coordinator, row.remoteChosen ? std::optional<QString>(newID()) : std::nullopt);
        publish();
        QLabel* shown = row.note ? view->noteLabel() : view->errorLabel();
        QLabel* hidden = row.note ? view->errorLabel() : view->noteLabel();
        EXPECT_TRUE(shows(shown));
        EXPECT_FALSE(shows(hidden));
        EXPECT_EQ(shown->text(), waiting);
        // Only the error label is red; the note uses the normal text colour.
        EXPECT_EQ(shown->palette().color(QPalette::WindowText) == red, !row.note);
    }
}

TEST_F(NearbyDevicesViewTest, EveryDeviceIsListedGreenOnlyWhenConnectedAndVerified)
{
    const QColor green = colors::green(KavroAppearance::shared().colorScheme());
    // The three rows cover connected and verified, connected but unverified, and verified but
    // disconnected. Markup in a name and a state checks plain-text display.
    engine->rows = {
        peer(QStringLiteral("Studio"), QStringLiteral("Mac"), VrelLinkRole::vrel, true, true, QStringLiteral("connected")),
        peer(QStringLiteral("Tablet"), QStringLiteral("iPad"), VrelLinkRole::prompter, true, false,
             QStringLiteral("verifying")),
        peer(QStringLiteral("<i>x</i>"), QStringLiteral("iPhone"), VrelLinkRole::camera, false, true,
             QStringLiteral("<b>away</b>")),
    };
    publish();
    const auto& rows = view->peerRows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_FALSE(shows(view->emptyLabel()));

    struct Expected {
        const char* title;
        const char* detail;
        bool green;
    };
    const Expected expected[] = {
        {"Studio \u00B7 Mac", "Control \u00B7 connected", true},
        {"Tablet \u00B7 iPad", "Teleprompter \u00B7 verifying", false},
        {"<i>x</i> \u00B7 iPhone", "Camera \u00B7 <b>away</b>", false},
    };
    for (qsizetype i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].title);
        EXPECT_EQ(rows[i].id, engine->rows[i].id);
        EXPECT_EQ(rows[i].title->text(), QString::fromUtf8(expected[i].title));
        EXPECT_EQ(rows[i].detail->text(), QString::fromUtf8(expected[i].detail));
        EXPECT_EQ(rows[i].title->textFormat(), Qt::PlainText);
        EXPECT_EQ(rows[i].detail->textFormat(), Qt::PlainText);
        // Ready, and so green, requires both isConnected and isAccountVerified; only the first row
        // has both.
        EXPECT_EQ(rows[i].ready, expected[i].green);
        EXPECT_EQ(rows[i].detail->palette().color(QPalette::WindowText) == green, expected[i].green);
    }

    // Unchanged lists keep their rows; a change is shown.
    QLabel* first = rows[0].title;
    // A coordinator change with the same peer list keeps the same label widget instead of
    // rebuilding rows.
    emit coordinator->changed();
    EXPECT_EQ(view->peerRows()[0].title, first);
    // Verifying the second peer is a change, so after publishing, its row turns ready.
    engine->rows[1].isAccountVerified = true;
    publish();
    EXPECT_TRUE(view->peerRows()[1].ready);

    // An empty list removes every row and brings the empty-list message back.
    engine->rows.clear();
    publish();
    EXPECT_TRUE(view->peerRows().isEmpty());
    EXPECT_TRUE(shows(view->emptyLabel()));
}

} // namespace
} // namespace kavro
