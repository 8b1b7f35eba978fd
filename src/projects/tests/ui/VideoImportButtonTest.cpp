// The import control's widgets over a real store: the file dialog it opens
// and closes, and what it shows while and after importing.
#include "projects/ui/KavroVideoImportButton.h"

#include "projects/tests/ProjectStoreTestSupport.h"
#include "testing/AsyncTest.h"
#include "testing/SyntheticMedia.h"

#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QTreeView>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdlib>

namespace kavro {
namespace {

using testing::spinUntil;
using testing::StoreFixture;

// Each test gets a signed-in project and a shown control. Its activity callback records every
// (request id, active) pair in call order, so tests can check exactly when a request begins and
// ends.
class VideoImportButtonTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        projectID = signInWithProject();
        // Camera and router are null, so in these tests no capture side can hold the project.
        control = std::make_unique<KavroVideoImportButton>(
            projectID, [this](const QUuid& id, bool active) { activity.append({id, active}); }, store.get(), nullptr,
            nullptr);
        // Shown so that the visibility checks on the button, progress row and message label
        // reflect what a user would see.
        control->show();
    }

    QPushButton* button() const { return control->findChild<QPushButton*>(); }
    // Labels are found by their exact text, and the first match is returned. Null means no label
    // carries that text, which the tests assert against.
    QLabel* labelWith(const QString& text) const
    {
        for (QLabel* label : control->findChildren<QLabel*>()) {
            if (label->text() == text)
                return label;
        }
        return nullptr;
    }

    // Writes a synthetic movie into the fixture's temporary folder and returns its path. The
    // default spec gives an ordinary movie.
    QString movie(const QString& name, const kavro::testing::SyntheticMovie& spec = {}) const
    {
        const QString path = dir.filePath(name);
        kavro::testing::writeSyntheticMovie(path, spec);
        return path;
    }

    // Drives the open dialog as a user would: go to the file's folder, select the file, accept.
    // The ASSERT_NE only leaves this helper, not the calling test, so the caller's next checks
    // still run.
    void choose(const QString& path)
    {
        QFileDialog* dialog = control->fileDialog();
        ASSERT_NE(dialog, nullptr);
        dialog->setDirectory(QFileInfo(path).path());
        dialog->selectFile(path);
        // Accepting fires the control's accepted handler, which remembers the folder in lastFolder
        // and passes the selected files to the model.
        static_cast<QDialog*>(dialog)->accept(); // the dialog's own accept checks the choice
    }

    QUuid projectID;
    // Filled in call order by the control's activity callback.
    QList<std::pair<QUuid, bool>> activity;
    std::unique_ptr<KavroVideoImportButton> control;
};

TEST_F(VideoImportButtonTest, pressingOpensAMovieDialogAndCancellingItEndsTheRequest)
{
    const QString filter = KavroVideoImportButton::movieNameFilter();
    // Only "*.mov", "*.mp4" and "*.m4v" are appended by hand, so "*.mkv" must come from the system
    // MIME database's video types.
    for (const char* pattern : {"*.mov", "*.mp4", "*.m4v", "*.mkv"})
        EXPECT_TRUE(filter.contains(QLatin1String(pattern))) << pattern;
    // An audio type is not under "video/", so its pattern stays out of the filter.
    EXPECT_FALSE(filter.contains(QLatin1String("*.m4a")));

    ASSERT_TRUE(button()->isEnabled());
    EXPECT_NE(labelWith(QStringLiteral("Edit a video you already recorded. Its original quality is preserved.")),
              nullptr);
    button()->click();
    QFileDialog* dialog = control->fileDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    // Opening the dialog starts exactly one request; its id is used to match the end.
    ASSERT_EQ(activity.size(), 1);
    const QUuid id = activity.first().first;

    // Rejecting runs the control's rejected handler, which forgets the dialog and cancels the
    // presentation. The request therefore ends with the same id it began with.
    dialog->reject();
    EXPECT_EQ(control->fileDialog(), nullptr);
    EXPECT_EQ(activity, (QList<std::pair<QUuid, bool>>{{id, true}, {id, false}}));
    // A cancelled choice leaves no message to show.
    EXPECT_FALSE(control->model().message());
}

TEST_F(VideoImportButtonTest, theDialogOpensInVideosOrTheLastFolderNeverTheWorkingFolderAndShowsItsColumns)
{
    const QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    ASSERT_FALSE(videos.isEmpty());
    const QString working = QDir::currentPath();
    QTemporaryDir elsewhere;
    // The working folder is moved to a temporary one so the test can tell whether the dialog ever
    // falls back to it.
    ASSERT_TRUE(QDir::setCurrent(elsewhere.path()));
    // With no last folder and no Videos folder, every candidate in startFolder fails and the home
    // folder is returned.
    KavroVideoImportButton::lastFolder().clear();
    QDir(videos).removeRecursively();

    // Rejects each dialog it opens so the next click builds a fresh one that reads startFolder
    // again. Returns an empty string when no dialog opened.
    const auto openedIn = [this] {
        button()->click();
        QFileDialog* dialog = control->fileDialog();
        const QString folder = dialog ? QDir(dialog->directory()).absolutePath() : QString();
        if (dialog)
            dialog->reject();
        return folder;
    };
    // No Videos folder: the home folder.
    EXPECT_EQ(openedIn(), QDir(QDir::homePath()).absolutePath());
    // Once the Videos folder exists, it wins over the home folder.
    ASSERT_TRUE(QDir().mkpath(videos));
    EXPECT_EQ(openedIn(), QDir(videos).absolutePath());

    // Every column of the detail view fits in the dialog, shows what it
    // holds uncut, and together they fill its width.
    // ("QuickTime video" is a longer type than the dialog's own widths allow.)
    movie(QStringLiteral("a-take-with-a-name-of-some-length.mov"));
    // Opened on the empty Videos folder, then moved to the movie's.
    button()->click();
    QFileDialog* dialog = control->fileDialog();
    ASSERT_NE(dialog, nullptr);
    QTreeView* files = dialog->findChild<QTreeView*>();
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(dialog->viewMode(), QFileDialog::Detail);
    // The control sizes the dialog to at least 900×560, so 800 is a safe lower bound.
    EXPECT_GE(dialog->width(), 800);
    QCoreApplication::processEvents();
    dialog->setDirectory(dir.path());
    // The folder is read on the model's own thread; the columns follow it.
    const auto fits = [&](int column) {
        const int rows = files->model()->rowCount(files->rootIndex());
        for (int row = 0; row < rows; ++row) {
            const QModelIndex cell = files->model()->index(row, column, files->rootIndex());
            if (files->header()->sectionSize(column) < files->sizeHintForIndex(cell).width())
                return false;
        }
        return true;
    };
    // Waits until the folder has rows and column 2 has text, since it is empty while still being
    // read. The header must also span the viewport to within 1 px, which the stretched name column
    // provides, and every later column must fit.
    const auto fitted = [&] {
        if (!files->model() || files->model()->rowCount(files->rootIndex()) == 0
            || files->model()->index(0, 2, files->rootIndex()).data().toString().isEmpty())
            return false;
        const QHeaderView* header = files->header();
        if (std::abs(header->length() - files->viewport()->width()) > 1)
            return false;
        for (int column = 1; column < header->count(); ++column) {
            if (!fits(column))
                return false;
        }
        return true;
    };
    EXPECT_TRUE(spinUntil(fitted));
    // The name column stretches rather than sizing to its contents, so it is checked separately
    // after the others settle.
    EXPECT_TRUE(fits(0)) << "the name uncut";
    dialog->reject();
    // Cleared so that the next choice is the only thing that sets the folder.
    KavroVideoImportButton::lastFolder().clear();

    // A movie chosen elsewhere: that folder next time.
    button()->click();
    choose(movie(QStringLiteral("take.mov")));
    // Import ends when the model is no longer busy; by then lastFolder holds the movie's folder.
    ASSERT_TRUE(spinUntil([&] { return !control->model().isBusy(); }));
    EXPECT_EQ(QDir(KavroVideoImportButton::startFolder()).absolutePath(), QDir(dir.path()).absolutePath());

    // lastFolder is a process-wide static, so it and the working folder are restored for the tests
    // that follow.
    QDir::setCurrent(working);
    KavroVideoImportButton::lastFolder().clear();
}

TEST_F(VideoImportButtonTest, accountChangeClosesTheDialog)
{
    button()->click();
    // QPointer because the dialog deletes itself on close and may already be gone when it is
    // checked.
    QPointer<QFileDialog> dialog = control->fileDialog();
    ASSERT_TRUE(dialog);
    // Switching account makes the model stop choosing. The control's refresh then closes the
    // dialog, disconnecting its handlers before rejecting it, and the request's end is still
    // reported.
    store->setAccount(QStringLiteral("account-2"));
    EXPECT_EQ(control->fileDialog(), nullptr);
    EXPECT_TRUE(!dialog || !dialog->isVisible());
    ASSERT_EQ(activity.size(), 2);
    EXPECT_FALSE(activity.last().second);
    EXPECT_FALSE(button()->isEnabled()); // the project belongs to the other account
}

TEST_F(VideoImportButtonTest, chosenMovieIsImportedWithProgressShown)
{
    const QString source = movie(QStringLiteral("clip.mp4"));
    button()->click();
    choose(source);
    EXPECT_FALSE(button()->isEnabled());
    QLabel* progress = labelWith(QStringLiteral("Importing original video…"));
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->isVisible());
    ASSERT_TRUE(spinUntil([&] { return !control->model().loadingFile(); }));
    EXPECT_FALSE(progress->isVisible());
    // The store names the original after its own rule, not after the source "clip.mp4".
    EXPECT_EQ(store->project(projectID)->originalFileName, QStringLiteral("original.mp4"));
    // After a successful import the project has an original, so the button stays off.
    EXPECT_FALSE(button()->isEnabled());
    ASSERT_EQ(activity.size(), 2);
    EXPECT_FALSE(activity.last().second);
}

TEST_F(VideoImportButtonTest, failedImportShowsItsErrorInRed)
{
    kavro::testing::SyntheticMovie audioOnly;
    audioOnly.video = false;
    button()->click();
    choose(movie(QStringLiteral("voice.mp4"), audioOnly));
    ASSERT_TRUE(spinUntil([&] { return !control->model().loadingFile(); }));
    QLabel* message =
        labelWith(QStringLiteral("Choose a playable video with a video track. The selected file has not been changed."));
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->isVisible());
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    const QColor colour = message->palette().color(QPalette::WindowText);
    // The control paints errors in (0xff, 0x3b, 0x30): red 255 passes the first bound, green 59
    // the second.
    EXPECT_GT(colour.red(), 200);
    EXPECT_LT(colour.green(), 100);
    // A failed import leaves the project without an original, so importing is possible again.
    EXPECT_TRUE(button()->isEnabled());
}

// However narrow the page, the whole error is shown: the red text wraps onto
// as many lines as it needs instead of being cut.
TEST_F(VideoImportButtonTest, aLongErrorWrapsInFull)
{
    // The fixture's control is dropped so that only the embedded one reacts to the store.
    control.reset();
    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    auto* embedded = new KavroVideoImportButton(projectID, [](const QUuid&, bool) {}, store.get(), nullptr, nullptr);
    layout->addWidget(embedded);
    layout->addStretch();
    // 180 px is narrow enough that the error sentence has to wrap.
    page.resize(180, 800);
    page.show();

    kavro::testing::SyntheticMovie audioOnly;
    audioOnly.video = false;
    const QString source = movie(QStringLiteral("voice.mp4"), audioOnly);
    embedded->findChild<QPushButton*>()->click();
    QFileDialog* dialog = embedded->fileDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->setDirectory(QFileInfo(source).path());
    dialog->selectFile(source);
    static_cast<QDialog*>(dialog)->accept();
    ASSERT_TRUE(spinUntil([&] { return embedded->model().message().has_value(); }));
    // Lets the layouts apply the new message before its size is measured.
    QApplication::processEvents();

    QLabel* message = nullptr;
    for (QLabel* label : embedded->findChildren<QLabel*>()) {
        if (label->text() == *embedded->model().message())
            message = label;
    }
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->isVisible());
    // Once the layouts have settled, the label is as tall as its text needs.
    spinUntil([&] { return message->height() >= message->heightForWidth(message->width()); },
              std::chrono::milliseconds(500));
    const int needed = message->heightForWidth(message->width());
    // More than one and a half line spacings means the text needs at least two lines at this
    // width.
    EXPECT_GT(needed, message->fontMetrics().lineSpacing() * 3 / 2) << "the sentence should need several lines here";
    EXPECT_GE(message->height(), needed) << message->text().toStdString() << " in " << message->width() << " px of "
                                         << page.width();
}

} // namespace
} // namespace kavro
