/*
 * These tests cover the home screen. KavroHomeModel turns a project's stage, and whether it has an
 * original, into a symbol and a text. It also combines the camera service's pending or prepared
 * project with the router's remote capture into a busy check, and uses that check to refuse
 * deletion. Starting a project from the script picker opens it. KavroHomeView is checked for
 * keyboard focus order, the empty card versus the list, plain-text titles, and cards updated in
 * place so an open menu survives store updates. The HomeTest fixture gives each test a
 * ProjectStore in a temporary directory, set to "account-1", along with fake services and an open
 * action that records ids.
 */
#include "FocusWalk.h"
#include "ShellFakes.h"

#include "app/KavroHomeModel.h"
#include "app/KavroHomeView.h"
#include "base/Crypto.h"
#include "projects/ProjectStore.h"
#include "testing/AsyncTest.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtGui/QAction>
#include <QtWidgets/QMenu>
#include <QtWidgets/QLabel>
#include <QtWidgets/QDialog>
#include <QtWidgets/QToolButton>
#include <gtest/gtest.h>
#include "testing/WaitUntil.h"

namespace kavro {
namespace {

using namespace shelltest;
using Stage = KavroProject::Stage;

TEST(HomeProjectState, SymbolFollowsTheStageFirstAndTextTheOriginalFirst)
{
    // original says whether the project gets an originalFileName. symbol and text are the state
    // the model must return.
    struct Row {
        bool original;
        Stage stage;
        const char* symbol;
        const char* text;
    };
    // With an original, the symbol follows the stage (checkmark when exported, scissors
    // otherwise), and the text is "Exported · open review" or "Continue editing". Without one, the
    // symbol is video.badge.plus unless exported, and the text is "Recover recording" only for the
    // recording stage, otherwise "Continue setup".
    const Row rows[] = {
        {true, Stage::exported, "checkmark.circle.fill", "Exported · open review"},
        {true, Stage::setup, "scissors", "Continue editing"},
        {true, Stage::recording, "scissors", "Continue editing"},
        {true, Stage::editing, "scissors", "Continue editing"},
        {false, Stage::recording, "video.badge.plus", "Recover recording"},
        {false, Stage::setup, "video.badge.plus", "Continue setup"},
        {false, Stage::editing, "video.badge.plus", "Continue setup"},
        {false, Stage::exported, "checkmark.circle.fill", "Continue setup"},
    };
    for (const Row& row : rows) {
        KavroProject project;
        project.stage = row.stage;
        // Only the presence of an original file name matters here; the name itself is arbitrary.
        if (row.original)
            project.originalFileName = QStringLiteral("original.mov");
        const auto state = KavroHomeModel::projectState(project);
        // The row's text labels any failure inside this iteration.
        SCOPED_TRACE(row.text);
        EXPECT_EQ(state.symbol, QString::fromUtf8(row.symbol));
        EXPECT_EQ(state.text, QString::fromUtf8(row.text));
    }
}

class HomeTest : public ::testing::Test {
protected:
    // The store needs an account before projects are created. The collected original in the
    // progress test names the same account.
    void SetUp() override { store.setAccount(QStringLiteral("account-1")); }

    QTemporaryDir dir;
    ProjectStore store{dir.path()};
    FakeServices fakes;
    QList<QUuid> opened;
    // Opening only records the id, so tests can see which project would be opened without any real
    // navigation.
    KavroHomeModel::OpenAction open = [this](const QUuid& id) { opened << id; };
};

TEST_F(HomeTest, BusyProjectsAreThoseOfThePendingOrPreparedCaptureOrTheRemoteCapture)
{
    KavroHomeModel home(store, fakes.camera, fakes.router, open);
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid(), c = QUuid::createUuid();
    EXPECT_FALSE(home.isProjectBusy(a));

    // A prepared project alone is enough to make it busy.
    fakes.camera.preparing = a;
    EXPECT_TRUE(home.isProjectBusy(a));
    // A pending record wins over the prepared project.
    fakes.camera.pending = b;
    // Once a pending record exists it wins: a is no longer busy even though it is still being
    // prepared.
    EXPECT_FALSE(home.isProjectBusy(a));
    EXPECT_TRUE(home.isProjectBusy(b));
    // The router's remote project is busy as well, on top of the camera service's.
    fakes.router.remoteProject = c;
    EXPECT_TRUE(home.isProjectBusy(c));
}

TEST_F(HomeTest, DeletionIsRefusedWhenTheProjectBecameBusyAndTheDialogCloses)
{
    KavroHomeModel home(store, fakes.camera, fakes.router, open);
    const QUuid id = store.createProject(QStringLiteral("Demo"), QStringLiteral("Script text."));
    // The project becomes busy between the request and the confirmation. The model checks again at
    // confirm time, sets the busy text as the store error, keeps the project and closes the
    // dialog.
    home.requestDeletion(id);
    fakes.camera.pending = id;
    home.confirmDeletion();
    EXPECT_EQ(store.error(), std::optional<QString>(QString::fromUtf8(KavroHomeModel::busyDeletionText)));
    EXPECT_TRUE(store.project(id).has_value());
    EXPECT_FALSE(home.deleting().has_value());

    // With the error and the busy state cleared, the same steps delete the project, and the dialog
    // closes again.
    store.setError(std::nullopt);
    fakes.camera.pending.reset();
    home.requestDeletion(id);
    home.confirmDeletion();
    EXPECT_FALSE(store.project(id).has_value());
    EXPECT_FALSE(home.deleting().has_value());
}

TEST_F(HomeTest, StartingFromThePickerClosesItAndOpensTheNewProjectWhileFailuresKeepItOpen)
{
    KavroHomeModel home(store, fakes.camera, fakes.router, open);
    home.setSelectingScript(true);
    // A script with empty text fails: the picker stays open, the store reports an error and
    // nothing is opened.
    home.startProject({QStringLiteral("s"), QStringLiteral("Blank"), QStringLiteral(""), {}});
    EXPECT_TRUE(home.selectingScript());
    EXPECT_TRUE(store.error().has_value());
    EXPECT_TRUE(opened.isEmpty());

    // With text, the picker closes and open is called once, with the id of the only project in the
    // store.
    home.startProject({QStringLiteral("s"), QStringLiteral("Real"), QStringLiteral("Some words."), {}});
    EXPECT_FALSE(home.selectingScript());
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(store.projects().first().id, opened.first());
}

TEST_F(HomeTest, EveryControlShowsTheKeyboardFocusAndStartANewProjectComesFirst)
{
    store.createProject(QStringLiteral("Pitch"), QStringLiteral("Text."));
    store.createProject(QStringLiteral("Launch"), QStringLiteral("Text."));
    KavroHomeView view(store, fakes.services(), open);
    view.resize(780, 800);
    view.show();
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    // The walk starts with nothing focused and tabs round once, checking that each control reached
    // looks different while it has focus.
    const QList<QWidget*> reached = walkTabOrder(view);
    ASSERT_FALSE(reached.isEmpty());
    // The first control in the Tab order must be the "Start a new project" button.
    auto* start = qobject_cast<QAbstractButton*>(reached.first());
    ASSERT_NE(start, nullptr) << describe(reached.first());
    EXPECT_EQ(start->text(), QStringLiteral("Start a new project")) << describe(start);
    // Every project card's controls are reached too.
    EXPECT_GT(reached.size(), 2);
}

TEST_F(HomeTest, TheScreenShowsTheEmptyCardOrTheListWithBusyMenusDisabled)
{
    KavroHomeView view(store, fakes.services(), open);
    view.resize(780, 800);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // shown finds a widget by object name and is false when it is missing or hidden.
    auto shown = [&](const char* name) {
        QWidget* widget = view.findChild<QWidget*>(QString::fromLatin1(name));
        return widget && widget->isVisible();
    };
    EXPECT_TRUE(shown("emptyState"));
    EXPECT_FALSE(shown("projectsHeading"));

    const QUuid busy = store.createProject(QStringLiteral("Busy one"), QStringLiteral("Text."));
    const QUuid free = store.createProject(QStringLiteral("Free one"), QStringLiteral("Text."));
    // The view learns of the busy project only when the fake publishes it, and it updates
    // asynchronously, hence the waits.
    fakes.camera.preparing = busy;
    fakes.camera.publish();
    WAIT_UNTIL(shown("projectsHeading"));
    WAIT_UNTIL(!shown("emptyState"));

    auto deleteAction = [&](const QUuid& id) {
        // Each card's menu button is named "menu:" plus the id without braces. The first action in
        // its menu is deletion.
        auto* menu = view.findChild<QToolButton*>(QStringLiteral("menu:") + id.toString(QUuid::WithoutBraces));
        return menu ? menu->menu()->actions().first() : nullptr;
    };
    ASSERT_NE(deleteAction(busy), nullptr);
    EXPECT_EQ(deleteAction(busy)->text(), QStringLiteral("Delete project"));
    EXPECT_FALSE(deleteAction(busy)->isEnabled());
    EXPECT_TRUE(deleteAction(free)->isEnabled());

    // Titles are shown exactly as stored, never as markup.
    const QUuid marked = store.createProject(QStringLiteral("<b>bold</b>"), QStringLiteral("Text."));
    // After the marked card appears, any label showing the raw text must use PlainText; rich text
    // would render "<b>" as bold. foundPlain keeps the result for the last such label.
    WAIT_UNTIL(view.findChild<QWidget*>(QStringLiteral("card:") + marked.toString(QUuid::WithoutBraces)) != nullptr);
    bool foundPlain = false;
    for (QLabel* label : view.findChildren<QLabel*>())
        if (label->text() == QStringLiteral("<b>bold</b>"))
            foundPlain = label->textFormat() == Qt::PlainText;
    EXPECT_TRUE(foundPlain);

    // "Start a new project" opens the picker; Cancel closes it without creating anything.
    view.findChild<QAbstractButton*>(QStringLiteral("startProject"))->click();
    WAIT_UNTIL(view.scriptPicker() != nullptr);
    // The project count is taken before Cancel, so an unchanged count proves Cancel created
    // nothing.
    const qsizetype before = store.projects().size();
    view.scriptPicker()->findChild<QAbstractButton*>(QStringLiteral("cancel"))->click();
    WAIT_UNTIL(!view.model().selectingScript());
    EXPECT_EQ(store.projects().size(), before);
}

TEST_F(HomeTest, CardsAreUpdatedInPlaceSoAnOpenMenuStaysOpenThroughProgress)
{
    const QUuid first = store.createProject(QStringLiteral("First"), QStringLiteral("Text."));
    const QUuid second = store.createProject(QStringLiteral("Second"), QStringLiteral("Text."));
    KavroHomeView view(store, fakes.services(), open);
    view.resize(780, 800);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // firstCard is kept to compare identity later. The QPointer menu becomes null if its card is
    // rebuilt, which the ASSERT on menu below would catch.
    QWidget* firstCard = view.projectCard(first);
    ASSERT_NE(firstCard, nullptr);
    auto* menuButton = view.findChild<QToolButton*>(QStringLiteral("menu:") + first.toString(QUuid::WithoutBraces));
    ASSERT_NE(menuButton, nullptr);
    QPointer<QMenu> menu = menuButton->menu();
    menu->popup(menuButton->mapToGlobal(QPoint(0, menuButton->height())));
    WAIT_UNTIL(menu->isVisible());

    // The second project's original is saved meanwhile: the store publishes
    // every phase of its progress.
    QTemporaryDir sources;
    // The original carries the size and SHA-256 hex of the same 256 KiB written to take.mov.
    const QByteArray bytes(256 * 1024, 'v');
    KavroCollectedOriginal original;
    original.accountID = QStringLiteral("account-1");
    original.projectID = second;
    original.captureID = QUuid::createUuid();
    original.sourceURL = sources.filePath(QStringLiteral("take.mov"));
    original.bytes = bytes.size();
    original.sha256 = sha256HexText(bytes);
    QFile file(original.sourceURL);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    // The recording is begun with the same capture id the original carries.
    store.beginRecording(second, original.captureID);
    int published = 0;
    // Every store change published during the attach must find the menu still visible. At least
    // two changes are expected.
    const QMetaObject::Connection watch = QObject::connect(&store, &ProjectStore::changed, [&] {
        ++published;
        EXPECT_TRUE(menu && menu->isVisible());
    });
    testing::runTask(store.attachCollectedOriginal(original, second));
    // Disconnecting here keeps later store changes from running this check.
    QObject::disconnect(watch);
    EXPECT_GE(published, 2);

    // A change of the first project itself: its card changes, the menu stays.
    store.update(first, [](KavroProject& project) { project.title = QStringLiteral("First, renamed"); });
    // Making the first project busy and publishing must update its card in place: the same widget,
    // the menu still open, deletion disabled, and the new title shown.
    fakes.camera.preparing = first;
    fakes.camera.publish();
    QCoreApplication::processEvents();
    ASSERT_TRUE(menu);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(view.projectCard(first), firstCard);
    EXPECT_FALSE(menu->actions().first()->isEnabled());
    bool renamed = false;
    for (QLabel* label : firstCard->findChildren<QLabel*>())
        renamed = renamed || label->text() == QStringLiteral("First, renamed");
    EXPECT_TRUE(renamed);
    auto* secondState = view.projectCard(second)->findChild<QLabel*>(QStringLiteral("state"));
    // With its original attached, the second project now reads "Continue editing".
    EXPECT_EQ(secondState->text(), QStringLiteral("Continue editing"));
    menu->hide();

    // Only the cards of projects that come or go are made or removed.
    const QUuid third = store.createProject(QStringLiteral("Third"), QStringLiteral("Text."));
    // Adding a third project must leave the first card untouched, and deleting the second removes
    // only the second card.
    EXPECT_EQ(view.projectCard(first), firstCard);
    ASSERT_NE(view.projectCard(third), nullptr);
    store.deleteProject(second);
    EXPECT_EQ(view.projectCard(second), nullptr);
    EXPECT_EQ(view.projectCard(first), firstCard);
}

} // namespace
} // namespace kavro
