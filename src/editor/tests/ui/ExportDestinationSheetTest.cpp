/*
 * Tests the sheet where a user picks where finished videos are saved: Photos or a Files folder.
 * The sheet keeps a draft destination and folder apart from the KavroExportDestinationStore, which
 * is backed by an INI file and bound to an account, and writes only on confirmation; saved() reads
 * that file back through a fresh store. A scripted picker records each open and lets the test
 * answer later, which lets the tests drive cancellation, failure, account switches and folder
 * checks that run off the window thread. Further tests cover the file-dialog picker, the sheet
 * inside KavroEditView, a share that never answers, and screenshots in both colour schemes.
 */
#include "editor/tests/EditTestSupport.h"

#include "editor/KavroExportDestinationStore.h"
#include "editor/ui/KavroEditView.h"
#include "editor/ui/KavroExportDestinationView.h"
#include "editor/ui/KavroFolderPicker.h"
#include "platform/AccountKey.h"
#include "platform/SettingsStore.h"
#include "style/GuidedPrimaryButton.h"
#include "style/KavroAppearance.h"
#include "style/KavroSymbols.h"

#include <QtCore/QDir>
#include <QtCore/QScopeGuard>
#include <QtCore/QTimer>
#include <QtCore/QFile>
#include <QtCore/QSignalBlocker>
#include <QtCore/QTemporaryDir>
#include <QtGui/QScreen>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QVBoxLayout>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace kavro {
namespace {

using Action = KavroExportDestinationAction;
using Destination = KavroExportDestinationStore::Destination;
using View = KavroExportDestinationView;
using Outcome = KavroFolderChoice::Outcome;

// Two account ids the store gets bound to; tests switch between them to see that nothing is stored
// for the wrong one.
const QString kAlice = QStringLiteral("alice@example.com");
const QString kBob = QStringLiteral("bob@example.com");
// The error texts the store shows for an account mismatch and for a folder that fails its check.
const QString kAccountChanged = QStringLiteral("The account changed before saving finished.");
const QString kChooseFolder = QStringLiteral("Choose a folder to save your finished videos.");

// A chooser the test answers by hand. The record outlives the picker, which
// the sheet owns.
struct PickerRecord {
    int opens = 0;
    int closes = 0;
    bool open = false;
    QString startFolder;
    QWidget* parent = nullptr;
    // The callback from the latest open. It is kept after answering, so the test can also send a
    // late answer.
    KavroFolderPicker::Answer answer;

    void answerWith(const KavroFolderChoice& choice) const
    {
        // An ASSERT in a void member fails the test and returns from here, so an empty answer is
        // never called.
        ASSERT_TRUE(answer);
        answer(choice);
    }
};

// A picker that shows nothing: it records each call in the shared record and waits for the test to
// call answerWith.
class ScriptedPicker final : public KavroFolderPicker {
public:
    explicit ScriptedPicker(std::shared_ptr<PickerRecord> record)
        : m_record(std::move(record))
    {
    }
    void open(QWidget* parent, const QString& startFolder, Answer answer) override
    {
        ++m_record->opens;
        m_record->open = true;
        m_record->parent = parent;
        m_record->startFolder = startFolder;
        m_record->answer = std::move(answer);
    }
    void close() override
    {
        // Counts a close only when the picker was open, so closes tells how many open choosers
        // were actually shut.
        if (m_record->open)
            ++m_record->closes;
        m_record->open = false;
    }
    bool isOpen() const override { return m_record->open; }

private:
    std::shared_ptr<PickerRecord> m_record;
};

KavroFolderChoice picked(const QString& folder)
{
    // A successful choice of exactly one folder, with no error text.
    return {Outcome::picked, {folder}, {}};
}

class DestinationSheetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        movies = dir.filePath(QStringLiteral("Movies"));
        clips = dir.filePath(QStringLiteral("Clips"));
        ASSERT_TRUE(QDir().mkpath(movies));
        ASSERT_TRUE(QDir().mkpath(clips));
        // settings and store are optionals so they can be built once the temporary directory
        // exists; the store then starts bound to Alice.
        settings.emplace(dir.filePath(QStringLiteral("settings.ini")));
        store.emplace(*settings);
        store->bind(kAlice);
    }

    // Each view gets a fresh record and zeroed counters, so the counts in a test refer to the
    // latest view only; the two callbacks count confirmations and dismissals.
    std::unique_ptr<View> makeView(Action action = Action::choose)
    {
        record = std::make_shared<PickerRecord>();
        confirms = 0;
        dismissals = 0;
        return std::make_unique<View>(
            *store, action, [this] { ++confirms; }, [this] { ++dismissals; },
            std::make_unique<ScriptedPicker>(record));
    }

    // What the settings file holds for an account, as a fresh store reads it.
    std::pair<std::optional<Destination>, std::optional<QString>> saved(const QString& account)
    {
        // A separate store on the same settings sees only what was written, not the sheet's draft.
        // Its folder check has to finish before its values are read.
        KavroExportDestinationStore fresh(*settings);
        fresh.bind(account);
        EXPECT_TRUE(edittest::folderChecked(fresh));
        return {fresh.destination(), fresh.folder()};
    }

    QTemporaryDir dir;
    QString movies;
    QString clips;
    std::optional<IniSettingsStore> settings;
    std::optional<KavroExportDestinationStore> store;
    std::shared_ptr<PickerRecord> record;
    int confirms = 0;
    int dismissals = 0;
};

TEST_F(DestinationSheetTest, TitlesDetailsAndConfirmationFollowTheDraft)
{
    struct TitleCase {
        Action action;
        std::optional<Destination> draft;
        QString title;
    };
    // The title names a destination only when an action will use one; choose always reads Save
    // destination.
    const TitleCase titles[] = {
        {Action::choose, std::nullopt, QStringLiteral("Save destination")},
        {Action::choose, Destination::photos, QStringLiteral("Save destination")},
        {Action::choose, Destination::files, QStringLiteral("Save destination")},
        {Action::export_, std::nullopt, QStringLiteral("Export video")},
        {Action::export_, Destination::photos, QStringLiteral("Export to Photos")},
        {Action::export_, Destination::files, QStringLiteral("Export to Files")},
        {Action::saveExisting, std::nullopt, QStringLiteral("Save existing export")},
        {Action::saveExisting, Destination::photos, QStringLiteral("Save existing export to Photos")},
        {Action::saveExisting, Destination::files, QStringLiteral("Save existing export to Files")},
    };
    for (const TitleCase& c : titles)
        EXPECT_EQ(View::confirmTitle(c.action, c.draft), c.title) << rawValue(c.action).toStdString();
    // The enumerator is export_ because export is a C++ keyword, but its raw value is the plain
    // word.
    EXPECT_EQ(rawValue(Action::export_), QStringLiteral("export"));

    struct DraftCase {
        std::optional<Destination> draft;
        std::optional<QString> folder;
        QString detail;
        bool canConfirm;
    };
    // The detail shows the folder's last name, Movies, worded by whether Files is the draft.
    // Photos can always be confirmed; Files only with a folder.
    const DraftCase drafts[] = {
        {std::nullopt, std::nullopt, QStringLiteral("Click to choose a folder for finished videos."), false},
        {std::nullopt, movies, QStringLiteral("Movies · Use this folder; tap again to change it."), false},
        {Destination::photos, std::nullopt, QStringLiteral("Click to choose a folder for finished videos."), true},
        {Destination::photos, movies, QStringLiteral("Movies · Use this folder; tap again to change it."), true},
        {Destination::files, std::nullopt, QStringLiteral("Click to choose a folder for finished videos."), false},
        {Destination::files, movies, QStringLiteral("Movies · Click to change folder."), true},
    };
    for (const DraftCase& c : drafts) {
        EXPECT_EQ(View::filesDetail(c.draft, c.folder), c.detail);
        EXPECT_EQ(View::canConfirm(c.draft, c.folder), c.canConfirm);
    }

    // Every symbol the sheet draws is in the set.
    for (const char* name : {"photo.on.rectangle", "folder", "checkmark.circle.fill", "circle", "checkmark"})
        EXPECT_TRUE(hasKavroSymbol(QString::fromLatin1(name))) << name;
}

TEST_F(DestinationSheetTest, WithNoSavedChoiceNothingIsSelectedAndCancellingTheChooserLeavesNoError)
{
    // Every action starts with nothing selected, confirmation disabled, and the title for no
    // draft; the sheet's owner is the store's bound account.
    for (const Action action : {Action::choose, Action::export_, Action::saveExisting}) {
        auto view = makeView(action);
        EXPECT_EQ(view->owner(), std::optional<QString>(kAlice));
        EXPECT_FALSE(view->photosRow()->isSelected());
        EXPECT_FALSE(view->filesRow()->isSelected());
        EXPECT_EQ(view->photosRow()->detail(), QStringLiteral("Save finished videos to your Videos folder."));
        EXPECT_FALSE(view->confirmButton()->isEnabled());
        EXPECT_EQ(view->confirmButton()->label().title, View::confirmTitle(action, std::nullopt));
        EXPECT_EQ(view->confirmButton()->label().symbol, std::optional<QString>(QStringLiteral("checkmark")));
    }

    auto view = makeView(Action::export_);
    view->resize(520, 560);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    // Files with no folder known: selected, and the chooser opens at once.
    view->filesRow()->click();
    EXPECT_EQ(view->draftDestination(), Destination::files);
    EXPECT_EQ(record->opens, 1);
    EXPECT_TRUE(view->choosingFolder());
    // The chooser opens over the sheet's own window.
    EXPECT_EQ(record->parent, view->window());
    // Cancelling leaves Files selected without a folder and sets no error.
    record->answerWith({Outcome::cancelled, {}, {}});
    EXPECT_FALSE(view->choosingFolder());
    EXPECT_EQ(view->filesRow()->detail(), QStringLiteral("Click to choose a folder for finished videos."));
    EXPECT_EQ(view->filesRow()->indicatorSymbol(), QStringLiteral("checkmark.circle.fill"));
    EXPECT_FALSE(store->error());
    EXPECT_TRUE(view->errorLabel()->isHidden());
    EXPECT_FALSE(view->confirmButton()->isEnabled());
    EXPECT_EQ(view->confirmButton()->label().title, QStringLiteral("Export to Files"));
    // Return saves nothing while Files has no folder, not even Photos.
    QTest::keyClick(view.get(), Qt::Key_Return);
    // Both the key and a direct confirm() are refused, because canConfirm needs a folder for
    // Files.
    view->confirm();
    EXPECT_EQ(saved(kAlice), std::make_pair(std::optional<Destination>(), std::optional<QString>()));
    EXPECT_EQ(confirms, 0);
    EXPECT_EQ(dismissals, 0);

    // Another failure of the chooser is shown; a picked folder clears it.
    view->filesRow()->click();
    EXPECT_EQ(record->opens, 2);
    // A failed choice puts its message into the store's error, which the sheet shows; the picked
    // answer that follows clears it.
    record->answerWith({Outcome::failed, {}, QStringLiteral("The portal did not answer.")});
    EXPECT_EQ(store->error(), std::optional<QString>(QStringLiteral("The portal did not answer.")));
    EXPECT_FALSE(view->errorLabel()->isHidden());
    EXPECT_EQ(view->errorLabel()->text(), QStringLiteral("The portal did not answer."));
    view->filesRow()->click();
    record->answerWith(picked(movies));
    EXPECT_FALSE(store->error());
    EXPECT_TRUE(view->errorLabel()->isHidden());
    EXPECT_EQ(view->draftFolder(), std::optional<QString>(movies));
    EXPECT_TRUE(view->confirmButton()->isEnabled());
    // Nothing is stored before the confirmation.
    EXPECT_EQ(saved(kAlice).first, std::nullopt);
    // Return now confirms. The folder is checked first, so the sheet reads as checking and stores
    // only once the check passes; then it both confirms and dismisses.
    QTest::keyClick(view.get(), Qt::Key_Return);
    // Saved once the folder answered its check.
    EXPECT_TRUE(view->confirming());
    EXPECT_EQ(view->filesRow()->detail(), QStringLiteral("Movies · Checking this folder…"));
    WAIT_UNTIL(view->isClosed());
    EXPECT_EQ(saved(kAlice), std::make_pair(std::optional<Destination>(Destination::files),
                                            std::optional<QString>(movies)));
    EXPECT_EQ(confirms, 1);
    EXPECT_EQ(dismissals, 1);
}

TEST_F(DestinationSheetTest, OneTapOnFilesSelectsTheKnownFolderAndASecondChangesIt)
{
    // Alice already has Movies and Photos stored, so the sheet opens with Photos selected and
    // Movies as its draft folder.
    edittest::useFolder(*store, movies);
    store->setDestination(Destination::photos);
    auto view = makeView();
    EXPECT_TRUE(view->photosRow()->isSelected());
    EXPECT_EQ(view->draftFolder(), std::optional<QString>(movies));
    EXPECT_EQ(view->filesRow()->detail(), QStringLiteral("Movies · Use this folder; tap again to change it."));
    EXPECT_EQ(view->filesRow()->indicatorSymbol(), QStringLiteral("circle"));

    // With a known folder, the first tap only selects Files; the chooser opens on the second tap
    // and starts in that folder.
    view->filesRow()->click();
    EXPECT_EQ(record->opens, 0);
    EXPECT_TRUE(view->filesRow()->isSelected());
    EXPECT_FALSE(view->photosRow()->isSelected());
    EXPECT_EQ(view->filesRow()->detail(), QStringLiteral("Movies · Click to change folder."));
    view->filesRow()->click();
    EXPECT_EQ(record->opens, 1);
    EXPECT_EQ(record->startFolder, movies);
    record->answerWith(picked(clips));
    EXPECT_EQ(view->filesRow()->detail(), QStringLiteral("Clips · Click to change folder."));
    // Back to Photos keeps the folder for later.
    view->photosRow()->click();
    EXPECT_EQ(view->filesRow()->detail(), QStringLiteral("Clips · Use this folder; tap again to change it."));

    // A folder that arrives while the store serves another account, before
    // the sheet has heard of the change, is not taken.
    view->filesRow()->click();
    view->filesRow()->click();
    ASSERT_EQ(record->opens, 2);
    {
        // Blocking the store's signals lets it switch to Bob without the sheet hearing of it, so
        // the answer arrives at a sheet still owned by Alice.
        const QSignalBlocker quiet(&*store);
        store->bind(kBob);
    }
    record->answerWith(picked(movies));
    // The folder is refused because the store's account no longer matches the sheet's owner.
    EXPECT_EQ(view->draftFolder(), std::optional<QString>(clips));
    EXPECT_FALSE(store->error());
    // Nor is a confirmation: the sentence and nothing stored; the sheet,
    // hearing of the other account now, closes without confirming.
    view->confirm();
    EXPECT_EQ(store->error(), std::optional<QString>(kAccountChanged));
    EXPECT_EQ(confirms, 0);
    EXPECT_EQ(dismissals, 1);
    // Neither account changed: Bob has nothing, and Alice keeps Photos with Movies.
    EXPECT_EQ(saved(kBob).first, std::nullopt);
    EXPECT_EQ(saved(kAlice), std::make_pair(std::optional<Destination>(Destination::photos),
                                           std::optional<QString>(movies)));
}

TEST_F(DestinationSheetTest, ConfirmingSavesOnceForTheAccountTheSheetWasShownFor)
{
    // Photos: stored, confirmed once, closed; a second press does nothing.
    {
        auto view = makeView(Action::export_);
        view->photosRow()->click();
        EXPECT_EQ(view->confirmButton()->label().title, QStringLiteral("Export to Photos"));
        // The button confirms once; the direct confirm() after it finds the sheet closed and does
        // nothing.
        view->confirmButton()->click();
        view->confirm();
        EXPECT_EQ(confirms, 1);
        EXPECT_EQ(dismissals, 1);
        EXPECT_TRUE(view->isClosed());
        EXPECT_EQ(saved(kAlice).first, Destination::photos);
    }
    // Shown signed out: there is no account to save for.
    store->bind(std::nullopt);
    {
        auto view = makeView();
        view->photosRow()->click();
        view->confirm();
        EXPECT_EQ(store->error(), std::optional<QString>(kAccountChanged));
        EXPECT_FALSE(view->errorLabel()->isHidden());
        EXPECT_EQ(confirms, 0);
        EXPECT_EQ(dismissals, 0);
        EXPECT_FALSE(view->isClosed());
    }
    // "Cancel" after changing the draft keeps the saved choice.
    store->bind(kAlice);
    {
        auto view = makeView();
        view->filesRow()->click();
        record->answerWith(picked(clips));
        // Cancel dismisses without confirming. Alice keeps Photos from the first block and, as
        // that sheet stored no folder, no folder.
        view->cancelButton()->click();
        EXPECT_EQ(confirms, 0);
        EXPECT_EQ(dismissals, 1);
        EXPECT_EQ(saved(kAlice), std::make_pair(std::optional<Destination>(Destination::photos),
                                               std::optional<QString>()));
    }
}

TEST_F(DestinationSheetTest, AnAccountSwitchClosesTheSheetAndItsChooserAndStoresNothing)
{
    auto view = makeView(Action::export_);
    // The chooser is opened before the switch to show that the switch closes it too, counted once
    // by the scripted picker.
    view->filesRow()->click();
    ASSERT_TRUE(record->open);
    // Binding another account, with signals not blocked, dismisses the sheet at once without a
    // confirmation.
    store->bind(kBob);
    EXPECT_EQ(dismissals, 1);
    EXPECT_EQ(confirms, 0);
    EXPECT_TRUE(view->isClosed());
    EXPECT_FALSE(record->open);
    EXPECT_EQ(record->closes, 1);
    // The chooser's late answer and any further press change nothing.
    record->answerWith(picked(movies));
    view->confirm();
    view->cancel();
    EXPECT_EQ(dismissals, 1);
    EXPECT_FALSE(store->error());
    EXPECT_EQ(saved(kBob).first, std::nullopt);
    EXPECT_EQ(saved(kAlice).first, std::nullopt);
    // Signing out closes a sheet too.
    store->bind(kAlice);
    // makeView zeroed the counters, so the one dismissal here comes from signing out.
    auto second = makeView();
    store->bind(std::nullopt);
    EXPECT_EQ(dismissals, 1);
    EXPECT_TRUE(second->isClosed());
}

TEST_F(DestinationSheetTest, AFolderThatIsNoFolderAtConfirmationKeepsTheSheetOpen)
{
    // Three kinds of not-a-folder: a plain file, a link to a path that does not exist, and a real
    // folder removed after it was picked but before confirmation.
    const QString file = dir.filePath(QStringLiteral("movie.mp4"));
    {
        QFile made(file);
        ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    }
    const QString broken = dir.filePath(QStringLiteral("broken"));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("nowhere")), broken));
    const QString removed = dir.filePath(QStringLiteral("Soon gone"));
    ASSERT_TRUE(QDir().mkpath(removed));
    struct Case {
        const char* name;
        QString folder;
        std::function<void()> beforeConfirming;
    };
    const Case cases[] = {
        {"a file", file, {}},
        {"a broken link", broken, {}},
        {"removed before confirming", removed, [&] { ASSERT_TRUE(QDir(removed).removeRecursively()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = makeView(Action::saveExisting);
        view->filesRow()->click();
        record->answerWith(picked(c.folder));
        ASSERT_TRUE(view->confirmButton()->isEnabled());
        // Runs after the pick, so the sheet has accepted the folder and only the check at
        // confirmation can catch it.
        if (c.beforeConfirming)
            c.beforeConfirming();
        view->confirmButton()->click();
        // The folder is checked off the window thread; the sheet waits.
        EXPECT_TRUE(view->confirming());
        EXPECT_FALSE(view->confirmButton()->isEnabled());
        // Once the check fails, the button comes back, the error asks for a folder, and the draft
        // is kept for another try.
        WAIT_UNTIL(!view->confirming());
        EXPECT_TRUE(view->confirmButton()->isEnabled());
        EXPECT_EQ(store->error(), std::optional<QString>(kChooseFolder));
        EXPECT_EQ(view->errorLabel()->text(), kChooseFolder);
        EXPECT_FALSE(view->isClosed());
        EXPECT_EQ(confirms, 0);
        EXPECT_EQ(dismissals, 0);
        EXPECT_EQ(view->draftFolder(), std::optional<QString>(c.folder));
        EXPECT_EQ(saved(kAlice).first, std::nullopt);
        // Clears the error so the next case starts without one.
        store->setError(std::nullopt);
    }
}

TEST_F(DestinationSheetTest, FolderNamesFromOutsideShowAsOnePlainLine)
{
    // Names with markup, three kinds of line break, and one 240 characters long, enough to need
    // shortening.
    const QString names[] = {
        // No slash: a folder name cannot hold one.
        QStringLiteral("<b>Bold <a href=\"https:example.invalid\">link &amp;"),
        QStringLiteral("two\nlines\rand\u2028more"),
        QString(240, QLatin1Char('x')),
    };
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const QString folder = dir.filePath(name);
        ASSERT_TRUE(QDir().mkpath(folder));
        edittest::useFolder(*store, folder);
        auto view = makeView();
        view->resize(480, 560);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        // The detail keeps the raw name; what is checked below is the label that draws it.
        EXPECT_EQ(view->filesRow()->detail(), name + QStringLiteral(" · Click to change folder."));
        auto* line = view->filesRow()->findChild<KavroOneLineLabel*>();
        ASSERT_TRUE(line);
        WAIT_UNTIL(line->width() > 0);
        // Plain text, so the markup shows as characters, and no line break survives into the drawn
        // text.
        EXPECT_EQ(line->textFormat(), Qt::PlainText);
        EXPECT_FALSE(line->text().contains(QLatin1Char('\n')));
        EXPECT_FALSE(line->text().contains(QLatin1Char('\r')));
        EXPECT_FALSE(line->text().contains(QChar(0x2028)));
        // The drawn text fits the label's content width, and the label stays one line high.
        EXPECT_LE(line->fontMetrics().horizontalAdvance(line->text()), line->contentsRect().width());
        EXPECT_EQ(line->height(), line->sizeHint().height()); // one line
        // The row never grows wider than the sheet.
        EXPECT_LE(view->filesRow()->mapTo(view.get(), QPoint(view->filesRow()->width(), 0)).x(), view->width());
        // Only the long name has to be shortened with an ellipsis, and the sentence's end is kept,
        // so the cut falls inside the name.
        if (name.size() > 100) {
            EXPECT_TRUE(line->text().contains(QChar(0x2026)));
        }
        // The end of the sentence stays readable.
        EXPECT_TRUE(line->text().endsWith(QStringLiteral("Click to change folder.")));
    }
}

// The picker backed by a real QFileDialog. It opens a window-modal, directories-only dialog on
// local files in the start folder, answers once on accept or reject, and stays silent when the
// picker itself closes it.
TEST(FileDialogFolderPicker, AnswersOnceThroughItsSignalsAndGoesQuietlyWhenClosed)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("Finished"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QWidget parent;
    parent.resize(400, 300);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));

    KavroFileDialogFolderPicker picker;
    QList<KavroFolderChoice> answers;
    const auto answer = [&answers](const KavroFolderChoice& choice) { answers.append(choice); };

    picker.open(&parent, folder, answer);
    QPointer<QFileDialog> dialog = picker.dialog();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(picker.isOpen());
    EXPECT_EQ(dialog->parentWidget(), &parent);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
    EXPECT_EQ(dialog->supportedSchemes(), QStringList{QStringLiteral("file")});
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(folder).canonicalPath());
    // As the dialog's own button would: QFileDialog's accept() checks the choice.
    static_cast<QDialog*>(dialog.data())->accept();
    // Accepting gives exactly one answer: picked, with the start folder.
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].outcome, Outcome::picked);
    EXPECT_EQ(answers[0].folders, QStringList{folder});
    EXPECT_FALSE(picker.isOpen());

    // An empty start folder is allowed; rejecting answers cancelled.
    picker.open(&parent, QString(), answer);
    ASSERT_TRUE(picker.dialog());
    picker.dialog()->reject();
    ASSERT_EQ(answers.size(), 2);
    EXPECT_EQ(answers[1].outcome, Outcome::cancelled);

    picker.open(&parent, folder, answer);
    dialog = picker.dialog();
    // close() shuts the dialog without calling the answer, so the count stays at 2; afterwards the
    // dialog may be hidden or already deleted.
    picker.close();
    EXPECT_FALSE(picker.isOpen());
    WAIT_UNTIL(!dialog || !dialog->isVisible());
    EXPECT_EQ(answers.size(), 2);
}

// ---- in the editor screen -------------------------------------------------------------

class EditorDestinationSheetTest : public ::testing::Test, public edittest::EditFixture {
protected:
    // Calls Original::shared() once, so the shared original exists before the first test.
    static void SetUpTestSuite() { edittest::Original::shared(); }

    std::unique_ptr<KavroEditView> loadedView()
    {
        // The project has an empty clip list and the original's duration, and the word lookup
        // answers with nothing.
        const QUuid id = makeProject([](KavroProject& project) {
            project.clips = QList<ReviewClip>();
            project.duration = edittest::Original::shared().duration;
        });
        auto view = std::make_unique<KavroEditView>(
            makeModel(id, [](auto&&...) { return std::optional<QList<PhoneAutoEditWord>>(); }));
        view->resize(900, 700);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !view->model().isLoading(); }, 60000));
        return view;
    }

    // The View inside the destination sheet, or nullptr when no sheet is showing.
    static View* sheetView(const KavroEditView& view)
    {
        QDialog* sheet = view.sheet(KavroEditView::Sheet::destination);
        return sheet ? sheet->findChild<View*>() : nullptr;
    }
};

TEST_F(EditorDestinationSheetTest, TheSheetFollowsTheModelAndEveryCloseIsHandledOnce)
{
    auto view = loadedView();
    KavroEditModel& model = view->model();
    using ModelAction = KavroEditModel::DestinationAction;
    struct Case {
        const char* name;
        std::function<void()> open;
        Action action;
        std::function<void(QDialog*, View*)> close;
    };
    // Each way a sheet can close, paired with the model call that opens it and the action the
    // sheet must confirm: delivery maps to saveExisting, and a change maps to choose.
    const Case cases[] = {
        {"export, Cancel", [&] { model.requestDelivery(ModelAction::export_); }, Action::export_,
         [](QDialog*, View* sheet) { sheet->cancelButton()->click(); }},
        {"delivery, Escape", [&] { model.requestDelivery(ModelAction::delivery); }, Action::saveExisting,
         [](QDialog* dialog, View*) { QTest::keyClick(dialog, Qt::Key_Escape); }},
        {"change, close button", [&] { model.changeExportDestination(); }, Action::choose,
         [](QDialog* dialog, View*) { dialog->close(); }},
        {"export, closed by the model", [&] { model.requestDelivery(ModelAction::export_); }, Action::export_,
         [&](QDialog*, View*) { model.setShowDestination(false); }},
        {"delivery, confirmed", [&] { model.requestDelivery(ModelAction::delivery); }, Action::saveExisting,
         [](QDialog*, View* sheet) {
             sheet->photosRow()->click();
             sheet->confirmButton()->click();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the last case confirms, so the destination is not ready when each case opens.
        ASSERT_FALSE(model.destination().isReady());
        c.open();
        ASSERT_TRUE(model.showDestination());
        QDialog* dialog = view->sheet(KavroEditView::Sheet::destination);
        ASSERT_TRUE(dialog);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        EXPECT_GE(dialog->minimumWidth(), 460);
        EXPECT_GE(dialog->minimumHeight(), 420);
        View* sheet = sheetView(*view);
        ASSERT_TRUE(sheet);
        EXPECT_EQ(sheet->confirmationAction(), c.action);
        // Counts finished. The extra 50 ms wait lets any second emission arrive before the count
        // is checked, so each close is proven to be handled once.
        QSignalSpy finished(dialog, &QDialog::finished);
        c.close(dialog, sheet);
        WAIT_UNTIL(!view->sheet(KavroEditView::Sheet::destination));
        QTest::qWait(50);
        EXPECT_EQ(finished.size(), 1);
        // Every close resets the model: no sheet, no pending action, and no confirmed choice left
        // over.
        EXPECT_FALSE(model.showDestination());
        EXPECT_EQ(model.destinationAction(), std::nullopt);
        EXPECT_FALSE(model.destinationChoiceConfirmed());
    }
    // Only the confirmation stored anything.
    EXPECT_EQ(model.destination().destination(), Destination::photos);
    EXPECT_FALSE(model.isBusy()); // no export yet: the re-delivery had nothing to do
}

TEST_F(EditorDestinationSheetTest, AnAccountSwitchWithTheChooserOpenClosesBothAndStoresNothing)
{
    auto view = loadedView();
    KavroEditModel& model = view->model();
    model.requestDelivery(KavroEditModel::DestinationAction::export_);
    QDialog* dialog = view->sheet(KavroEditView::Sheet::destination);
    ASSERT_TRUE(dialog);
    QSignalSpy finished(dialog, &QDialog::finished);
    View* sheet = sheetView(*view);
    ASSERT_TRUE(sheet);
    // The application's own chooser, window-modal to the sheet.
    sheet->filesRow()->click();
    // No picker factory is set here, so the sheet uses the file-dialog picker, whose dialog can be
    // inspected.
    auto* picker = dynamic_cast<KavroFileDialogFolderPicker*>(&sheet->picker());
    ASSERT_TRUE(picker);
    QPointer<QFileDialog> chooser = picker->dialog();
    ASSERT_TRUE(chooser);
    // The chooser's parent is the sheet's dialog, not the editor window.
    EXPECT_EQ(chooser->parentWidget(), dialog);
    EXPECT_TRUE(chooser->isVisible());

    // The switch starts a new load, which closes the sheet as a cancel.
    store.setAccount(QStringLiteral("account-2"));
    WAIT_UNTIL(!view->sheet(KavroEditView::Sheet::destination));
    WAIT_UNTIL(!chooser || !chooser->isVisible());
    QTest::qWait(50);
    EXPECT_EQ(finished.size(), 1);
    EXPECT_FALSE(model.showDestination());
    EXPECT_EQ(model.destinationAction(), std::nullopt);
    EXPECT_FALSE(model.isBusy());
    // The store followed the switch, and neither the old owner nor the new account has a
    // destination saved.
    EXPECT_EQ(model.destination().accountID(), std::optional<QString>(QStringLiteral("account-2")));
    for (const QString& account : {owner, QStringLiteral("account-2")}) {
        KavroExportDestinationStore fresh(*settings);
        fresh.bind(account);
        EXPECT_EQ(fresh.destination(), std::nullopt);
    }
}

// The chosen folder is on a share whose server is gone: even `stat` of it
// never returns. The editor opens and the sheet stays usable: the window
// thread keeps turning, the folder reads as being checked and then as not
// answering, a confirmation waits for it without holding anything, and
// another folder can be chosen and saved meanwhile.
TEST_F(EditorDestinationSheetTest, AFolderWhoseStatDoesNotReturnNeverHoldsTheWindow)
{
    // Movies is stored for the owner before the editor opens, so loading already checks it.
    const QString movies = dir.filePath(QStringLiteral("Movies"));
    const QString clips = dir.filePath(QStringLiteral("Clips"));
    ASSERT_TRUE(QDir().mkpath(movies));
    ASSERT_TRUE(QDir().mkpath(clips));
    {
        KavroExportDestinationStore choice(*settings);
        choice.bind(owner);
        edittest::useFolder(choice, movies);
    }
    // Inspect calls on Movies hang until answerAgain; FileSystemFaults keeps the hang in place for
    // this scope.
    const auto share = edittest::hungShare(movies, FileOperation::inspect);
    FileSystemFaults hung(edittest::HungShare::hang(share));
    // On any exit the share is released and background work drained, so no check is still running
    // when the fixture is torn down.
    const auto restore = qScopeGuard([&] {
        share->answerAgain();
        KavroExportDestinationStore::waitForBackgroundWork(std::chrono::minutes(1));
    });
    // Counts turns of the window thread's event loop.
    int turns = 0;
    // Ticks every 10 ms on the window thread; turns rises only while that thread's event loop is
    // free.
    QTimer ticking;
    QObject::connect(&ticking, &QTimer::timeout, [&turns] { ++turns; });
    ticking.start(10);

    auto view = loadedView();
    KavroEditModel& model = view->model();
    const auto record = std::make_shared<PickerRecord>();
    // Installed after the load, so the sheet opened next uses the scripted picker.
    view->setFolderPickerFactory([record] { return std::make_unique<ScriptedPicker>(record); });
    model.changeExportDestination();
    View* sheet = sheetView(*view);
    ASSERT_TRUE(sheet);
    // Being checked, or (on a slow machine, where the load took longer than
    // the folder may) already not answering.
    const QString checking = QStringLiteral("Movies · Checking this folder…");
    const QString notAnswering = QStringLiteral("Movies · This folder is not answering. Click to choose another folder.");
    EXPECT_TRUE(sheet->filesRow()->detail() == checking || sheet->filesRow()->detail() == notAnswering)
        << sheet->filesRow()->detail().toStdString();
    // The tick count when the sheet is first seen, the baseline for proving the loop still turns.
    const int turnsShown = turns;
    WAIT_UNTIL_FOR(sheet->filesRow()->detail() == notAnswering, 60000);
    // The window thread keeps turning while the folder's check hangs.
    WAIT_UNTIL_FOR(turns > turnsShown + 10, 60000);

    // Confirming it waits for its answer, which does not come.
    sheet->filesRow()->click();
    ASSERT_EQ(record->opens, 1);
    // The chooser never starts in a folder that has not answered.
    EXPECT_EQ(record->startFolder, QString());
    // Picking Movies again and confirming waits on a check that never ends, yet the sheet stays
    // open and returns to not answering.
    record->answerWith(picked(movies));
    sheet->confirmButton()->click();
    EXPECT_TRUE(sheet->confirming());
    EXPECT_FALSE(sheet->confirmButton()->isEnabled());
    WAIT_UNTIL_FOR(sheet->filesRow()->detail() == notAnswering, 60000);
    EXPECT_TRUE(view->sheet(KavroEditView::Sheet::destination));

    // Another folder: chosen and saved while the share still hangs.
    sheet->filesRow()->click();
    ASSERT_EQ(record->opens, 2);
    EXPECT_EQ(record->startFolder, QString());
    // Picking Clips ends the pending confirmation, and Clips can be confirmed and saved while
    // Movies still hangs.
    record->answerWith(picked(clips));
    EXPECT_FALSE(sheet->confirming());
    EXPECT_EQ(sheet->filesRow()->detail(), QStringLiteral("Clips · Click to change folder."));
    sheet->confirmButton()->click();
    WAIT_UNTIL(!view->sheet(KavroEditView::Sheet::destination));
    EXPECT_EQ(model.destination().folder(), std::optional<QString>(clips));
    // Across the load, the re-pick and the confirmation, a single inspect call reached the hung
    // share.
    EXPECT_EQ(share->calls, 1);

    // The share answers: its late answer changes nothing.
    share->answerAgain();
    // The share's late answer leaves the saved Clips in place and no folder check pending.
    ASSERT_TRUE(KavroExportDestinationStore::waitForBackgroundWork(std::chrono::minutes(1)));
    QTest::qWait(50);
    EXPECT_EQ(model.destination().folder(), std::optional<QString>(clips));
    EXPECT_EQ(model.destination().folderCheck(), KavroExportDestinationStore::FolderCheck::none);
}

// The sheet in both schemes. With KAVRO_SCREENSHOT_DIR set the pictures are
// written there (from the window system when there is one, e.g. under Xvfb
// with QT_QPA_PLATFORM=xcb).
TEST_F(DestinationSheetTest, ScreenshotsOfTheSheet)
{
    // A known folder, Photos selected, and an error message, so the picture shows each part of the
    // sheet.
    edittest::useFolder(*store, movies);
    store->setDestination(Destination::photos);
    store->setError(QStringLiteral("Could not save in this folder. Choose the folder again, or switch to Photos. "
                                   "Your export is retained."));
    // The application palette is kept so it can be put back after both schemes.
    const QPalette originalPalette = QApplication::palette();
    for (const KavroColorScheme scheme : {KavroColorScheme::light, KavroColorScheme::dark}) {
        const char* name = scheme == KavroColorScheme::dark ? "dark" : "light";
        SCOPED_TRACE(name);
        KavroAppearance::shared().setColorScheme(scheme);
        QApplication::setPalette(KavroAppearance::paletteFor(scheme, originalPalette));
        // The sheet is built by hand here, as a dialog with the view filling it, rather than
        // through the editor.
        QDialog sheet;
        sheet.setWindowTitle(View::titleText);
        auto* layout = new QVBoxLayout(&sheet);
        layout->setContentsMargins(0, 0, 0, 0);
        record = std::make_shared<PickerRecord>();
        // Empty confirm and dismiss callbacks; the dialog owns the view through its layout.
        auto* view = new View(*store, Action::export_, {}, {}, std::make_unique<ScriptedPicker>(record));
        layout->addWidget(view);
        sheet.setMinimumSize(460, 420);
        sheet.resize(560, 600);
        sheet.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
        // A short wait lets the sheet finish painting before it is grabbed.
        QTest::qWait(100);
        QImage picture = sheet.grab().toImage();
        // Under xcb the picture is taken from the window system rather than from the widget's own
        // rendering.
        if (QGuiApplication::platformName() == QLatin1String("xcb") && sheet.screen())
            picture = sheet.screen()->grabWindow(sheet.winId()).toImage();
        ASSERT_FALSE(picture.isNull());
        const QString folder = qEnvironmentVariable("KAVRO_SCREENSHOT_DIR");
        if (!folder.isEmpty()) {
            QDir().mkpath(folder);
            EXPECT_TRUE(picture.save(QDir(folder).filePath(QStringLiteral("destination-sheet-%1.png").arg(QLatin1String(name)))));
        }
    }
    // Puts the palette back and leaves the scheme dark.
    QApplication::setPalette(originalPalette);
    KavroAppearance::shared().setColorScheme(KavroColorScheme::dark);
}

} // namespace
} // namespace kavro
