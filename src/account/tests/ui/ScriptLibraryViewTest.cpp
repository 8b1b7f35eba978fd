/*
 * Covers script search and word counting as pure functions, then the script library view and its
 * editor against the fake account service. A fixture signs in before each view test. The tests use
 * queued replies from the service that are held, delayed or failing to expose the loading, empty,
 * error and saving states. They then check which rows are visible, which labels show, and what the
 * service received: the requests sent, their identifiers and the text saved exactly as typed.
 */
#include "../AccountTestSupport.h"

#include "account/KavroScriptEditorModel.h"
#include "account/ui/KavroScriptEditor.h"
#include "account/ui/KavroScriptLibraryView.h"
#include "base/UuidText.h"

#include <QtCore/QUuid>
#include <QtGui/QAction>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include "testing/WaitUntil.h"

namespace kavro::testing {
namespace {

using Reply = FakeAccountService::Reply;

// Each call gets a new uppercase UUID, so two scripts built here never share an id.
KavroScript script(const QString& title, const QString& original)
{
    return KavroScript {uuidUpperString(QUuid::createUuid()), title, original, {}};
}

TEST(ScriptListingTest, SearchIgnoresCaseButNotAccentsAndMatchesEquivalentForms)
{
    // The same accented letter written as one code point and as e plus a combining accent. The
    // filter treats the two forms as equal.
    const QString composed = QString::fromUcs4(U"Caf\u00E9 opening");
    const QString decomposed = QString::fromUcs4(U"Cafe\u0301 closing");
    const QList<KavroScript> scripts {script(QStringLiteral("Intro"), QStringLiteral("Hello there")),
                                      script(composed, QStringLiteral("x")),
                                      script(QStringLiteral("Plain"), decomposed),
                                      script(QStringLiteral("Cafe"), QStringLiteral("no accent")),
                                      script(QStringLiteral("One"), QStringLiteral("word"))};
    struct Case {
        const char* name;
        QString search;
        QList<int> kept;
    };
    // Worked case: "cafe " with a trailing space matches nothing. "Café opening" has an accented
    // letter, "Café closing" puts the combining accent before its space, and "Cafe"/"no accent"
    // has no space after cafe.
    const Case cases[] = {
        {"empty keeps all in order", QString(), {0, 1, 2, 3, 4}},
        {"any case, title or text", QStringLiteral("HELLO"), {0}},
        {"accented letter, either form", QString::fromUcs4(U"caf\u00E9"), {1, 2}},
        {"decomposed search", QString::fromUcs4(U"CAFE\u0301"), {1, 2}},
        {"bare letter does not match an accented one", QStringLiteral("cafe "), {}},
        {"one space matches texts with spaces", QStringLiteral(" "), {0, 1, 2, 3}},
        {"nothing matches", QStringLiteral("zebra"), {}},
    };
    for (const Case& c : cases) {
        // Tags each failure with the case's name.
        SCOPED_TRACE(c.name);
        QList<KavroScript> expected;
        for (int index : c.kept)
            expected.append(scripts.at(index));
        // The result keeps the input order, as the empty search returning 0 to 4 shows.
        EXPECT_EQ(KavroScriptListing::filtered(scripts, c.search), expected);
    }

    // Runs of spaces, tabs and newlines each separate words: three words here, none in whitespace
    // alone.
    EXPECT_EQ(KavroScriptListing::wordCount(QStringLiteral("  One\ntwo \t three\n\n")), 3);
    EXPECT_EQ(KavroScriptListing::wordCount(QStringLiteral(" \n ")), 0);
    // The count text has one form for every number, even 1.
    EXPECT_EQ(KavroScriptListing::wordCountText(1), QStringLiteral("1 words"));
}

class ScriptLibraryViewTest : public AccountTest {
protected:
    void SetUp() override
    {
        session = service.createSession();
        account = signedIn(session);
    }

    // Uses each row's own hidden flag, so rows the search filters out drop from the count.
    static QList<QWidget*> rows(const KavroScriptLibraryView& view)
    {
        QList<QWidget*> visible;
        for (QWidget* row : view.findChildren<QWidget*>(QStringLiteral("scriptRow"))) {
            if (!row->isHidden())
                visible.append(row);
        }
        return visible;
    }
    // Checks only the widget's own hidden flag, unlike isVisible, so it also works for widgets
    // whose parent is not shown.
    static bool shows(const QWidget* widget) { return widget && !widget->isHidden(); }

    VrelV2AccountSession session;
    std::unique_ptr<VrelV2Account> account;
};

TEST_F(ScriptLibraryViewTest, PickingHandsTheScriptOverWhileThePencilAndMenuEdit)
{
    const KavroScript first = script(QStringLiteral("<b>First</b>"), QStringLiteral("One two three"));
    // Seeds the service with one script for this account; its title holds markup.
    service.setScripts(session.accountID, {nlohmann::json {{"id", first.id.toStdString()},
                                                           {"title", first.title.toStdString()},
                                                           {"original", first.original.toStdString()}}});
    QList<KavroScript> picked;
    // With a pick callback the view acts as a chooser, which sets its title.
    KavroScriptLibraryView view(*account, settings, [&](const KavroScript& s) { picked.append(s); });
    EXPECT_EQ(view.navigationTitle(), QStringLiteral("Choose a script"));
    view.show();
    ASSERT_TRUE(spinUntil([&] { return rows(view).size() == 1; }));

    QWidget* row = rows(view).first();
    const auto* title = row->findChild<QLabel*>();
    // The title is shown as plain text, so the markup appears literally.
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("wordCount"))->text(), QStringLiteral("3 words"));

    // Opening a row hands the script to the callback and opens no editor.
    row->findChild<QAbstractButton*>(QStringLiteral("openScript"))->click();
    EXPECT_EQ(picked, (QList<KavroScript> {first}));
    EXPECT_EQ(view.editor(), nullptr);

    row->findChild<QToolButton*>(QStringLiteral("editScript"))->click();
    ASSERT_NE(view.editor(), nullptr);
    // Each time the editor opens, editing() returns a new value, which is how the menu's edit is
    // told apart from the pencil's.
    const std::optional<QUuid> opening = view.editing();
    EXPECT_EQ(view.editor()->model().navigationTitle(), QStringLiteral("Edit script"));
    EXPECT_EQ(view.editor()->textEditor()->toPlainText(), first.original);
    view.editor()->cancelButton()->click();
    WAIT_UNTIL(view.editor() == nullptr);

    std::unique_ptr<QMenu> menu(view.makeRowMenu(first, &view));
    menu->findChild<QAction*>(QStringLiteral("editScript"))->trigger();
    ASSERT_NE(view.editor(), nullptr);
    EXPECT_NE(view.editing(), opening);
    // Rejecting the editor dialog closes it just as the cancel button does.
    view.editor()->reject();
    WAIT_UNTIL(view.editor() == nullptr);

    // Without a selection action the main area opens the editor.
    KavroScriptLibraryView plain(*account, settings);
    EXPECT_EQ(plain.navigationTitle(), QStringLiteral("Scripts"));
    plain.pick(first);
    ASSERT_NE(plain.editor(), nullptr);
    EXPECT_EQ(plain.editor()->model().scriptID(), first.id);
}

TEST_F(ScriptLibraryViewTest, LoadingEmptyAndSearchStates)
{
    Reply held = Reply::json({{"scripts", nlohmann::json::array()}});
    // A held reply waits until releaseHeld, which keeps the first fetch in its loading state.
    held.hold = true;
    service.enqueueReply("GET", QStringLiteral("scripts"), held);
    KavroScriptLibraryView view(*account, settings);
    auto* progress = view.findChild<QProgressBar*>(QStringLiteral("loading"));
    auto* empty = view.findChild<QLabel*>(QStringLiteral("emptyLibrary"));
    view.show();
    ASSERT_TRUE(spinUntil([&] { return service.heldCount() == 1; }));
    // The first fetch of an empty list: the indicator, not the empty text.
    EXPECT_TRUE(shows(progress));
    EXPECT_FALSE(shows(empty));
    service.releaseHeld();
    // Only after the reply comes back does the empty text replace the indicator.
    ASSERT_TRUE(spinUntil([&] { return !view.library().loading(); }));
    EXPECT_FALSE(shows(progress));
    EXPECT_TRUE(shows(empty));

    // A fetch that starts with a list shows no indicator; a search that
    // matches nothing shows the empty text.
    ASSERT_TRUE(runTask(view.library().save(uuidUpperString(QUuid::createUuid()), QStringLiteral("Kept"),
                                            QStringLiteral("Some words"))));
    held.body = R"({"scripts":[]})";
    service.enqueueReply("GET", QStringLiteral("scripts"), held);
    view.reload();
    ASSERT_TRUE(spinUntil([&] { return service.heldCount() == 1; }));
    EXPECT_FALSE(shows(progress));
    // While the held reply waits, the saved row stays on screen with no indicator.
    EXPECT_EQ(rows(view).size(), 1);
    view.searchField()->setText(QStringLiteral("zebra"));
    EXPECT_TRUE(rows(view).isEmpty());
    // Even with nothing matching, the empty text waits for loading to finish.
    EXPECT_FALSE(shows(empty));
    service.releaseHeld();
    ASSERT_TRUE(spinUntil([&] { return !view.library().loading(); }));
    EXPECT_TRUE(shows(empty));
}

TEST_F(ScriptLibraryViewTest, DeletingRemovesTheRowOnlyOnceConfirmed)
{
    const KavroScript kept = script(QStringLiteral("Kept"), QStringLiteral("x"));
    service.setScripts(session.accountID, {nlohmann::json {{"id", kept.id.toStdString()}, {"title", "Kept"},
                                                           {"original", "x"}}});
    KavroScriptLibraryView view(*account, settings);
    view.show();
    ASSERT_TRUE(spinUntil([&] { return rows(view).size() == 1; }));
    auto* error = view.findChild<QLabel*>(QStringLiteral("libraryError"));

    const QString path = *VrelV2Account::scriptPath(kept.id);
    // The first delete fails with a markup message. It is shown as plain text and the row stays.
    service.enqueueReply("DELETE", path, Reply::error(500, QStringLiteral("Try <i>later</i>.")));
    std::unique_ptr<QMenu> menu(view.makeRowMenu(kept, &view));
    menu->findChild<QAction*>(QStringLiteral("deleteScript"))->trigger();
    ASSERT_TRUE(spinUntil([&] { return shows(error); }));
    EXPECT_EQ(error->text(), QStringLiteral("Try <i>later</i>."));
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
    EXPECT_EQ(rows(view).size(), 1);

    // The retry has no error queued and removes the row. The service received both DELETE
    // requests.
    menu->findChild<QAction*>(QStringLiteral("deleteScript"))->trigger();
    ASSERT_TRUE(spinUntil([&] { return rows(view).isEmpty(); }));
    EXPECT_EQ(service.requestCount("DELETE", path), 2);
}

TEST_F(ScriptLibraryViewTest, TheEditorSavesExactlyWhatWasTypedAndStaysOpenOnFailure)
{
    KavroScriptLibraryView view(*account, settings);
    view.show();
    view.newScriptButton()->click();
    KavroScriptEditor* editor = view.editor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->model().navigationTitle(), QStringLiteral("New script"));
    // A new script gets an uppercase UUID as its identifier.
    EXPECT_TRUE(isUuidText(editor->model().scriptID()));
    EXPECT_EQ(editor->model().scriptID(), editor->model().scriptID().toUpper());

    // Save is off for blank or oversized texts, whatever the title.
    editor->titleField()->setText(QStringLiteral("A title"));
    // Empty, whitespace-only and 40,001-character texts all keep Save off.
    for (const QString& text : {QString(), QStringLiteral(" \n\t"), QString(40'001, QLatin1Char('a'))}) {
        editor->textEditor()->setPlainText(text);
        EXPECT_FALSE(editor->saveButton()->isEnabled());
    }
    // Trailing spaces, blank lines and a tab must reach the service unchanged.
    const QString typed = QStringLiteral("First line  \n\n  second\tline ");
    editor->textEditor()->setPlainText(typed);
    EXPECT_TRUE(editor->saveButton()->isEnabled());

    // A failed save keeps the sheet, shows the sentence in both places, and
    // the retry sends the same identifier.
    Reply slow = Reply::error(503, QStringLiteral("Service busy."));
    // A 100 ms delay keeps the save running long enough to check the disabled buttons.
    slow.delayMs = 100;
    service.enqueueReply("PUT", QStringLiteral("scripts"), slow);
    editor->saveButton()->click();
    EXPECT_EQ(editor->saveButton()->text(), QStringLiteral("Saving…"));
    EXPECT_FALSE(editor->saveButton()->isEnabled());
    EXPECT_FALSE(editor->cancelButton()->isEnabled());
    // Rejecting while a save runs leaves the editor open.
    editor->reject();
    EXPECT_TRUE(editor->isVisible());
    ASSERT_TRUE(spinUntil([&] { return !editor->model().saving(); }));
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(editor->errorLabel()->text(), QStringLiteral("Service busy."));
    // The failure sentence appears in the editor and in the library's error label.
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("libraryError"))->text(), QStringLiteral("Service busy."));
    EXPECT_TRUE(editor->saveButton()->isEnabled());
    EXPECT_TRUE(editor->cancelButton()->isEnabled());

    // The retry must send the same identifier, so both PUT requests carry the same id.
    const QString id = editor->model().scriptID();
    editor->saveButton()->click();
    WAIT_UNTIL(view.editor() == nullptr);
    const QList<FakeAccountService::Request> requests = service.requests();
    QStringList sentIDs;
    for (const auto& request : requests) {
        if (request.method == "PUT")
            sentIDs.append(QString::fromStdString(request.json()["id"].get<std::string>()));
    }
    EXPECT_EQ(sentIDs, (QStringList {id, id}));
    // The saved row holds the text exactly as typed and the title entered.
    EXPECT_EQ(view.shownScripts().first().original, typed);
    EXPECT_EQ(view.shownScripts().first().title, QStringLiteral("A title"));
}

TEST_F(ScriptLibraryViewTest, SavingSignedOutKeepsTheSheetOpen)
{
    KavroScriptLibraryView view(*account, settings);
    view.show();
    ASSERT_TRUE(spinUntil([&] { return !view.library().loading(); }));
    // Clears the session inside the client; processing events lets the view see the sign-out
    // before the editor opens.
    account->publishSession(std::nullopt);
    QCoreApplication::processEvents();
    view.newScriptButton()->click();
    KavroScriptEditor* editor = view.editor();
    editor->textEditor()->setPlainText(QStringLiteral("Valid text"));
    editor->saveButton()->click();
    // Saving while signed out shows the sign-in sentence in both places, keeps the same editor
    // open and ends the save.
    ASSERT_TRUE(spinUntil([&] { return !editor->errorLabel()->isHidden(); }));
    EXPECT_EQ(editor->errorLabel()->text(), QStringLiteral("Sign in to save a script."));
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("libraryError"))->text(),
              QStringLiteral("Sign in to save a script."));
    EXPECT_EQ(view.editor(), editor);
    EXPECT_FALSE(editor->model().saving());
}

} // namespace
} // namespace kavro::testing
