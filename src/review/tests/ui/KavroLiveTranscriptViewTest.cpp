/*
 * Tests the live transcript card and view: how the timing label, phrase and fallback sentence
 * follow the content that KavroReviewTranscript::liveTranscript builds from a cache made by hand;
 * how the phrase view lights the current word; and how its vertical scroll follows that word. Each
 * case builds the two-section document, fills the cache with exactly the tokens it needs and sets
 * content. It then runs posted events with settle() before checking visibility, accessibility text
 * or rendered pixels. The fixture fixes the font and the light scheme so sizes and colours repeat
 * from run to run.
 */
#include "review/ui/KavroLiveTranscriptView.h"
#include "review/ui/KavroTranscriptPhraseView.h"

#include "review/tests/ReviewTestSupport.h"
#include "style/KavroAppearance.h"
#include "style/KavroGlassSurface.h"
#include "style/KavroStyles.h"

#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>
#include <gtest/gtest.h>

#include <memory>

namespace kavro {
namespace {

using reviewtest::clip;
using Token = KavroTimedTranscript::Token;
using Timing = KavroTimedTranscript::Timing;
using Mode = KavroCutPlayback::Mode;

// The id is made of section, start, end and text, so two tokens with equal fields share an id;
// timing defaults to recognized.
Token token(qint64 section, const QString& text, double start, double end, Timing timing = Timing::recognized)
{
    Token made;
    made.id = {section, start, end, text};
    made.sectionID = section;
    made.text = text;
    made.sourceStart = start;
    made.sourceEnd = end;
    made.timing = timing;
    return made;
}

// Sections [0, 2) kept and [2, 5) cut in a 5 s source, with a cache made by
// hand so that each case holds exactly the timings it is about.
KavroTimelineDocument twoSections()
{
    return KavroTimelineDocument::build({clip(1, 0, 2, true), clip(2, 2, 5, false)}, QStringLiteral("source-1"),
                                        std::nullopt, 5, 1.0 / 30);
}

KavroReviewTranscriptCache cacheWith(QList<Token> tokens, const QString& notice = {})
{
    // The document comes from twoSections and the other three members start empty; all tokens are
    // stored under the first token's section, so every token passed must belong to that one
    // section.
    KavroReviewTranscriptCache cache{twoSections(), {}, {}, {}};
    if (!tokens.isEmpty())
        cache.tokensBySection.insert(tokens.first().sectionID, tokens);
    if (!notice.isEmpty())
        cache.noticesBySection.insert(1, notice);
    return cache;
}

// Pixels of the cyan fill (over white) against black or grey text.
int cyanPixels(const QImage& image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // A pixel counts when blue exceeds red by more than 30 and green exceeds red by more
            // than 20. White, black and grey have near-equal channels, so they never pass: (0,
            // 180, 220) counts and (128, 128, 128) does not.
            if (c.blue() - c.red() > 30 && c.green() - c.red() > 20)
                ++count;
        }
    }
    return count;
}

// Lets the layouts give newly shown widgets their sizes, as the event loop does.
void settle()
{
    // Posted events run first, so layout requests queued by show() or setContent are handled
    // before the test reads widget sizes.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

QImage rendered(QWidget* widget)
{
    // Filled white first so that every area the widget does not paint reads as white, and
    // cyanPixels sees only what was drawn.
    QImage image(widget->size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    widget->render(&image);
    return image;
}

class LiveTranscriptViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fixed font and the light scheme make text widths and the orange colour the same on
        // every run.
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
        KavroAppearance::shared().setColorScheme(KavroColorScheme::light);
    }
};

TEST_F(LiveTranscriptViewTest, CardShowsTheSectionsWordTimingWithItsColourAndNotice)
{
    const QString estimatedNotice = QStringLiteral("Word timing is estimated. Check the original audio.");
    const QString unavailableNotice = QStringLiteral("Word timing is unavailable. Check the original audio.");
    struct Case {
        QList<Token> tokens;
        QString notice;
        const char* label;
        bool orange;
    };
    // Each case gives the tokens of section 1, the notice expected as the label's accessible
    // description, the label text, and whether it is drawn in orange. Only all-recognized timing
    // is not orange, and a section with no tokens reads as unavailable.
    const Case cases[] = {
        {{token(1, "one", 0, 0.5), token(1, "two", 0.5, 1)}, {}, "Recognized word timing", false},
        {{token(1, "one", 0, 0.5), token(1, "two", 0.5, 1, Timing::estimated)}, estimatedNotice,
         "Estimated word timing", true},
        {{token(1, "one", 0, 0.5, Timing::estimated), token(1, "two", 0, 2, Timing::unavailable)}, unavailableNotice,
         "Word timing unavailable", true},
        {{}, {}, "Word timing unavailable", true},
    };
    auto* content = new KavroLiveTranscriptView;
    KavroLiveTranscriptView& view = *content;
    // The card owns its content.
    const std::unique_ptr<KavroGlassSurface> card(kavroLiveTranscriptCard(content));
    card->resize(360, 140);
    card->show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto cache = std::optional(cacheWith(c.tokens, c.notice));
        // At 0.7 s the playhead is inside kept section 1, [0, 2), so the card shows that section's
        // timing label.
        view.setContent(KavroReviewTranscript::liveTranscript(cache->document, cache, 0.7, Mode::polished));
        settle();
        ASSERT_TRUE(view.timingLabel()->isVisible());
        EXPECT_EQ(view.timingLabel()->label().text, QLatin1String(c.label));
        EXPECT_EQ(view.timingLabel()->accessibleDescription(), c.notice);
        const QColor orange = colors::orange(KavroColorScheme::light);
        EXPECT_EQ(view.timingLabel()->textColor() == orange, c.orange);
        // The label must be at least as wide as its size hint, so its text is never clipped.
        EXPECT_GE(view.timingLabel()->width(), view.timingLabel()->sizeHint().width());
        EXPECT_TRUE(view.phraseView()->isVisible());
        EXPECT_FALSE(view.noTranscriptLabel()->isVisible());
    }

    // Past the source's end there is no section: the sentence alone, no label.
    const auto cache = std::optional(cacheWith({}));
    // 5.5 s lies past the 5 s source, so no section matches.
    view.setContent(KavroReviewTranscript::liveTranscript(cache->document, cache, 5.5, Mode::polished));
    EXPECT_FALSE(view.timingLabel()->isVisible());
    EXPECT_FALSE(view.phraseView()->isVisible());
    EXPECT_TRUE(view.noTranscriptLabel()->isVisible());
    EXPECT_EQ(view.noTranscriptLabel()->text(), QLatin1String("No transcript at this source time."));
}

TEST_F(LiveTranscriptViewTest, ACutSectionIsNotLitInThePolishedCutAndSaysSo)
{
    // Both tokens belong to section 2, the cut section [2, 5).
    const auto cache = std::optional(
        cacheWith({token(2, "cut", 2, 3), token(2, "words", 3, 4)}));
    KavroLiveTranscriptView view;
    view.resize(360, 100);
    view.show();

    // 2.5 s falls in the cut section, which the polished cut does not play, so no word is lit and
    // the description says why.
    view.setContent(KavroReviewTranscript::liveTranscript(cache->document, cache, 2.5, Mode::polished));
    settle();
    EXPECT_EQ(view.phraseView()->accessibleDescription(),
              QLatin1String("This section is excluded from the selected cut."));
    // The accessible name is the section's words joined by a space.
    EXPECT_EQ(view.phraseView()->accessibleName(), QLatin1String("cut words"));
    EXPECT_EQ(cyanPixels(rendered(view.phraseView()->viewport())), 0);

    // The same moment in the original lights the word being spoken.
    view.setContent(KavroReviewTranscript::liveTranscript(cache->document, cache, 2.5, Mode::original));
    settle();
    EXPECT_TRUE(view.phraseView()->accessibleDescription().isEmpty());
    const QImage lit = rendered(view.phraseView()->viewport());
    EXPECT_GT(cyanPixels(lit), 0);
    // Half of "cut" is filled, none of "words" (still ahead of the playhead).
    const QRectF first = view.phraseView()->wordRects().at(0);
    const QRectF second = view.phraseView()->wordRects().at(1);
    // The left half of the first word's rectangle, less one point, must show cyan, and the part
    // from two points past its middle must show none. At 2.5 s the playhead is halfway through
    // "cut" [2, 3), so the fill ends near the middle; the margins allow for antialiasing at the
    // fill's edge.
    EXPECT_GT(cyanPixels(lit.copy(first.adjusted(0, 0, -first.width() / 2 - 1, 0).toRect())), 0);
    EXPECT_EQ(cyanPixels(lit.copy(first.adjusted(first.width() / 2 + 2, 0, 0, 0).toRect())), 0);
    EXPECT_EQ(cyanPixels(lit.copy(second.toRect())), 0);
}

TEST_F(LiveTranscriptViewTest, PhraseFollowsTheCurrentWordWithinOneSectionAndStartsAfreshForAnother)
{
    QList<Token> many;
    // Sixty words of 1/30 s each fill section 1 from 0 to 2 s, more lines than a 200 × 80 view can
    // show.
    for (int i = 0; i < 60; ++i)
        many.append(token(1, QStringLiteral("word%1").arg(i), i / 30.0, (i + 1) / 30.0));
    const auto cache = std::optional(cacheWith(many));
    const KavroTimelineDocument& document = cache->document;

    KavroLiveTranscriptView view;
    view.resize(200, 80);
    view.show();
    KavroTranscriptPhraseView* phrase = view.phraseView();
    QScrollBar* bar = phrase->verticalScrollBar();

    // 58.5/30 s is halfway through word 58, near the end of the list, so the view must scroll to
    // show it.
    view.setContent(KavroReviewTranscript::liveTranscript(document, cache, 58.5 / 30, Mode::original));
    settle();
    ASSERT_GT(bar->maximum(), 0);
    const QRectF current = phrase->wordRects().at(58);
    const double visibleCentre = bar->value() + phrase->viewport()->height() / 2.0;
    // Either the current word's centre is within one point of the visible centre, or the bar is
    // already at its maximum and cannot scroll further to centre it.
    EXPECT_TRUE(bar->value() == bar->maximum() || std::abs(current.center().y() - visibleCentre) <= 1);

    // The user scrolls; a gap between words (no current word) leaves it there.
    bar->setValue(3);
    std::optional<KavroReviewTranscriptCache> gapCache = cache;
    // Removing word 10, [10/30, 11/30), leaves a gap; 10.5/30 s falls in it, so there is no
    // current word and the user's scroll position must stay.
    gapCache->tokensBySection[1].removeAt(10);
    view.setContent(KavroReviewTranscript::liveTranscript(document, gapCache, 10.5 / 30, Mode::original));
    EXPECT_EQ(bar->value(), 3);

    // Another section starts at the top, even with no word to follow.
    std::optional<KavroReviewTranscriptCache> second = cache;
    QList<Token> later;
    for (int i = 0; i < 60; ++i)
        later.append(token(2, QStringLiteral("later%1").arg(i), 2 + i / 30.0, 2 + (i + 1) / 30.0));
    second->tokensBySection.insert(2, later);
    view.setContent(KavroReviewTranscript::liveTranscript(document, second, 4.5, Mode::original));
    settle();
    // A maximum above 3 shows that the value 0 is a reset to the top and not a clamp of the
    // earlier value 3.
    EXPECT_GT(bar->maximum(), 3);
    EXPECT_EQ(bar->value(), 0);

    // The details' block never follows the playhead and stays 32 to 76 high.
    KavroSectionTranscriptView details;
    details.resize(200, 200);
    details.show();
    details.setContent(KavroReviewTranscript::sectionTranscript(document, cache, 1, {}, 58.5 / 30, Mode::original),
                       1);
    settle();
    EXPECT_EQ(details.phraseView()->verticalScrollBar()->value(), 0);
    // In this cache section 1 has 60 words and reaches the 76-point ceiling; section 2 has no
    // tokens and drops to the 32-point floor.
    EXPECT_EQ(details.phraseView()->heightForWidth(200), 76);
    details.setContent(KavroReviewTranscript::sectionTranscript(document, cache, 2, {}, 0, Mode::original), 2);
    EXPECT_EQ(details.phraseView()->heightForWidth(200), 32);
}

} // namespace
} // namespace kavro
