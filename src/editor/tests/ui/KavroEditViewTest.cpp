#include "editor/tests/EditTestSupport.h"

#include "editor/ui/KavroEditView.h"
#include "style/KavroAlert.h"

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLayout>

namespace kavro {
namespace {

using namespace edittest;

class EditViewTest : public ::testing::Test, public EditFixture {
protected:
    static void SetUpTestSuite() { Original::shared(); }
};

TEST_F(EditViewTest, ShowingTheScreenLoadsItAndAnErrorWithMarkupShowsAsText)
{
    const QUuid id = makeProject([](KavroProject& project) {
        project.clips = QList<ReviewClip>();
        project.duration = Original::shared().duration;
    });
    KavroEditView view(makeModel(id, [](auto&&...) { return std::optional<QList<PhoneAutoEditWord>>(); }));
    EXPECT_EQ(view.navigationTitle(), QStringLiteral("Edit & export"));
    view.resize(800, 600);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    WAIT_UNTIL_FOR(!view.model().isLoading(), 60000);
    ASSERT_TRUE(view.model().canEdit());
    EXPECT_FALSE(view.alert());

    // A failed save names the store's failure, whatever text it holds.
    const QString markup = QStringLiteral("<b>Disk</b> <a href=\"https://example.invalid\">full</a>");
    QObject::connect(&store, &ProjectStore::changed, &view, [&] {
        if (store.error() && *store.error() != markup)
            store.setError(markup);
    });
    {
        FileSystemFaults faults(FileOperation::write, QString::fromLatin1(ProjectStore::kIndexFileName));
        view.model().saveReview();
    }
    ASSERT_EQ(view.model().error(), std::optional<QString>(markup));
    WAIT_UNTIL(view.alert() && view.alert()->isVisible());
    EXPECT_EQ(view.alert()->title(), QStringLiteral("Editing"));
    bool shownAsText = false;
    for (const QLabel* label : view.alert()->findChildren<QLabel*>()) {
        if (label->text() == markup)
            shownAsText = label->textFormat() == Qt::PlainText;
    }
    EXPECT_TRUE(shownAsText);

    // "OK" clears the error; the alert does not come back until a new one.
    const QList<QAbstractButton*> buttons = view.alert()->buttons();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons.first()->text(), QStringLiteral("OK"));
    buttons.first()->click();
    WAIT_UNTIL(!view.alert());
    EXPECT_FALSE(view.model().error());

    // Any other dismissal clears it too.
    {
        FileSystemFaults faults(FileOperation::write, QString::fromLatin1(ProjectStore::kIndexFileName));
        view.model().saveReview();
    }
    WAIT_UNTIL(view.alert() && view.alert()->isVisible());
    view.alert()->reject();
    WAIT_UNTIL(!view.alert());
    EXPECT_FALSE(view.model().error());
    view.model().setShowDestination(true);
    WAIT_UNTIL(view.sheet(KavroEditView::Sheet::destination));
    view.sheet(KavroEditView::Sheet::destination)->reject();
    WAIT_UNTIL(!view.model().showDestination());

    // Hiding the screen voids its run and lets go of the preview.
    const QUuid run = view.model().editRunID();
    view.hide();
    EXPECT_NE(view.model().editRunID(), run);
    EXPECT_FALSE(view.model().playback().owner());
}

TEST_F(EditViewTest, HeaderAndPaddingFollowTheReviewAndTheWindow)
{
    const double end = Original::shared().duration;
    const QUuid reviewed = makeProject([end](KavroProject& project) {
        ReviewClip whole;
        whole.id = 1;
        whole.end = end;
        whole.keep = true;
        project.clips = QList<ReviewClip>{whole};
        project.duration = end;
        project.title = QStringLiteral("<b>Pitch</b>");
    });
    // Never reviewed: no timeline document.
    const QUuid unreviewed = makeProject();
    struct Case {
        QUuid id;
        QString title;
    };
    for (const Case& c : {Case{reviewed, QStringLiteral("Review your video")},
                          Case{unreviewed, QStringLiteral("Auto edit your video")}}) {
        SCOPED_TRACE(c.title.toStdString());
        KavroEditView view(makeModel(c.id, [](auto&&...) { return std::optional<QList<PhoneAutoEditWord>>(); }));
        view.resize(599, 700);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        WAIT_UNTIL_FOR(!view.model().isLoading() && !view.model().isBusy(), 60000);
        EXPECT_EQ(view.headerTitle()->text(), c.title);
        // The title is the user's text, never markup.
        EXPECT_EQ(view.headerSubtitle()->textFormat(), Qt::PlainText);
        EXPECT_EQ(view.headerSubtitle()->text(), store.project(c.id)->title);
        EXPECT_EQ(view.content()->layout()->contentsMargins(), QMargins(12, 12, 12, 12));
        EXPECT_EQ(view.content()->layout()->spacing(), 8); // compact
        view.resize(600, 300);
        WAIT_UNTIL(view.content()->layout()->contentsMargins() == QMargins(16, 16, 16, 16));
        EXPECT_EQ(view.content()->layout()->spacing(), 12); // wide: 600 > 1.5 × 300

        // The project went away: "Project".
        store.deleteProject(c.id);
        WAIT_UNTIL(view.headerSubtitle()->text() == QStringLiteral("Project"));
    }
}

} // namespace
} // namespace kavro
