// The editor's bottom bar: what it shows and enables for each state of the
// editor (a pure table), and its actions on a loaded editor with the real
// project store, destination store and renderer and a scripted player.
#include "editor/tests/EditTestSupport.h"

#include "editor/ui/KavroEditExportBar.h"
#include "style/KavroAppearance.h"
#include "style/KavroCanvasBackground.h"
#include "style/KavroStyles.h"
#include "style/KavroSymbols.h"

#include <QtCore/QDir>
#include <QtCore/QSemaphore>
#include <QtCore/QThread>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include <atomic>

namespace kavro {
namespace {

using namespace edittest;
using Bar = KavroEditExportBar;
using Destination = KavroExportDestinationStore::Destination;
using SaveStatus = Bar::SaveStatus;

TEST(EditExportBarState, WhatIsShownAndEnabledFollowsTheEditor)
{
    // Loaded and idle: nothing saved by hand yet, no export, no destination.
    Bar::Input idle;
    idle.canEdit = true;
    idle.hasKeptRange = true;
    idle.summary = QStringLiteral("Choose Photos or Files");
    // The expected state for idle: the summary passes through unchanged, the symbol is "folder",
    // and both the destination button and export are enabled. Any field not set here keeps its
    // Bar::State default.
    Bar::State idleState;
    idleState.destinationSummary = idle.summary;
    idleState.destinationSymbol = QStringLiteral("folder");
    idleState.destinationEnabled = true;
    idleState.exportEnabled = true;

    // Either function may be left empty, meaning "use the baseline as it is". The loop tests each
    // one before calling it.
    struct Case {
        const char* name;
        std::function<void(Bar::Input&)> input;
        std::function<void(Bar::State&)> expected;
    };
    // The first case has both functions empty, so it checks that Bar::state(idle) equals idleState
    // exactly.
    const Case cases[] = {
        {"no destination chosen", {}, {}},
        {"Photos",
         [](Bar::Input& in) {
             in.destination = Destination::photos;
             in.summary = QStringLiteral("Photos");
         },
         [](Bar::State& s) {
             s.destinationSummary = QStringLiteral("Photos");
             // Only Photos changes the symbol. The Files case changes the summary alone, so it
             // expects "folder" as in the baseline.
             s.destinationSymbol = QStringLiteral("photo.on.rectangle");
         }},
        {"Files",
         [](Bar::Input& in) {
             in.destination = Destination::files;
             in.summary = QStringLiteral("Files \u00b7 Movies");
         },
         [](Bar::State& s) { s.destinationSummary = QStringLiteral("Files \u00b7 Movies"); }},
        {"a folder name with line breaks stays on one line",
         [](Bar::Input& in) {
             in.destination = Destination::files;
             in.summary = QStringLiteral("Files \u00b7 <b>A</b>\nB\u2028C");
             in.deliveryStatus = QStringLiteral("Saved to <b>A</b>\nB\u2028C");
         },
         [](Bar::State& s) {
             s.destinationSummary = QStringLiteral("Files \u00b7 <b>A</b> B C");
             s.deliveryStatus = QStringLiteral("Saved to <b>A</b> B C");
         }},
        {"choices saved", [](Bar::Input& in) { in.hasSavedChoices = true; },
         [](Bar::State& s) { s.saveStatus = SaveStatus::saved; }},
        {"save failed",
         [](Bar::Input& in) {
             // A failed save with choices on record shows "not saved" and enables retry. The next
             // case adds canEdit false, keeps "not saved", disables export and leaves retry at its
             // baseline value.
             in.hasSavedChoices = true;
             in.reviewSaveFailed = true;
         },
         [](Bar::State& s) {
             s.saveStatus = SaveStatus::notSaved;
             s.retryEnabled = true;
         }},
        {"save failed, the editor may not act",
         [](Bar::Input& in) {
             in.hasSavedChoices = true;
             in.reviewSaveFailed = true;
             in.canEdit = false;
         },
         [](Bar::State& s) {
             s.saveStatus = SaveStatus::notSaved;
             s.exportEnabled = false;
         }},
        {"a failed save without choices shows nothing", [](Bar::Input& in) { in.reviewSaveFailed = true; }, {}},
        // Not saved until the write has landed: a crash now would lose it.
        {"a save in flight",
         [](Bar::Input& in) {
             // A save still running shows "saving" rather than "saved"; retry stays at its
             // baseline value.
             in.hasSavedChoices = true;
             in.reviewSaving = true;
         },
         [](Bar::State& s) { s.saveStatus = SaveStatus::saving; }},
        {"a retry in flight after a failed save",
         [](Bar::Input& in) {
             // A running save outranks an earlier failure: with both flags set, the status is
             // "saving" and retry is not enabled in the expected state.
             in.hasSavedChoices = true;
             in.reviewSaveFailed = true;
             in.reviewSaving = true;
         },
         [](Bar::State& s) { s.saveStatus = SaveStatus::saving; }},
        // The editor can never act while busy.
        {"busy",
         [](Bar::Input& in) {
             // Every flag is set at once, yet the expected save status stays at its baseline.
             // Destination and export are disabled, and the items for an existing export are still
             // offered.
             in.isBusy = true;
             in.canEdit = false;
             in.hasSavedChoices = true;
             in.reviewSaveFailed = true;
             in.reviewSaving = true;
             in.hasExport = true;
         },
         [](Bar::State& s) {
             s.destinationEnabled = false;
             s.exportEnabled = false;
             s.existingExportItems = true;
         }},
        // A delivery can be given up; a render cannot from the bar.
        {"delivering",
         [](Bar::Input& in) {
             // Only a delivery shows cancel: the busy case above leaves cancelShown at its
             // baseline.
             in.isBusy = true;
             in.isDelivering = true;
             in.canEdit = false;
         },
         [](Bar::State& s) {
             s.destinationEnabled = false;
             s.exportEnabled = false;
             s.cancelShown = true;
         }},
        {"every section cut", [](Bar::Input& in) { in.hasKeptRange = false; },
         [](Bar::State& s) { s.exportEnabled = false; }},
        {"an export exists",
         [](Bar::Input& in) {
             // With an export on record, the existing-export items appear and the delivery status
             // is passed through as given.
             in.hasExport = true;
             in.deliveryStatus = QStringLiteral("Saved to Videos");
         },
         [](Bar::State& s) {
             s.existingExportItems = true;
             s.deliveryStatus = QStringLiteral("Saved to Videos");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bar::Input input = idle;
        if (c.input)
            c.input(input);
        Bar::State expected = idleState;
        if (c.expected)
            c.expected(expected);
        // Bar::state is a static function of the Input alone, so this table needs no editor and no
        // widget.
        const Bar::State state = Bar::state(input);
        // Strings are compared as std::string so that a mismatch prints as readable text.
        EXPECT_EQ(state.deliveryStatus.toStdString(), expected.deliveryStatus.toStdString());
        EXPECT_EQ(state.destinationSummary.toStdString(), expected.destinationSummary.toStdString());
        EXPECT_EQ(state.destinationSymbol.toStdString(), expected.destinationSymbol.toStdString());
        EXPECT_EQ(state.destinationEnabled, expected.destinationEnabled);
        EXPECT_EQ(state.existingExportItems, expected.existingExportItems);
        EXPECT_EQ(state.saveStatus, expected.saveStatus);
        EXPECT_EQ(state.retryEnabled, expected.retryEnabled);
        EXPECT_EQ(state.exportEnabled, expected.exportEnabled);
        EXPECT_EQ(state.cancelShown, expected.cancelShown);
        // The symbol chosen for each state must exist in the symbol set, or the button would have
        // nothing to draw.
        EXPECT_TRUE(hasKavroSymbol(state.destinationSymbol));
    }
    // A fixed list of further symbol names must also resolve, beyond those the cases produce.
    for (const char* symbol : {"folder", "hourglass", "checkmark.circle", "exclamationmark.circle", "square.and.arrow.up"})
        EXPECT_TRUE(hasKavroSymbol(QString::fromLatin1(symbol))) << symbol;
}

// The fixture combines gtest with EditFixture, which provides dir, player, makeProject and
// fixtureCollaborators, all used below.
class EditExportBarTest : public ::testing::Test, public EditFixture {
protected:
    // Original::shared() is first called here, once for the whole suite, before any test reads its
    // duration.
    static void SetUpTestSuite() { Original::shared(); }

    void SetUp() override
    {
        // Photos is the user's Videos folder: one in a home folder of the test's own.
        m_oldHome = qgetenv("HOME");
        qputenv("HOME", dir.path().toUtf8());
    }

    void TearDown() override { qputenv("HOME", m_oldHome); }

    // A reviewed project (kept, cut, kept), loaded.
    std::unique_ptr<KavroEditModel> loadedModel()
    {
        // The project spans the whole source. Section 1 (0 to 1.0) is kept, section 2 (1.0 to 1.6)
        // is cut, and section 3 (1.6 to the end) is kept. Later tests keep or cut sections 1 and 2
        // by these ids.
        const double end = Original::shared().duration;
        const QUuid id = makeProject([&](KavroProject& project) {
            project.clips = QList<ReviewClip>{section(1, 0, 1.0, true), section(2, 1.0, 1.6, false),
                                              section(3, 1.6, end, true)};
            project.duration = end;
        });
        KavroEditCollaborators collaborators = fixtureCollaborators();
        // The real preparation of the polished cut, so that the preview can play.
        collaborators.prepare = {};
        // No saved word timing is ever found, whatever the arguments.
        collaborators.savedWordTiming = [](auto&&...) { return std::optional<QList<PhoneAutoEditWord>>(); };
        // Instead of opening a folder, the requested path is recorded, so a test can compare it
        // with the export's URL.
        collaborators.showInFolder = [this](const QString& path) { shownInFolder.append(path); };
        auto model = std::make_unique<KavroEditModel>(id, std::move(collaborators));
        model->appeared();
        // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function
        // that returns a value. Loading and the busy phase get up to 60 seconds.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !model->isLoading() && !model->isBusy(); }, 60000));
        EXPECT_TRUE(model->canEdit());
        return model;
    }

    // Only the texts of visible menu actions are collected, in menu order, so hidden items do not
    // count as shown.
    static QStringList visibleItems(const Bar& bar)
    {
        QStringList items;
        for (const QAction* action : bar.destinationMenu()->actions()) {
            if (action->isVisible())
                items << action->text();
        }
        return items;
    }

    QStringList shownInFolder;

private:
    // The value of HOME before SetUp, written back in TearDown.
    QByteArray m_oldHome;
};

TEST_F(EditExportBarTest, ExportVideoPausesThePreviewBeforeTheSheetOrTheExport)
{
    auto model = loadedModel();
    Bar bar(*model);
    bar.show();
    EXPECT_EQ(bar.exportButton()->text(), QStringLiteral("Export video"));
    EXPECT_EQ(bar.destinationButton()->popupMode(), QToolButton::InstantPopup);
    // With no destination chosen, the button shows the idle summary.
    EXPECT_EQ(bar.destinationButton()->text(), QStringLiteral("Choose Photos or Files"));
    {
        // The button draws as it would without a menu: the stock indicator
        // lay over the end of the summary.
        QToolButton* button = bar.destinationButton();
        // Grabbing the button with its menu and again without it, then comparing the two images,
        // shows that the menu adds no drawn indicator. The menu is put back before the test goes
        // on.
        const QImage withMenu = button->grab().toImage();
        button->setMenu(nullptr);
        const QImage plain = button->grab().toImage();
        button->setMenu(bar.destinationMenu());
        EXPECT_EQ(withMenu, plain);
    }
    // Before any export the menu holds the one item.
    EXPECT_EQ(visibleItems(bar), QStringList{Bar::changeDestinationText});
    // ASSERT, because the clicks below mean nothing if export is disabled.
    ASSERT_TRUE(bar.exportButton()->isEnabled());

    // What the player was doing the moment the sheet opened or the export began.
    struct Seen {
        // A snapshot of the player, taken when the sheet first appears or the model first becomes
        // busy. The starting values -1 and true must be overwritten by a pause.
        bool sheet = false;
        bool busy = false;
        double rate = -1;
        bool wantsPlayback = true;
    };
    Seen seen;
    // The guard records only the first change that shows the sheet, and the first that makes the
    // model busy. Later changes do not overwrite the snapshot, so it holds the player as it was at
    // that moment.
    QObject::connect(model.get(), &KavroEditModel::changed, &bar, [&] {
        if ((model->showDestination() && !seen.sheet) || (model->isBusy() && !seen.busy)) {
            seen.sheet = seen.sheet || model->showDestination();
            seen.busy = seen.busy || model->isBusy();
            seen.rate = model->player().rate();
            seen.wantsPlayback = model->playback().wantsPlayback();
        }
    });
    // The first time, the scripted player is walked to ready: wait for an item, report
    // readyToPlay, wait for the playback to be ready, then complete its pending seek. After that
    // it only toggles playback on. The snapshot is reset so the next click records afresh.
    const auto playing = [&] {
        if (model->playback().state() != KavroCutPlayback::State::ready) {
            WAIT_UNTIL(player->item() != 0);
            player->setItemStatus(PreviewPlayer::ItemStatus::readyToPlay);
            WAIT_UNTIL(model->playback().state() == KavroCutPlayback::State::ready);
            ASSERT_FALSE(player->seeks().isEmpty());
            player->completeLastSeek();
        }
        model->playback().togglePlayback();
        ASSERT_TRUE(model->playback().wantsPlayback());
        ASSERT_GT(model->player().rate(), 0);
        seen = {};
    };

    // No destination yet: the sheet opens for the export, after the pause.
    playing();
    // With no destination, the click opens the sheet instead of exporting. The snapshot shows the
    // rate at 0 and playback no longer wanted, so the pause came first.
    bar.exportButton()->click();
    EXPECT_TRUE(seen.sheet);
    EXPECT_FALSE(seen.busy);
    EXPECT_EQ(seen.rate, 0);
    EXPECT_FALSE(seen.wantsPlayback);
    EXPECT_EQ(model->destinationAction(), std::optional(KavroEditModel::DestinationAction::export_));
    // Closing the sheet without a choice starts no export.
    model->destinationSheetClosed();
    EXPECT_FALSE(model->isBusy());

    // Photos: the export starts at once, after the pause.
    model->destination().setDestination(Destination::photos);
    // Choosing Photos updates the button text straight away.
    EXPECT_EQ(bar.destinationButton()->text(), QStringLiteral("Photos"));
    playing();
    bar.exportButton()->click();
    EXPECT_FALSE(seen.sheet);
    EXPECT_TRUE(seen.busy);
    EXPECT_EQ(seen.rate, 0);
    EXPECT_FALSE(seen.wantsPlayback);
    // While the export runs, both buttons are disabled, matching the "busy" row of the table.
    EXPECT_FALSE(bar.destinationButton()->isEnabled());
    EXPECT_FALSE(bar.exportButton()->isEnabled());
    WAIT_UNTIL_FOR(!model->isBusy(), 60000);
    EXPECT_FALSE(model->error());
    ASSERT_TRUE(model->exportURL());
    EXPECT_TRUE(bar.deliveryStatusLabel()->isVisibleTo(&bar));
    EXPECT_EQ(bar.deliveryStatusLabel()->text(), QStringLiteral("Saved to Videos"));

    // The finished movie: saved again, and shown in its folder.
    EXPECT_EQ(visibleItems(bar), (QStringList{Bar::changeDestinationText, Bar::saveExistingText,
                                              Bar::showInFolderText}));
    // The recorded path is the export's URL itself.
    bar.showInFolderAction()->trigger();
    EXPECT_EQ(shownInFolder, QStringList{*model->exportURL()});
    // Saving again makes the model busy at once and hides the old delivery status until the new
    // one arrives.
    bar.saveExistingAction()->trigger();
    EXPECT_TRUE(model->isBusy());
    EXPECT_TRUE(bar.deliveryStatusLabel()->isHidden());
    WAIT_UNTIL_FOR(!model->isBusy(), 60000);
    EXPECT_FALSE(model->error());
    EXPECT_EQ(bar.deliveryStatusLabel()->text(), QStringLiteral("Saved to Videos"));
    // Photos resolves to HOME/Videos, which SetUp placed inside dir.
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("Videos"))).entryList(QDir::Files).size(), 1);

    // "Change export destination" opens the sheet to choose only.
    bar.changeDestinationAction()->trigger();
    EXPECT_TRUE(model->showDestination());
    EXPECT_EQ(model->destinationAction(), std::nullopt);
    EXPECT_FALSE(model->destinationChoiceConfirmed());
}

TEST_F(EditExportBarTest, RetrySavingTurnsChangesNotSavedIntoChangesSaved)
{
    auto model = loadedModel();
    Bar bar(*model);
    bar.show();
    // No choice made by hand yet: no save status.
    EXPECT_FALSE(bar.savedStatus()->isVisibleTo(&bar));
    EXPECT_FALSE(bar.notSavedStatus()->isVisibleTo(&bar));

    {
        // While this scope is alive, writes of the choices file fail, so keeping section 2 cannot
        // be saved.
        FileSystemFaults faults(FileOperation::write, KavroEditModel::decisionsFileName);
        model->setSectionKeep(2, true);
        ASSERT_TRUE(reviewSaved(*model));
    }
    ASSERT_TRUE(model->reviewSaveFailed());
    // Dismissing the error does not clear the "not saved" status, and retry stays enabled.
    model->dismissError();
    EXPECT_FALSE(bar.savedStatus()->isVisibleTo(&bar));
    EXPECT_TRUE(bar.notSavedStatus()->isVisibleTo(&bar));
    ASSERT_TRUE(bar.retryButton()->isEnabled());
    EXPECT_EQ(bar.retryButton()->text(), QStringLiteral("Retry saving"));

    // The fault scope has ended, so this retry can write the file.
    bar.retryButton()->click();
    ASSERT_TRUE(reviewSaved(*model));
    EXPECT_FALSE(model->reviewSaveFailed());
    EXPECT_TRUE(bar.savedStatus()->isVisibleTo(&bar));
    EXPECT_FALSE(bar.notSavedStatus()->isVisibleTo(&bar));
    // The file on disk decodes to exactly the choices the model holds.
    EXPECT_EQ(KavroReviewDecisions::decode(readSmallFile(model->decisionsPath(), 1 << 20)), model->decisions());

    // A new load hides it while measuring, then reads the saved choice back.
    model->disappeared();
    model->appeared();
    EXPECT_TRUE(model->isBusy());
    EXPECT_FALSE(bar.savedStatus()->isVisibleTo(&bar));
    EXPECT_FALSE(bar.notSavedStatus()->isVisibleTo(&bar));
    WAIT_UNTIL_FOR(!model->isLoading() && !model->isBusy(), 60000);
    EXPECT_TRUE(bar.savedStatus()->isVisibleTo(&bar));
}

// A keep or cut whose write is held on its worker: the bar says "Saving…"
// until the write has landed, then "Changes saved"; a held write that then
// fails ends in "Changes not saved". Both the choices file and the project
// index are held in turn.
TEST_F(EditExportBarTest, ChangesSavedOnlyOnceTheWriteHasLanded)
{
    // Each case names the file whose rename is held, whether it then fails with EIO, and the keep
    // or cut that triggers the write.
    const struct {
        const char* name;
        QString file;
        bool fails;
        qint64 section;
        bool keep;
    } cases[] = {
        {"the choices file lands", KavroEditModel::decisionsFileName, false, 2, true},
        {"the project index lands", QString::fromLatin1(ProjectStore::kIndexFileName), false, 1, false},
        {"the choices file fails", KavroEditModel::decisionsFileName, true, 2, false},
    };
    // One model and one bar serve all three cases in turn, so each case begins where the last one
    // ended.
    auto model = loadedModel();
    Bar bar(*model);
    bar.show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // entered signals that the worker has reached the held rename; release lets it continue.
        QSemaphore entered;
        QSemaphore release;
        // exchange(true) lets only the first matching rename be held; any later one passes
        // straight through.
        std::atomic<bool> held{false};
        // Renames on the test's own thread are never held. Blocking there would stop the event
        // loop that must release the hold.
        QThread* const window = QThread::currentThread();
        {
            // Returning 0 lets the rename go ahead, and returning EIO makes it fail. Only a rename
            // of a path ending in "/" plus the case's file is considered.
            FileSystemFaults hold([&](FileOperation operation, const QString& path) {
                if (operation != FileOperation::rename || !path.endsWith(QLatin1Char('/') + c.file) ||
                    QThread::currentThread() == window || held.exchange(true))
                    return 0;
                entered.release();
                release.acquire();
                return c.fails ? EIO : 0;
            });
            model->setSectionKeep(c.section, c.keep);
            // Wait up to 60 seconds for the worker to reach the held rename.
            ASSERT_TRUE(entered.tryAcquire(1, 60000));
            // Spin the event loop briefly so the bar can react before its statuses are checked
            // mid-write.
            QTest::qWait(50);
            EXPECT_TRUE(model->reviewSaving());
            EXPECT_TRUE(bar.savingStatus()->isVisibleTo(&bar));
            EXPECT_FALSE(bar.savedStatus()->isVisibleTo(&bar));
            EXPECT_FALSE(bar.notSavedStatus()->isVisibleTo(&bar));
            // Releasing the worker lets the rename finish or fail with EIO, as the case says.
            release.release();
            ASSERT_TRUE(reviewSaved(*model));
        }
        // The bar follows without any other change of the editor.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !bar.savingStatus()->isVisibleTo(&bar); }, 60000));
        EXPECT_EQ(bar.savedStatus()->isVisibleTo(&bar), !c.fails);
        EXPECT_EQ(bar.notSavedStatus()->isVisibleTo(&bar), c.fails);
        // Clears the error left by the failing case, so the next case, if any, starts with no
        // error showing.
        model->dismissError();
    }
}

// The bar after an export to a folder and a failed save, in both schemes, on
// the editor's canvas. With KAVRO_SCREENSHOT_DIR set the pictures are written
// there (from the window system when there is one, e.g. under Xvfb with
// QT_QPA_PLATFORM=xcb).
TEST_F(EditExportBarTest, ScreenshotsOfTheBar)
{
    auto model = loadedModel();
    // A folder name with a space, so the delivery status reads "Saved to Finished videos".
    const QString folder = dir.filePath(QStringLiteral("Finished videos"));
    ASSERT_TRUE(QDir().mkpath(folder));
    useFolder(model->destination(), folder);
    model->exportButtonPressed();
    WAIT_UNTIL_FOR(!model->isBusy(), 60000);
    ASSERT_EQ(model->deliveryStatus(), QStringLiteral("Saved to Finished videos"));
    {
        // A failed save, as in the retry test, so the bar shows "not saved" alongside the delivery
        // status.
        FileSystemFaults faults(FileOperation::write, KavroEditModel::decisionsFileName);
        model->setSectionKeep(2, true);
        ASSERT_TRUE(reviewSaved(*model));
    }
    model->dismissError();

    const QPalette originalPalette = QApplication::palette();
    for (const KavroColorScheme scheme : {KavroColorScheme::light, KavroColorScheme::dark}) {
        const char* name = scheme == KavroColorScheme::dark ? "dark" : "light";
        SCOPED_TRACE(name);
        KavroAppearance::shared().setColorScheme(scheme);
        QApplication::setPalette(KavroAppearance::paletteFor(scheme, originalPalette));
        // The window owns the layout and the bar through parenting, so both are destroyed at the
        // end of each pass.
        KavroCanvasBackground window;
        window.setWindowTitle(QStringLiteral("Export bar"));
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(20, 20, 20, 20);
        auto* bar = new Bar(*model, &window);
        layout->addWidget(bar);
        layout->addStretch(1);
        window.resize(760, 100);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // A short wait after exposure before the window is grabbed.
        QTest::qWait(100);
        QImage picture = window.grab().toImage();
        // Under xcb the picture is taken from the screen instead, as the window system shows it.
        if (QGuiApplication::platformName() == QLatin1String("xcb") && window.screen())
            picture = window.screen()->grabWindow(window.winId()).toImage();
        ASSERT_FALSE(picture.isNull());
        EXPECT_TRUE(bar->notSavedStatus()->isVisibleTo(bar));
        // "Export video" is drawn in the accent.
        const QColor accent = guidedAccent(scheme);
        // The export button's rectangle, in window coordinates.
        const QRect button(bar->exportButton()->mapTo(&window, QPoint(0, 0)), bar->exportButton()->size());
        int accentPixels = 0;
        for (int y = button.top(); y <= button.bottom(); ++y) {
            for (int x = button.left(); x <= button.right(); ++x) {
                // The picture can have more pixels than the window has logical units. For example,
                // with a 760-wide window and a 1520-wide picture, x = 10 samples picture column
                // 20.
                const QColor c = picture.pixelColor(x * picture.width() / window.width(),
                                                    y * picture.height() / window.height());
                // A pixel counts as accent when the summed red, green and blue differences from
                // the accent are below 24.
                if (std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) +
                        std::abs(c.blue() - accent.blue()) < 24)
                    ++accentPixels;
            }
        }
        // More than a quarter of the button's area must be accent.
        EXPECT_GT(accentPixels, button.width() * button.height() / 4);
        // Pictures are written only when this variable names a folder, one file per scheme.
        const QString target = qEnvironmentVariable("KAVRO_SCREENSHOT_DIR");
        if (!target.isEmpty()) {
            QDir().mkpath(target);
            EXPECT_TRUE(
                picture.save(QDir(target).filePath(QStringLiteral("export-bar-%1.png").arg(QLatin1String(name)))));
        }
    }
    QApplication::setPalette(originalPalette);
    // The scheme is left at dark after the loop.
    KavroAppearance::shared().setColorScheme(KavroColorScheme::dark);
}

} // namespace
} // namespace kavro
