#include "editor/tests/EditTestSupport.h"

#include "autoedit/KavroScriptTakePlanner.h"
#include "autoedit/PhoneSilenceAnalyzer.h"
#include "editor/ui/KavroAutoEditSettingsPanel.h"
#include "editor/ui/KavroEditLayout.h"
#include "editor/ui/KavroEditPreviewCard.h"
#include "editor/ui/KavroEditExportBar.h"
#include "editor/ui/KavroEditView.h"
#include "editor/ui/KavroReviewSection.h"
#include "media/FfmpegPreviewPlayer.h"
#include "projects/ui/KavroVideoPlayer.h"
#include "style/KavroAlert.h"
#include "style/KavroAppearance.h"
#include "style/KavroGlassSurface.h"
#include "testing/AsyncTest.h"

#include <QtCore/QDir>
#include <QtGui/QScreen>
#include <QtMultimediaWidgets/QVideoWidget>
#include <QtWidgets/QApplication>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLayout>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>

namespace kavro {
namespace {

using namespace edittest;

class EditViewTest : public ::testing::Test, public EditFixture {
protected:
    static void SetUpTestSuite() { Original::shared(); }

    // A project reviewed as one kept section over the whole original.
    QUuid makeReviewedProject()
    {
        const double end = Original::shared().duration;
        return makeProject([end](KavroProject& project) {
            ReviewClip whole;
            whole.id = 1;
            whole.end = end;
            whole.keep = true;
            project.clips = QList<ReviewClip>{whole};
            project.duration = end;
        });
    }

    std::unique_ptr<KavroEditView> shownView(const QUuid& id, QSize size)
    {
        auto view = std::make_unique<KavroEditView>(
            makeModel(id, [](auto&&...) { return std::optional<QList<PhoneAutoEditWord>>(); }));
        view->resize(size);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        return view;
    }

    static bool loaded(const KavroEditView& view)
    {
        return !view.model().isLoading() && !view.model().isBusy();
    }
};

int top(const QWidget* widget, const QWidget* in)
{
    return widget->mapTo(in, QPoint()).y();
}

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
        ASSERT_TRUE(reviewSaved(view.model()));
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
        ASSERT_TRUE(reviewSaved(view.model()));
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

TEST_F(EditViewTest, TheFormFollowsTheWindowAndTheSections)
{
    struct Case {
        QUuid id;
        bool sections;
    };
    for (const Case& c : {Case{makeReviewedProject(), true}, Case{makeProject(), false}}) {
        SCOPED_TRACE(c.sections ? "with sections" : "without sections");
        auto view = std::make_unique<KavroEditView>(
            makeModel(c.id, [](auto&&...) { return std::optional<QList<PhoneAutoEditWord>>(); }));
        view->resize(849, 600);
        view->show();
        // Measuring: the status shows its progress and "Pacing & rerun" waits.
        ASSERT_TRUE(view->model().isBusy());
        EXPECT_TRUE(view->statusProgress()->isVisibleTo(view.get()));
        EXPECT_EQ(view->statusText()->text(), KavroEditModel::measuringStatus);
        EXPECT_FALSE(view->pacingButton()->isEnabled());
        EXPECT_FALSE(view->settingsPanel()->findChild<QWidget*>(QStringLiteral("pausePacing"))->isEnabled());
        EXPECT_FALSE(view->settingsPanel()->findChild<QWidget*>(QStringLiteral("runAutoEdit"))->isEnabled());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        WAIT_UNTIL_FOR(loaded(*view), 60000);
        EXPECT_FALSE(view->statusBlock()->isVisibleTo(view.get()));
        if (c.sections) {
            ASSERT_TRUE(view->pacingButton()->isEnabled());
            EXPECT_EQ(view->pacingButton()->accessibleName(), QStringLiteral("Pacing & rerun"));
            view->pacingButton()->click();
            WAIT_UNTIL(view->sheet(KavroEditView::Sheet::autoEditSettings));
            view->sheet(KavroEditView::Sheet::autoEditSettings)->reject();
            WAIT_UNTIL(!view->model().showAutoEditSettings());
        }
        const QWidget* content = view->content();
        struct Size {
            int width;
            int height;
            bool wide;
        };
        // 849 × 600 is compact (849 < 850, not above 900); 849 × 560 is wide (849 > 840).
        for (const Size size : {Size{849, 600, false}, Size{849, 560, true}, Size{849, 600, false}}) {
            SCOPED_TRACE(size.height);
            view->resize(size.width, size.height);
            WAIT_UNTIL(view->isWideForm() == size.wide);
            EXPECT_EQ(view->pacingButton()->isVisibleTo(view.get()), c.sections);
            EXPECT_EQ(view->reviewSection()->isVisibleTo(view.get()), c.sections);
            EXPECT_EQ(view->barPlace()->isVisibleTo(view.get()), c.sections);
            EXPECT_EQ(view->settingsPanel()->isVisibleTo(view.get()), !c.sections);
            EXPECT_TRUE(view->previewCard()->isVisibleTo(view.get()));
            EXPECT_EQ(view->previewCard()->videoHeight(),
                      int(KavroEditLayout::videoHeight(size.width, size.height, c.sections)));
            EXPECT_EQ(view->leftColumn()->isVisibleTo(view.get()), size.wide);
            if (size.wide) {
                EXPECT_EQ(view->leftColumn()->width(), 280); // 0.32 × 849 is raised to 280
                EXPECT_EQ(view->leftColumn()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
                EXPECT_TRUE(view->leftColumn()->isAncestorOf(view->previewCard()));
                EXPECT_FALSE(view->leftColumn()->isAncestorOf(view->headerTitle()));
                // With sections the status goes with the preview, the pacing settings to the right.
                EXPECT_EQ(view->leftColumn()->isAncestorOf(view->statusBlock()), c.sections);
                EXPECT_FALSE(view->leftColumn()->isAncestorOf(view->settingsPanel()));
            } else {
                EXPECT_EQ(view->previewCard()->parentWidget(), content);
            }
            // Without sections the status stands under "Run auto edit".
            EXPECT_EQ(view->settingsPanel()->runFollowUp()->isAncestorOf(view->statusBlock()), !c.sections);
            // Top to bottom; the bar's place closes the screen.
            WAIT_UNTIL(top(view->headerTitle(), content) < top(view->previewCard(), content) || size.wide);
            const QWidget* last = c.sections ? static_cast<QWidget*>(view->reviewSection()) : view->settingsScroll();
            WAIT_UNTIL(top(view->previewCard(), content) < top(view->pacingButton(), content) || !c.sections);
            if (c.sections) {
                WAIT_UNTIL(top(last, content) + last->height() <= top(view->barPlace(), content));
            }
        }
        EXPECT_EQ(view->barPlace()->layout()->spacing(), 4);
        EXPECT_EQ(view->exportBar()->parentWidget(), view->barPlace());
        EXPECT_EQ(view->exportBar()->isVisibleTo(view.get()), c.sections);
        EXPECT_EQ(view->exportBar()->exportButton()->isEnabled(), c.sections);

        // A window of nothing keeps the minimum measures.
        view->resize(0, 0);
        QTest::qWait(50);
        view->resize(1, 1);
        QTest::qWait(50);
        EXPECT_GE(view->previewCard()->videoHeight(), 72);
    }
}

// The wide form's left column scrolls without indicators: while part of it
// ("Pacing & rerun" first) lies below what shows, a fade over its bottom says so.
TEST_F(EditViewTest, TheWideLeftColumnShowsAFadeWhileMoreLiesBelow)
{
    const std::unique_ptr<KavroEditView> view = shownView(makeReviewedProject(), QSize(1000, 700));
    WAIT_UNTIL_FOR(loaded(*view), 60000);
    const QScrollArea* column = view->leftColumn();
    const QScrollBar* bar = column->verticalScrollBar();
    const QWidget* fade = view->leftColumnFade();
    bool sawMoreBelow = false;
    for (const QSize size : {QSize(1000, 700), QSize(1000, 300), QSize(1000, 220), QSize(1000, 700)}) {
        SCOPED_TRACE(size.height());
        view->resize(size);
        WAIT_UNTIL(view->size() == size && view->isWideForm());
        QTest::qWait(0);
        const QRect pacing(view->pacingButton()->mapTo(column->viewport(), QPoint()), view->pacingButton()->size());
        const bool cut = !column->viewport()->rect().contains(pacing);
        sawMoreBelow = sawMoreBelow || cut;
        WAIT_UNTIL(fade->isVisible() == (bar->value() < bar->maximum()));
        EXPECT_EQ(fade->isVisibleTo(view.get()), cut);
        if (!cut)
            continue;
        // Over the column's bottom, across its width, letting clicks through.
        const QRect shown = column->viewport()->geometry();
        EXPECT_EQ(fade->geometry().bottom(), shown.bottom());
        EXPECT_EQ(fade->width(), shown.width());
        EXPECT_TRUE(fade->testAttribute(Qt::WA_TransparentForMouseEvents));
        // Scrolled to the end, nothing more lies below.
        const_cast<QScrollBar*>(bar)->setValue(bar->maximum());
        EXPECT_FALSE(fade->isVisibleTo(view.get()));
        const_cast<QScrollBar*>(bar)->setValue(0);
        EXPECT_TRUE(fade->isVisibleTo(view.get()));
    }
    EXPECT_TRUE(sawMoreBelow) << "a height where the column is cut";
}

// Where the compact form has less height than its blocks ask for, the review
// gives way: the header, the preview card (its picture above its controls),
// "Pacing & rerun" and the bar keep their heights and stay in the window.
TEST_F(EditViewTest, TheCompactFormShrinksOnlyTheReview)
{
    // The polished preview is prepared as the real preparation would, with the
    // kept sections: a failed one would add the card's retry row, whenever the
    // model got that far.
    preparation = [](const KavroCutPlayback::Request& request, const CancellationToken&) {
        KavroCutPreparedPlayback prepared;
        prepared.source.file = request.owner.source;
        prepared.sourceDuration = Original::shared().duration;
        if (request.mode == KavroCutPlayback::Mode::polished)
            prepared.timeline = KavroCutTimeline(request.clips, prepared.sourceDuration);
        return prepared;
    };
    const std::unique_ptr<KavroEditView> view = shownView(makeReviewedProject(), QSize(849, 1000));
    WAIT_UNTIL_FOR(loaded(*view), 60000);
    const QWidget* content = view->content();
    const KavroEditPreviewCard* card = view->previewCard();
    for (const QSize size : {QSize(849, 1000), QSize(849, 700), QSize(849, 600), QSize(700, 640), QSize(599, 560)}) {
        SCOPED_TRACE(size.height());
        view->resize(size);
        WAIT_UNTIL(view->size() == size && !view->isWideForm());
        // A new height gives the picture a new height, which reaches the
        // outer layout only a few posted layout requests later: wait for the
        // layout to settle, not for a time that a busy machine may miss.
        const auto blocksKeepTheirHeights = [&] {
            for (const QWidget* block : {static_cast<const QWidget*>(view->headerTitle()->parentWidget()),
                                         static_cast<const QWidget*>(card),
                                         static_cast<const QWidget*>(view->pacingButton()),
                                         static_cast<const QWidget*>(view->barPlace())}) {
                const int needed = block->hasHeightForWidth() ? block->heightForWidth(block->width())
                                                              : block->minimumSizeHint().height();
                if (block->height() < needed)
                    return false;
            }
            return true;
        };
        const auto pictureAboveControls = [&] {
            return card->videoPlayer()->mapTo(card, QPoint(0, card->videoPlayer()->height())).y()
                <= card->playButton()->mapTo(card, QPoint()).y();
        };
        WAIT_UNTIL(blocksKeepTheirHeights() && pictureAboveControls());
        EXPECT_LE(top(view->barPlace(), content) + view->barPlace()->height(), content->height());
        EXPECT_LE(top(view->reviewSection(), content) + view->reviewSection()->height(),
                  top(view->barPlace(), content));
    }
}

// A run that fails before any review exists leaves the user two ways on: run
// again once the failure's way forward is followed, or review the silence cuts
// alone. Both stand together where the run was started, visible without
// scrolling in the smallest main window (480 × 640 less the menu and
// navigation bars), in the default one and in the wide form; the failure's
// long address and folder never widen the screen.
TEST_F(EditViewTest, AFailedRunShowsItsFallbackNextToTheRunWithoutScrolling)
{
    UnreachableSpeechModel speech;
    KavroEditCollaborators collaborators = fixtureCollaborators();
    collaborators.savedWordTiming = [](auto&&...) { return std::optional<QList<PhoneAutoEditWord>>(); };
    speech.lendTo(collaborators);
    KavroEditView view(std::make_unique<KavroEditModel>(makeProject(), std::move(collaborators)));
    view.resize(480, 560);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    WAIT_UNTIL_FOR(loaded(view), 60000);
    ASSERT_FALSE(view.model().timelineDocument());
    // The custom pacing controls open: the settings reach far below the run.
    view.model().setPausePacing(KavroPausePacing::custom);
    view.model().setSettingsExpanded(true);
    auto* run = view.settingsPanel()->findChild<QAbstractButton*>(QStringLiteral("runAutoEdit"));
    ASSERT_TRUE(run);
    run->click();
    WAIT_UNTIL_FOR(!view.model().isBusy() && view.model().analysisFailure(), 60000);
    ASSERT_TRUE(view.model().analysisFailure()->contains(speech.models.path()));

    const QPushButton* fallback = view.analysisFailureBlock()->silenceOnlyButton();
    const QScrollArea* scroll = view.settingsScroll();
    for (const QSize size : {QSize(480, 560), QSize(780, 760), QSize(900, 560)}) {
        SCOPED_TRACE(size.width());
        view.resize(size);
        WAIT_UNTIL(view.size() == size && view.isWideForm() == (size.width() == 900));
        // Where the fallback lies once the layout has settled (a new size
        // reaches the scroll view's content a few posted requests later).
        const auto shownInPlace = [&] {
            if (!fallback->isVisibleTo(&view) || scroll->verticalScrollBar()->value() != 0)
                return false;
            const QRect inViewport(fallback->mapTo(scroll->viewport(), QPoint()), fallback->size());
            const QRect inView(fallback->mapTo(&view, QPoint()), fallback->size());
            return scroll->viewport()->rect().contains(inViewport) && view.rect().contains(inView);
        };
        WAIT_UNTIL(shownInPlace());
        EXPECT_TRUE(fallback->isEnabled());
        // Right under "Run auto edit": nothing else of the settings between.
        const int runBottom = run->mapTo(&view, QPoint(0, run->height())).y();
        const int fallbackTop = fallback->mapTo(&view, QPoint()).y();
        EXPECT_GE(fallbackTop, runBottom);
        EXPECT_LE(fallbackTop - runBottom, 24);
        // The failure text, long words and all, fits the width it is given
        // (once a scroll bar that came with the new size has taken its room).
        const QWidget* text = view.analysisFailureBlock()->text();
        EXPECT_TRUE(text->isVisibleTo(&view));
        WAIT_UNTIL(scroll->widget()->width() <= scroll->viewport()->width());
        EXPECT_LE(text->mapTo(&view, QPoint(text->width(), 0)).x(), view.width());
    }

    // The fallback works from there.
    view.analysisFailureBlock()->silenceOnlyButton()->click();
    WAIT_UNTIL_FOR(view.model().timelineDocument() && !view.model().buildingSilenceOnlyReview(), 60000);
    EXPECT_FALSE(view.model().analysisFailure());
}

// The overlay lies in a child window above the picture's, and without a
// compositor nothing below shows through such a window: it must paint its
// rounded shape opaquely, in either scheme, and the window must leave out the
// rest of its rectangle, or the picture gets a black box.
TEST_F(EditViewTest, TheOverlayOnThePictureIsOpaqueAndCutToItsShape)
{
    preparation = {};
    auto view = shownView(makeReviewedProject(), QSize(849, 560));
    WAIT_UNTIL_FOR(loaded(*view), 60000);
    WAIT_UNTIL_FOR(player->item() != 0, 60000);
    auto* overlay = qobject_cast<KavroGlassSurface*>(view->previewCard()->overlay());
    ASSERT_NE(overlay, nullptr);
    WAIT_UNTIL(overlay->isVisible() && !overlay->mask().isEmpty());

    const QRegion mask = overlay->mask();
    const QRect whole = overlay->rect();
    const QRect shape = overlay->shapeRect().toRect();
    const int middle = shape.center().x();
    for (const QPoint inside : {shape.center(), QPoint(middle, shape.top() + 1), QPoint(middle, shape.bottom() - 1),
                                QPoint(shape.left() + shape.height() / 2, shape.center().y()),
                                QPoint(shape.right() - shape.height() / 2, shape.center().y())})
        EXPECT_TRUE(mask.contains(inside)) << inside.x() << "," << inside.y();
    for (const QPoint outside : {whole.topLeft(), whole.topRight(), whole.bottomLeft(), whole.bottomRight(),
                                 shape.topLeft(), shape.bottomRight(), QPoint(middle, whole.bottom())})
        EXPECT_FALSE(mask.contains(outside)) << outside.x() << "," << outside.y();

    const QPalette original = QApplication::palette();
    const KavroColorScheme before = KavroAppearance::shared().colorScheme();
    int lightness[2] = {};
    for (const KavroColorScheme scheme : {KavroColorScheme::light, KavroColorScheme::dark}) {
        SCOPED_TRACE(scheme == KavroColorScheme::dark ? "dark" : "light");
        // The scheme as the app applies it: the appearance and the palette.
        KavroAppearance::shared().setColorScheme(scheme);
        QApplication::setPalette(KavroAppearance::paletteFor(scheme, original));
        WAIT_UNTIL(overlay->window()->palette().color(QPalette::Window) ==
                   QApplication::palette().color(QPalette::Window));
        // Drawn unclipped (a rendering clips to the mask), so every pixel the
        // window keeps shows what the surface painted there.
        QImage image(overlay->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        overlay->clearMask();
        overlay->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        overlay->setMask(mask);
        int seeThrough = 0;
        for (const QRect& rect : mask)
            for (int y = rect.top(); y <= rect.bottom(); ++y)
                for (int x = rect.left(); x <= rect.right(); ++x)
                    seeThrough += qAlpha(image.pixel(x, y)) < 255;
        EXPECT_EQ(seeThrough, 0);
        lightness[scheme == KavroColorScheme::dark] = image.pixelColor(middle, shape.top() + 3).lightness();
    }
    KavroAppearance::shared().setColorScheme(before);
    QApplication::setPalette(original);
    EXPECT_GT(lightness[0], 200);
    EXPECT_LT(lightness[1], 80);
}

// The card over the real preparation of the spoken movie and a scripted player.
TEST_F(EditViewTest, ThePreviewCardFollowsThePlayback)
{
    preparation = {};
    auto view = shownView(makeReviewedProject(), QSize(849, 560));
    WAIT_UNTIL_FOR(loaded(*view), 60000);
    KavroEditModel& model = view->model();
    const KavroCutPlayback& playback = model.playback();
    KavroEditPreviewCard& card = *view->previewCard();

    // Preparing until the player knows the item.
    WAIT_UNTIL_FOR(player->item() != 0, 60000);
    EXPECT_EQ(playback.state(), KavroCutPlayback::State::preparing);
    EXPECT_TRUE(card.overlay()->isVisibleTo(&card));
    EXPECT_EQ(card.overlayText()->text(), QStringLiteral("Updating preview…"));
    EXPECT_FALSE(card.playButton()->isEnabled());
    EXPECT_FALSE(card.expandButton()->isEnabled());

    player->setItemStatus(PreviewPlayer::ItemStatus::readyToPlay);
    WAIT_UNTIL(playback.state() == KavroCutPlayback::State::ready);
    for (qsizetype i = 0; i < player->seeks().size(); ++i)
        player->completeSeek(i);
    EXPECT_FALSE(card.overlay()->isVisibleTo(&card));
    EXPECT_TRUE(card.playButton()->isEnabled());
    EXPECT_TRUE(card.expandButton()->isEnabled());
    EXPECT_EQ(card.expandButton()->accessibleName(), QStringLiteral("Expand video"));
    EXPECT_EQ(card.expandButton()->toolTip(), QStringLiteral("Expand video"));
    EXPECT_EQ(card.playButton()->accessibleName(), QStringLiteral("Play selected clips"));
    EXPECT_TRUE(card.playbackLine()->text().startsWith(QStringLiteral("Cut 0:00 / ")));
    EXPECT_TRUE(card.sourceLine()->isVisibleTo(&card));
    EXPECT_TRUE(card.modePicker()->isVisibleTo(&card));
    EXPECT_EQ(card.modePicker()->accessibleName(), QStringLiteral("Preview mode"));
    EXPECT_EQ(card.modePicker()->currentText(), QStringLiteral("Selected cut"));
    EXPECT_FALSE(card.beforeAutoEdit()->isVisibleTo(&card));
    EXPECT_FALSE(card.retryRow()->isVisibleTo(&card));

    card.playButton()->click();
    player->setTimeControlStatus(PreviewPlayer::TimeControlStatus::playing);
    WAIT_UNTIL(card.playButton()->accessibleName() == QStringLiteral("Pause video"));
    card.playButton()->click();
    WAIT_UNTIL(card.playButton()->accessibleName() == QStringLiteral("Play selected clips"));

    // An hour-long original reads in minutes.
    model.playback().setSourceDuration(3725.9);
    EXPECT_TRUE(card.sourceLine()->text().endsWith(QStringLiteral(" / 62:05"))) << card.sourceLine()->text().toStdString();

    // Every section cut: nothing to play in the cut.
    model.setSectionKeep(1, false);
    WAIT_UNTIL(playback.state() == KavroCutPlayback::State::empty);
    EXPECT_TRUE(card.overlay()->isVisibleTo(&card));
    EXPECT_EQ(card.overlayText()->text(), QStringLiteral("Keep a section to play your cut"));
    EXPECT_FALSE(card.playButton()->isEnabled());

    // The original, chosen in the picker.
    const uint64_t cutItem = player->item();
    Q_EMIT card.modePicker()->activated(card.modePicker()->findText(QStringLiteral("Original")));
    EXPECT_EQ(playback.mode(), KavroCutPlayback::Mode::original);
    WAIT_UNTIL_FOR(player->item() != 0 && player->item() != cutItem, 60000);
    player->setItemStatus(PreviewPlayer::ItemStatus::readyToPlay);
    WAIT_UNTIL(playback.state() == KavroCutPlayback::State::ready);
    EXPECT_EQ(card.playButton()->accessibleName(), QStringLiteral("Play original"));
    EXPECT_TRUE(card.playbackLine()->text().startsWith(QStringLiteral("Original ")));
    EXPECT_FALSE(card.sourceLine()->isVisibleTo(&card));

    // A failed preview offers a retry, which keeps the original.
    player->setItemStatus(PreviewPlayer::ItemStatus::failed, QStringLiteral("<b>Decoder</b> stopped"));
    WAIT_UNTIL(card.retryRow()->isVisibleTo(&card));
    EXPECT_EQ(card.retryMessage()->text(), QStringLiteral("<b>Decoder</b> stopped"));
    EXPECT_EQ(card.retryMessage()->textFormat(), Qt::PlainText);
    const qsizetype sources = player->sources().size();
    card.retryButton()->click();
    EXPECT_EQ(playback.mode(), KavroCutPlayback::Mode::original);
    WAIT_UNTIL_FOR(player->sources().size() > sources && player->sources().last(), 20000);
    EXPECT_FALSE(player->sources().last()->isCut());
    EXPECT_FALSE(card.retryRow()->isVisibleTo(&card));

    // Before any review: no picker, the original only.
    auto fresh = shownView(makeProject(), QSize(849, 560));
    WAIT_UNTIL_FOR(loaded(*fresh) && fresh->model().playback().state() != KavroCutPlayback::State::idle, 60000);
    WAIT_UNTIL_FOR(player->item() != 0, 60000);
    player->setItemStatus(PreviewPlayer::ItemStatus::readyToPlay);
    const KavroEditPreviewCard& first = *fresh->previewCard();
    WAIT_UNTIL(fresh->model().playback().state() == KavroCutPlayback::State::ready);
    EXPECT_TRUE(first.beforeAutoEdit()->isVisibleTo(&first));
    EXPECT_EQ(first.beforeAutoEdit()->text(), QStringLiteral("Before auto edit"));
    EXPECT_FALSE(first.modePicker()->isVisibleTo(&first));
    EXPECT_EQ(first.playButton()->accessibleName(), QStringLiteral("Play original"));
    EXPECT_TRUE(first.playbackLine()->text().startsWith(QStringLiteral("Original ")));
}

TEST_F(EditViewTest, TheExpandedVideoPausesOnEveryDismissal)
{
    preparation = {};
    auto view = shownView(makeReviewedProject(), QSize(849, 560));
    WAIT_UNTIL_FOR(loaded(*view), 60000);
    WAIT_UNTIL_FOR(player->item() != 0, 60000);
    player->setItemStatus(PreviewPlayer::ItemStatus::readyToPlay);
    const KavroCutPlayback& playback = view->model().playback();
    WAIT_UNTIL(playback.state() == KavroCutPlayback::State::ready);
    KavroEditPreviewCard& card = *view->previewCard();

    for (const bool back : {true, false}) {
        SCOPED_TRACE(back ? "Back to editing" : "dismissed");
        card.expandButton()->click();
        WAIT_UNTIL(view->sheet(KavroEditView::Sheet::videoPreview)
                   && view->sheet(KavroEditView::Sheet::videoPreview)->isVisible());
        QDialog* sheet = view->sheet(KavroEditView::Sheet::videoPreview);
        EXPECT_GE(sheet->minimumWidth(), 640);
        EXPECT_GE(sheet->minimumHeight(), 480);
        EXPECT_EQ(sheet->windowTitle(), QStringLiteral("Selected cut"));
        auto* big = sheet->findChild<KavroVideoPlayer*>();
        ASSERT_TRUE(big);
        EXPECT_TRUE(big->showsPlaybackControls());
        EXPECT_EQ(player->videoSink(), big->videoWidget()->videoSink());
        // The play and full-screen buttons keep clear of the window's edges.
        for (const QToolButton* button : {big->playPauseButton(), big->fullScreenButton()}) {
            const QRect area(button->mapTo(sheet, QPoint()), button->size());
            EXPECT_TRUE(sheet->rect().adjusted(8, 8, -8, -8).contains(area)) << area.x() << "," << area.y();
        }
        // On black, the player's buttons and its time readout stay visible.
        if (back) {
            const QImage drawn = sheet->grab().toImage();
            const QList<QWidget*> controls = {big->findChild<QToolButton*>(), big->findChild<QLabel*>()};
            for (const QWidget* control : controls) {
                ASSERT_TRUE(control);
                const QRect area(control->mapTo(sheet, QPoint()), control->size());
                int light = 0;
                for (int y = area.top(); y <= area.bottom(); ++y) {
                    for (int x = area.left(); x <= area.right(); ++x)
                        light += drawn.pixelColor(x, y).lightness() > 160 ? 1 : 0;
                }
                EXPECT_GT(light, 10) << control->metaObject()->className();
            }
        }

        for (qsizetype i = 0; i < player->seeks().size(); ++i)
            player->completeSeek(i);
        view->model().playback().togglePlayback();
        player->setTimeControlStatus(PreviewPlayer::TimeControlStatus::playing);
        WAIT_UNTIL(playback.isPlaying());
        if (back) {
            auto* button = sheet->findChild<QPushButton*>(QStringLiteral("backToEditing"));
            ASSERT_TRUE(button);
            EXPECT_EQ(button->text(), QStringLiteral("Back to editing"));
            button->click();
        } else {
            sheet->reject();
        }
        WAIT_UNTIL(!view->sheet(KavroEditView::Sheet::videoPreview));
        EXPECT_FALSE(view->model().showVideoPreview());
        EXPECT_FALSE(playback.isPlaying());
        EXPECT_FALSE(playback.wantsPlayback());
        EXPECT_EQ(player->rate(), 0);
        // The picture is back in the card.
        EXPECT_EQ(player->videoSink(), card.videoPlayer()->videoWidget()->videoSink());
    }
}

// A spoken retake (a reading broken off, the sentence again, a second
// sentence) planned by the auto edit and loaded in the editor with the real
// preview player, in the wide and the compact form, and once before any auto
// edit. With KAVRO_SCREENSHOT_DIR set the pictures are written there (from the
// window system when there is one, e.g. under Xvfb with QT_QPA_PLATFORM=xcb).
TEST_F(EditViewTest, ScreenshotsOfASpokenScriptPlan)
{
    const testing::SpokenScriptMovie spoken = testing::writeSpokenScriptMovie(
        dir.filePath(QStringLiteral("retake.mp4")),
        {{QStringLiteral("Today we measure the"), 1.5},
         {QStringLiteral("Today we measure the light in our quiet studio"), 1.2},
         {QStringLiteral("Then we write down every number we see"), 1.0}});
    const PhoneSilenceAnalysis analysis =
        testing::runTask(PhoneSilenceAnalyzer::measure(spoken.path), std::chrono::seconds(60));
    QList<PhoneAutoEditWord> words = spoken.words;
    for (PhoneAutoEditWord& word : words)
        word.confidence = 0.9;
    const QString script =
        QStringLiteral("Today we measure the light in our quiet studio. Then we write down every number we see.");
    const auto prepared = KavroScriptTakePlanner::prepare(words, script, {}, spoken.duration);
    const PhoneAutoEditResult plan = KavroScriptTakePlanner::plan(prepared, analysis.levels, double(analysis.fps),
                                                                  {26, 0.4, 0.2, 0.06}, {}, {}, false);
    QList<ReviewClip> clips;
    for (const PhoneAutoEditClip& planned : plan.clips)
        clips.append(KavroEditModel::reviewClip(planned));
    ASSERT_GE(clips.size(), 2);

    const auto project = [&](bool planned) {
        const QUuid id = store.createProject(QStringLiteral("Studio notes"), script);
        const QString folder = store.projectFolder(id);
        createFolder(folder);
        EXPECT_TRUE(QFile::copy(spoken.path, folder + QStringLiteral("/original.mp4")));
        store.update(id, [&](KavroProject& p) {
            p.originalFileName = QStringLiteral("original.mp4");
            p.originalSHA256 = fileSHA256Hex(spoken.path);
            p.stage = KavroProject::Stage::editing;
            p.duration = spoken.duration;
            if (planned) {
                p.clips = clips;
                p.reviewSourceWords = words;
                p.reviewFlags = plan.flags.isEmpty() ? std::nullopt : std::optional<QStringList>(plan.flags);
            }
        });
        return id;
    };
    const QUuid planned = project(true);
    const QUuid unplanned = project(false);

    SystemClock clock;
    struct Shot {
        QUuid id;
        QSize size;
        bool wide;
        const char* name;
    };
    for (const Shot& shot : {Shot{planned, QSize(1280, 800), true, "editor-wide"},
                             Shot{planned, QSize(700, 980), false, "editor-compact"},
                             Shot{unplanned, QSize(1100, 720), true, "editor-wide-before-auto-edit"}}) {
        SCOPED_TRACE(shot.name);
        KavroEditCollaborators collaborators;
        collaborators.projects = &store;
        collaborators.account = &account;
        collaborators.settings = settings.get();
        collaborators.player = std::make_unique<FfmpegPreviewPlayer>(clock);
        KavroEditView view(std::make_unique<KavroEditModel>(shot.id, std::move(collaborators)));
        view.setWindowTitle(QStringLiteral("Edit & export"));
        view.resize(shot.size);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        WAIT_UNTIL_FOR(loaded(view), 60000);
        WAIT_UNTIL_FOR(view.model().playback().state() == KavroCutPlayback::State::ready, 60000);
        EXPECT_EQ(view.isWideForm(), shot.wide);
        EXPECT_EQ(view.reviewSection()->isVisibleTo(&view), shot.id == planned);
        QTest::qWait(500);
        QImage picture = view.grab().toImage();
        if (QGuiApplication::platformName() == QLatin1String("xcb") && view.screen())
            picture = view.screen()->grabWindow(view.winId()).toImage();
        ASSERT_FALSE(picture.isNull());
        const QString folder = qEnvironmentVariable("KAVRO_SCREENSHOT_DIR");
        if (!folder.isEmpty()) {
            QDir().mkpath(folder);
            EXPECT_TRUE(picture.save(QDir(folder).filePath(QString::fromLatin1(shot.name) + QStringLiteral(".png"))));
        }

        if (shot.id != planned || !shot.wide)
            continue;
        // The expanded video of the same player.
        view.previewCard()->expandButton()->click();
        WAIT_UNTIL(view.sheet(KavroEditView::Sheet::videoPreview)
                   && view.sheet(KavroEditView::Sheet::videoPreview)->isVisible());
        QDialog* sheet = view.sheet(KavroEditView::Sheet::videoPreview);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
        QTest::qWait(500);
        QImage expanded = sheet->grab().toImage();
        if (QGuiApplication::platformName() == QLatin1String("xcb") && sheet->screen())
            expanded = sheet->screen()->grabWindow(sheet->winId()).toImage();
        ASSERT_FALSE(expanded.isNull());
        if (!folder.isEmpty()) {
            EXPECT_TRUE(expanded.save(QDir(folder).filePath(QStringLiteral("editor-expanded.png"))));
        }
        sheet->reject();
        WAIT_UNTIL(!view.sheet(KavroEditView::Sheet::videoPreview));
    }
}

} // namespace
} // namespace kavro
