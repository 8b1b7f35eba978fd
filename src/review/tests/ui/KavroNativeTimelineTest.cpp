/*
 * Tests the native review timeline at two levels: the drawing and controller pair rendered into an
 * image with fixed geometry, and the whole KavroNativeTimeline widget driven by synthetic mouse,
 * wheel and key events. Each test builds a KavroTimelineDocument and wraps it in a configuration
 * whose callbacks record into a Calls struct. It then checks pixels against the palette, row
 * layouts, scroll offsets and which callbacks fired. Pixel checks rely on the layout noted at
 * DrawingFixture, and the last test plans a spoken retake end to end and can save screenshots.
 */
#include "review/ui/KavroNativeTimeline.h"
#include "review/ui/KavroNativeTimelineDrawing.h"

#include "autoedit/KavroScriptTakePlanner.h"
#include "autoedit/PhoneSilenceAnalyzer.h"
#include "review/tests/ReviewTestSupport.h"
#include "style/KavroAppearance.h"
#include "testing/AsyncTest.h"
#include "testing/BuildSlowdown.h"
#include "testing/SpokenScript.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtGui/QScreen>
#include <QtGui/QImage>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QTextLayout>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollBar>
#include <QtTest/QTest>
#include <QtWidgets/QVBoxLayout>
#include <gtest/gtest.h>

#include <cmath>

namespace kavro {
namespace {

using reviewtest::clip;
using Token = KavroTimedTranscript::Token;
using Timing = KavroTimedTranscript::Timing;
using Boundary = KavroClipTrimming::Boundary;

KavroNativeTimelineFonts testFonts()
{
    // Every drawing is built on DejaVu Sans, so text widths, and with them row splits and pixel
    // positions, are the same on every run.
    return KavroNativeTimelineFonts::from(QFont(QStringLiteral("DejaVu Sans")));
}

Token token(const QString& text, double start, double end, Timing timing = Timing::recognized)
{
    Token made;
    // Every token made here belongs to section 1.
    made.id = {1, start, end, text};
    made.sectionID = 1;
    made.text = text;
    made.sourceStart = start;
    made.sourceEnd = end;
    made.timing = timing;
    return made;
}

// Kept [0, 4) and cut [4, 10) in a 10 s source; `words` are the source's words.
KavroTimelineDocument twoSections(const std::optional<QList<PhoneAutoEditWord>>& words = std::nullopt)
{
    // Both sections get an empty transcript instead of the default "said".
    return KavroTimelineDocument::build({clip(1, 0, 4, true, std::nullopt, QString()),
                                         clip(2, 4, 10, false, std::nullopt, QString())},
                                        QStringLiteral("source-1"), words, 10, 1.0 / 30);
}

// Records each callback the timeline makes, in call order, so a test can check both what happened
// and that nothing else did.
struct Calls {
    QList<double> seeks;
    QList<bool> interactions;
    QList<std::optional<qint64>> selects;
    int commits = 0;
    int pauses = 0;
};

KavroNativeTimelineConfiguration configured(KavroTimelineDocument document, Calls& calls)
{
    KavroNativeTimelineConfiguration configuration(std::move(document));
    // The lambdas capture `calls` by reference, so the Calls object must outlive every timeline
    // built from this configuration; WidgetFixture declares calls before timeline to ensure that.
    configuration.pause = [&calls] { ++calls.pauses; };
    configuration.seek = [&calls](double time) { calls.seeks.append(time); };
    configuration.select = [&calls](std::optional<qint64> id, double) { calls.selects.append(id); };
    configuration.interaction = [&calls](bool active) { calls.interactions.append(active); };
    configuration.commit = [&calls](const KavroTimelineEditSession::Commit&) {
        ++calls.commits;
        return true;
    };
    return configuration;
}

// Colours compared channel by channel, within `tolerance` of 255.
bool near(const QColor& a, const QColor& b, int tolerance = 3)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

QColor over(const QColor& top, const QColor& bottom)
{
    // Blends by the top colour's alpha, as painting it over an opaque bottom would: white at alpha
    // 0.25 over black gives 0.25 in each channel, about 64 of 255. The result is opaque.
    const double a = top.alphaF();
    return QColor::fromRgbF(static_cast<float>(top.redF() * a + bottom.redF() * (1 - a)),
                            static_cast<float>(top.greenF() * a + bottom.greenF() * (1 - a)),
                            static_cast<float>(top.blueF() * a + bottom.blueF() * (1 - a)));
}

class NativeTimelineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
        // Each test starts from the dark scheme without increased contrast, because the appearance
        // is shared and tests that change it would otherwise affect the next test.
        KavroAppearance::shared().setColorScheme(KavroColorScheme::dark);
        KavroAppearance::shared().setIncreasedContrast(false);
    }
};

// A controller 500 × 400 (wide: ruler 112, lane from 120 to 488) at the top of
// its content, so source time t is at y = 144 + t × zoom.
struct DrawingFixture {
    explicit DrawingFixture(KavroNativeTimelineConfiguration configuration)
    {
        // The controller gets the drawing's row layout, so rows are measured with the same fonts
        // they are drawn with. It then gets the 500 × 400 viewport, and only then the
        // configuration.
        controller.setRowLayout(drawing.rowLayout());
        controller.setViewportSize(500, 400);
        controller.apply(configuration);
    }

    QImage render()
    {
        QImage image(500, 400, QImage::Format_ARGB32);
        // Magenta background, so any gap in the drawing shows as magenta rather than as a colour
        // the checks look for.
        image.fill(Qt::magenta);
        QPainter painter(&image);
        drawing.draw(painter, controller);
        return image;
    }

    KavroNativeTimelineDrawing drawing{testFonts()};
    KavroTimelineNativeController controller;
};

TEST_F(NativeTimelineTest, DrawsPlayheadSectionsAndLevelsInTheAppearancesColours)
{
    for (const KavroColorScheme scheme : {KavroColorScheme::dark, KavroColorScheme::light}) {
        SCOPED_TRACE(scheme == KavroColorScheme::dark ? "dark" : "light");
        Calls calls;
        KavroNativeTimelineConfiguration configuration = configured(twoSections(), calls);
        // Selecting the cut section 2 is what gives it the accent outline checked below.
        configuration.selectedID = 2;
        configuration.sourceTime = 0;
        PhoneSilenceAnalysis analysis;
        // At 10 frames a second, frame n covers n/10 to (n+1)/10 s, so 100 frames span the 10 s
        // source.
        analysis.fps = 10;
        analysis.levels = QList<float>(100, 0);
        for (int frame = 0; frame < 10; ++frame)
            analysis.levels[frame] = 75;   // 0...1 s: beyond the longest bar
        for (int frame = 10; frame < 20; ++frame)
            analysis.levels[frame] = 30;   // 1...2 s: half of it
        for (int frame = 50; frame < 60; ++frame)
            analysis.levels[frame] = 75;   // 5...6 s, in the cut section
        // Frame 25 is 2.5 s; a NaN level must draw no bar, just as a level of 0 does.
        analysis.levels[25] = std::numeric_limits<float>::quiet_NaN();
        configuration.analysis = analysis;
        DrawingFixture fixture(configuration);
        KavroAppearanceState appearance;
        appearance.colorScheme = scheme;
        fixture.drawing.setPalette(KavroNativeTimelinePalette::forAppearance(appearance));
        const KavroNativeTimelinePalette& palette = fixture.drawing.palette();
        const QImage image = fixture.render();

        // The playhead at 0.36 × height: its dot on the ruler's edge and its line.
        ASSERT_DOUBLE_EQ(fixture.controller.playheadY(), 144);
        // x 111 is one point left of the ruler's edge at 112, inside the dot. On the line at x
        // 250, antialiasing is allowed a tolerance of 70.
        EXPECT_TRUE(near(image.pixelColor(111, 143), palette.accent));
        EXPECT_TRUE(near(image.pixelColor(250, 144), palette.accent, 70));
        // x 0 lies in the ruler column, and x 495 lies right of the lane's end at 488.
        EXPECT_TRUE(near(image.pixelColor(0, 300), palette.rulerColumn));
        EXPECT_TRUE(near(image.pixelColor(495, 300), palette.background));

        // The kept section: its fill over the background and its thin outline;
        // the selected cut section: its fill and a 2-point accent outline.
        QColor keptFill = palette.keptFill;
        keptFill.setAlphaF(static_cast<float>(palette.keptFillAlpha));
        // The bar checks below, y 164 for 0.5 s, imply a default of 40 points a second, so y 250
        // is 2.65 s in the kept section and y 350 is 5.15 s in the cut one.
        EXPECT_TRUE(near(image.pixelColor(300, 250), over(keptFill, palette.background)));
        // x 120 is the lane's left edge, where the outline lies, so it must differ from the fill
        // inside.
        EXPECT_FALSE(near(image.pixelColor(120, 250), image.pixelColor(300, 250), 5));
        EXPECT_TRUE(near(image.pixelColor(300, 350), palette.cutFillSelected));
        EXPECT_TRUE(near(image.pixelColor(120, 350), palette.accent));
        EXPECT_TRUE(near(image.pixelColor(487, 350), palette.accent));

        // Level bars from x 43: a level of 75 is the full 61 points, 30 half of
        // it, 0 or NaN nothing; kept audio in the accent, cut audio muted.
        const auto barLength = [&](int y, const QColor& color) {
            int length = 0;
            // Counts consecutive pixels from x 43 that are within 20 of the colour, stopping at
            // the first that is not.
            while (43 + length < 500 && near(image.pixelColor(43 + length, y), color, 20))
                ++length;
            return length;
        };
        EXPECT_EQ(barLength(164, palette.accent), 61);   // 0.5 s
        EXPECT_EQ(barLength(204, palette.accent), 30);   // 1.5 s: 30.5 points, the last one blended
        EXPECT_EQ(barLength(244, palette.accent), 0);    // 2.5 s: NaN and 0
        // y 364 is 5.5 s, inside the cut section, so its full-length bar is drawn in the muted
        // colour.
        EXPECT_EQ(barLength(364, palette.mutedText), 61);
        // At 2.5 s no bar is drawn, so x 50 shows the ruler column itself.
        EXPECT_TRUE(near(image.pixelColor(50, 244), palette.rulerColumn));
    }
}

TEST_F(NativeTimelineTest, TheKeepToggleAndLabelAppearOnlyFrom24PixelsASecondOnTallSections)
{
    // Kept [0, 0.6) (24 points at 40 px/s, 14.4 at 24) before kept [0.6, 4) and cut [4, 10).
    const KavroTimelineDocument document = KavroTimelineDocument::build(
        {clip(1, 0, 0.6, true, std::nullopt, QString()), clip(2, 0.6, 4, true, std::nullopt, QString()),
         clip(3, 4, 10, false, std::nullopt, QString())},
        QStringLiteral("source-1"), std::nullopt, 10, 1.0 / 30);
    struct Case {
        double zoom;
        bool toggles;
    };
    // 23.9 sits just below the 24 points-a-second threshold and 24 just at it; 4 is the lowest
    // zoom used and 120 the highest.
    for (const Case& c : {Case{4, false}, Case{23.9, false}, Case{24, true}, Case{40, true}, Case{120, true}}) {
        SCOPED_TRACE(c.zoom);
        Calls calls;
        KavroNativeTimelineConfiguration configuration = configured(document, calls);
        configuration.pixelsPerSecond = c.zoom;
        DrawingFixture fixture(configuration);
        ASSERT_DOUBLE_EQ(fixture.controller.pixelsPerSecond(), c.zoom);
        const QImage image = fixture.render();
        const KavroNativeTimelinePalette& palette = fixture.drawing.palette();
        // Inside the toggle's box, clear of the check mark, of the second section.
        const qreal top = 144 + 0.6 * c.zoom;
        const QColor toggle = image.pixelColor(488 - 27 + 4, static_cast<int>(top + 6 + 4));
        EXPECT_EQ(near(toggle, palette.accent), c.toggles);
        // The first section is tall enough for one only at 120 px/s (72 points).
        const QColor firstToggle = image.pixelColor(488 - 27 + 4, 144 + 6 + 4);
        // 0.6 × zoom is the first section's height, and 30 points is the height needed for a
        // toggle: 40 px/s gives 24 points, too short, and 120 px/s gives 72.
        EXPECT_EQ(near(firstToggle, palette.accent), c.zoom * 0.6 >= 30);
    }
}

TEST_F(NativeTimelineTest, HandleLabelsAndRulerSpacing)
{
    EXPECT_EQ(KavroNativeTimelineDrawing::handleLabel(Boundary::start, 65.25), QStringLiteral("\u2261  Start 1:05.250"));
    // A negative time shows as zero, and NaN does too.
    EXPECT_EQ(KavroNativeTimelineDrawing::handleLabel(Boundary::end, -3), QStringLiteral("\u2261  End 0:00.000"));
    EXPECT_EQ(KavroNativeTimelineDrawing::handleLabel(Boundary::end, std::nan("")),
              QStringLiteral("\u2261  End 0:00.000"));
    // Each pair is a zoom and its expected tick spacing: 10 s below 24 px/s, 2 s from 24 up to
    // just below 120, and 1 s from 120.
    const std::pair<double, double> spacings[] = {{4, 10}, {23.99, 10}, {24, 2}, {119.9, 2}, {120, 1}, {240, 1}};
    for (const auto& [zoom, seconds] : spacings)
        EXPECT_EQ(KavroNativeTimelineDrawing::tickSpacing(zoom), seconds) << zoom;
}

TEST_F(NativeTimelineTest, RowLayoutJoinsCloseWordsThatFitAndMergesAShortLastRow)
{
    const QFont font = testFonts().word;
    // Measures a word by laying it out alone in a wide row, so widths come from the same code
    // under test.
    const auto widthOf = [&](const QString& text) {
        return KavroNativeTimelineDrawing::layoutTranscriptRows(font, {token(text, 0, 1)}, 1000, 40)
            .at(0)
            .widths.at(0);
    };
    // Two words side by side with a 4-point gap between them; the cases below use exactly this
    // width, and one point less, to find the row's limit.
    const qreal two = widthOf(QStringLiteral("one")) + widthOf(QStringLiteral("two")) + 4;
    struct Case {
        const char* name;
        QList<Token> tokens;
        qreal width;
        double zoom;
        QList<qsizetype> rowSizes;
    };
    // Each case gives the tokens, the available width, the zoom and the expected token count of
    // each row. A start 0.01 s after the previous end joins and a 0.32 s gap splits. In the third
    // and fourth cases "three" starts 0.55 s × 40 = 22 points below the first word: running to 1.2
    // s it splits off, and ending at 0.8 s it merges.
    const Case cases[] = {
        {"close words join", {token("one", 0, 0.3), token("two", 0.31, 0.6)}, 300, 40, {2}},
        {"a gap of 0.32 s splits", {token("one", 0, 0.3), token("two", 0.62, 0.9)}, 300, 40, {1, 1}},
        {"22 points below the first start splits",
         {token("one", 0, 0.3), token("two", 0.3, 0.5), token("three", 0.55, 1.2)}, 300, 40, {2, 1}},
        {"a short last row merges",
         {token("one", 0, 0.3), token("two", 0.3, 0.5), token("three", 0.55, 0.8)}, 300, 40, {3}},
        {"the width decides", {token("one", 0, 0.3), token("two", 0.31, 0.6)}, two, 40, {2}},
        {"one point less splits", {token("one", 0, 0.3), token("two", 0.31, 0.6)}, two - 1, 40, {1, 1}},
        {"untimed words stand alone",
         {token("one", 0, 0.3, Timing::unavailable), token("two", 0.31, 1)}, 300, 40, {1, 1}},
        {"estimated words join", {token("one", 0, 0.3, Timing::estimated), token("two", 0.31, 0.6)}, 300, 40, {2}},
        {"no width", {token("one", 0, 0.3)}, 0, 40, {}},
        {"no zoom", {token("one", 0, 0.3)}, 300, std::nan(""), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<KavroNativeTranscriptRow> rows =
            KavroNativeTimelineDrawing::layoutTranscriptRows(font, c.tokens, c.width, c.zoom);
        QList<qsizetype> sizes;
        for (const KavroNativeTranscriptRow& row : rows) {
            sizes.append(row.tokens.size());
            // Every row keeps one line and one width per token.
            EXPECT_EQ(row.lines.size(), row.tokens.size());
            EXPECT_EQ(row.widths.size(), row.tokens.size());
        }
        EXPECT_EQ(sizes, c.rowSizes);
    }
}

// Counts the pixels of one colour in a band of rows.
int pixelsLike(const QImage& image, const QRect& band, const QColor& color, int tolerance)
{
    int count = 0;
    // The band includes both edges, because QRect's right() and bottom() are the last pixels
    // inside it.
    for (int y = band.top(); y <= band.bottom(); ++y) {
        for (int x = band.left(); x <= band.right(); ++x)
            count += near(image.pixelColor(x, y), color, tolerance) ? 1 : 0;
    }
    return count;
}

TEST_F(NativeTimelineTest, WordsLightUpAsThePlayheadPassesAndLongWordsStayInTheirRow)
{
    // A spoken word half passed, one still ahead, a very long one, one written
    // right to left and one with combining marks; then an untimed section.
    const QString longWord = QString(3000, QLatin1Char('W'));
    const QList<PhoneAutoEditWord> words{
        {QStringLiteral("spoken"), 0.2, 0.8, 0.9},
        {QStringLiteral("ahead"), 0.9, 1.3, 0.9},
        {longWord, 1.6, 2.1, 0.9},
        {QStringLiteral("\u05E9\u05DC\u05D5\u05DD"), 2.5, 3.0, 0.9},
        {QStringLiteral("e\u0301\u0301\u0301\u0301"), 3.2, 3.7, 0.9},
    };
    Calls calls;
    KavroNativeTimelineConfiguration configuration = configured(twoSections(words), calls);
    configuration.sourceTime = 0.5;   // half of "spoken"
    configuration.pixelsPerSecond = 60;
    DrawingFixture fixture(configuration);
    const KavroNativeTimelinePalette& palette = fixture.drawing.palette();
    const QImage image = fixture.render();
    // With no content offset, time t maps to y 144 + 60 t at this zoom.
    const auto yOf = [](double time) { return static_cast<int>(144 + time * 60); };

    // The current row's words: lit in the accent; the next row's not.
    const QRect spokenBand(133, yOf(0.5) - 9, 300, 18);
    const QRect aheadBand(133, yOf(1.1) - 9, 300, 18);
    EXPECT_GT(pixelsLike(image, spokenBand, palette.accent, 40), 5);
    EXPECT_EQ(pixelsLike(image, aheadBand, palette.accent, 40), 0);
    EXPECT_GT(pixelsLike(image, aheadBand, palette.keptWord, 40), 5);
    // The span bar of the first word is half accent, half grey.
    EXPECT_TRUE(near(image.pixelColor(125, yOf(0.3)), palette.accent, 10));
    EXPECT_FALSE(near(image.pixelColor(125, yOf(0.7)), palette.accent, 60));

    // The long word stops at the text width (lane 368 − 54 from x 133).
    const QRect pastText(133 + 314 + 2, yOf(1.85) - 9, 488 - 133 - 314 - 4, 18);
    EXPECT_GT(pixelsLike(image, QRect(133, yOf(1.85) - 9, 314, 18), palette.keptWord, 40), 50);
    EXPECT_EQ(pixelsLike(image, pastText, palette.keptWord, 60), 0);
    // Right-to-left and combining words are drawn inside their rows.
    EXPECT_GT(pixelsLike(image, QRect(133, yOf(2.75) - 9, 200, 18), palette.keptWord, 60), 5);
    EXPECT_GT(pixelsLike(image, QRect(133, yOf(3.45) - 9, 200, 18), palette.keptWord, 60), 5);
}

TEST_F(NativeTimelineTest, CutWordsShowProgressOnlyWithCutAudio)
{
    // The only word lies in the cut section [4, 10), and the playhead at 4.5 s is halfway through
    // it.
    const QList<PhoneAutoEditWord> words{{QStringLiteral("removed"), 4.2, 4.8, 0.9}};
    for (const bool includesCutAudio : {false, true}) {
        SCOPED_TRACE(includesCutAudio);
        Calls calls;
        KavroNativeTimelineConfiguration configuration = configured(twoSections(words), calls);
        configuration.sourceTime = 4.5;
        configuration.includesCutAudio = includesCutAudio;
        configuration.pixelsPerSecond = 60;
        DrawingFixture fixture(configuration);
        fixture.controller.setContentOffset(240);   // 4 s at the top of the view
        const QImage image = fixture.render();
        // 4.5 s at 60 px/s, moved up by the 240-point offset: y = 144 + 270 − 240 = 174.
        const int y = static_cast<int>(144 + 4.5 * 60 - 240);
        // Progress in the cut accent must appear only when playback includes cut audio.
        EXPECT_EQ(pixelsLike(image, QRect(133, y - 9, 300, 18), fixture.drawing.palette().cutAccent, 40) > 5,
                  includesCutAudio);
    }
}

TEST_F(NativeTimelineTest, ThousandsOfSectionsAtTheLowestZoomLayOutOnlyWhatIsVisible)
{
    QList<ReviewClip> clips;
    QList<PhoneAutoEditWord> words;
    for (int i = 0; i < 5000; ++i) {
        // Alternating kept and cut one-second sections, each with one word in its middle.
        clips.append(clip(i + 1, i, i + 1, i % 2 == 0, std::nullopt, QString()));
        words.append({QStringLiteral("word%1").arg(i), i + 0.1, i + 0.6, 0.9});
    }
    const KavroTimelineDocument document =
        KavroTimelineDocument::build(clips, QStringLiteral("long"), words, 5000, 1.0 / 30);
    for (const double zoom : {4.0, 24.0}) {
        SCOPED_TRACE(zoom);
        Calls calls;
        KavroNativeTimelineConfiguration configuration = configured(document, calls);
        configuration.pixelsPerSecond = zoom;
        DrawingFixture fixture(configuration);
        int laidOut = 0;
        // Wraps the drawing's row layout in a counter, so the test sees how many sections one
        // render lays out.
        fixture.controller.setRowLayout([&](const QList<Token>& tokens, qreal width, double pixelsPerSecond) {
            ++laidOut;
            return KavroNativeTimelineDrawing::layoutTranscriptRows(fixture.drawing.fonts().word, tokens, width,
                                                                    pixelsPerSecond);
        });
        // Scrolls to the middle, 2500 s, so drawing must skip the thousands of sections above and
        // below the view.
        fixture.controller.setContentOffset(2500 * zoom);
        QElapsedTimer timer;
        timer.start();
        fixture.render();
        // kBuildSlowdown scales the two-second budget for slower builds. After the time check, at
        // most 400/24 + 2, about 18 sections may be laid out at 24 px/s, and none at all at 4
        // px/s.
        EXPECT_LT(timer.elapsed(), testing::kBuildSlowdown * 2000);
        // 400 points show 400 / zoom seconds, one section each.
        EXPECT_LE(laidOut, zoom >= 24 ? 400 / zoom + 2 : 0);
    }
}

TEST_F(NativeTimelineTest, FarIntoAnEnormousSourceTheRulerStillEnds)
{
    // At 1e18 s adding 10 s does not change a double: ticks are counted.
    Calls calls;
    KavroNativeTimelineConfiguration configuration = configured(
        KavroTimelineDocument::build({clip(1, 0, 1e18, true, std::nullopt, QString())}, QStringLiteral("far"),
                                     std::nullopt, 1e18, 1.0 / 30),
        calls);
    configuration.pixelsPerSecond = 4;
    DrawingFixture fixture(configuration);
    // At 4 px/s the content is 4e18 points tall; the controller may clamp the offset, so the
    // assertion only requires it to land beyond 3e18.
    fixture.controller.setContentOffset(4e18 - 1000);
    ASSERT_GT(fixture.controller.contentOffset(), 3e18);
    const QImage image = fixture.render();
    // Reaching this check shows that the ruler's loop ended; the pixel past the lane at the top
    // right is plain background.
    EXPECT_TRUE(near(image.pixelColor(495, 10), fixture.drawing.palette().background));

    // The widget's own scroll there keeps its offset, beyond what the scroll
    // bar can hold.
    KavroNativeTimeline timeline(configuration, nullptr, testFonts());
    timeline.resize(600, 420);
    timeline.show();
    QCoreApplication::processEvents();
    // 3e9 + 0.5 is beyond an int scroll bar's range and has a fraction, so only the controller's
    // own offset can hold it exactly; a programmatic scroll must not seek.
    timeline.host()->scrollProgrammatically(3e9 + 0.5);
    EXPECT_DOUBLE_EQ(timeline.host()->controller().contentOffset(), 3e9 + 0.5);
    EXPECT_TRUE(calls.seeks.isEmpty());
}

// The widget ---------------------------------------------------------------------

void settle()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

void sendMouse(QWidget* target, QEvent::Type type, const QPointF& point)
{
    // Press and move hold the left button and release holds none; the event's own button is left
    // for press and release and none for a move.
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, point, target->mapToGlobal(point), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

void sendWheel(QWidget* target, Qt::ScrollPhase phase, int angle = -120)
{
    const QPointF point(300, 200);
    // angle / 4 is the pixel delta; the default negative angle moves the scroll bar to a larger
    // value.
    QWheelEvent event(point, target->mapToGlobal(point), QPoint(0, angle / 4), QPoint(0, angle), Qt::NoButton,
                      Qt::NoModifier, phase, false);
    QApplication::sendEvent(target, &event);
}

struct WidgetFixture {
    explicit WidgetFixture(std::optional<qint64> selectedID = std::nullopt)
        : timeline(makeConfiguration(selectedID), nullptr, testFonts())
    {
        timeline.resize(600, 420);
        timeline.show();
        settle();
    }

    KavroNativeTimelineConfiguration makeConfiguration(std::optional<qint64> selectedID)
    {
        KavroNativeTimelineConfiguration configuration = configured(twoSections(), calls);
        configuration.selectedID = selectedID;
        return configuration;
    }

    KavroTimelineHost& host() { return *timeline.host(); }
    QWidget* viewport() { return timeline.host()->viewport(); }
    // Trim handles exist only for a selected section, so fixtures that use this pass an id.
    QPointF startHandle() { return host().controller().trimHandles().at(0).rect.center(); }

    Calls calls;
    KavroNativeTimeline timeline;
};

TEST_F(NativeTimelineTest, TheScrollBarStaysInsideTheRoundedFrame)
{
    WidgetFixture fixture;
    const QScrollBar* bar = fixture.host().verticalScrollBar();
    ASSERT_TRUE(bar->isVisible());
    for (const QSize size : {QSize(600, 420), QSize(320, 260)}) {
        SCOPED_TRACE(size.width());
        fixture.timeline.resize(size);
        settle();
        // The host's mask is its rounded outline; points outside it are not shown.
        const QRegion shape = fixture.host().mask();
        const QRect scroller(bar->mapTo(&fixture.host(), QPoint()), bar->size());
        ASSERT_EQ(scroller.right(), fixture.host().width() - 1) << "the bar runs along the trailing edge";
        // The corners of the bar are cut away with the host's; its middle shows.
        EXPECT_FALSE(shape.contains(scroller.topRight()));
        EXPECT_FALSE(shape.contains(scroller.bottomRight()));
        EXPECT_TRUE(shape.contains(scroller.center()));
        EXPECT_TRUE(shape.contains(QPoint(fixture.host().width() / 2, fixture.host().height() / 2)));
    }
}

TEST_F(NativeTimelineTest, OnlyTheUsersWheelScrollSeeks)
{
    WidgetFixture fixture;
    // Preconditions for the scroll checks below: enough width for the drawing's layout and a
    // scroll range over 200.
    ASSERT_GT(fixture.host().controller().width(), 420);
    ASSERT_GT(fixture.host().verticalScrollBar()->maximum(), 200);

    // The program's own scrolls: a requested offset, following playback, a zoom.
    fixture.host().scrollProgrammatically(120.25);
    // The scroll bar holds whole points, while the controller keeps the exact fractional offset.
    EXPECT_EQ(fixture.host().verticalScrollBar()->value(), 120);
    EXPECT_DOUBLE_EQ(fixture.host().controller().contentOffset(), 120.25);
    KavroNativeTimelineConfiguration playing = fixture.timeline.configuration();
    playing.isPlaying = true;
    playing.sourceTime = 3;
    fixture.timeline.setConfiguration(playing);
    // Zooming while playing puts source time 3 s, at 80 px/s and after the leading padding, on the
    // playhead line.
    playing.pixelsPerSecond = 80;
    fixture.timeline.setConfiguration(playing);
    EXPECT_NEAR(fixture.host().controller().contentOffset(), 3 * 80 + fixture.host().controller().leadingPadding()
                    - fixture.host().controller().playheadY(), 1e-9);
    fixture.host().verticalScrollBar()->setValue(30);   // the scroll bar dragged: not the wheel
    EXPECT_TRUE(fixture.calls.seeks.isEmpty());

    playing.isPlaying = false;
    fixture.timeline.setConfiguration(playing);
    const int before = fixture.host().verticalScrollBar()->value();
    sendWheel(fixture.viewport(), Qt::NoScrollPhase);
    EXPECT_GT(fixture.host().verticalScrollBar()->value(), before);
    ASSERT_FALSE(fixture.calls.seeks.isEmpty());
    const KavroTimelineNativeController& controller = fixture.host().controller();
    // A wheel scroll seeks to the time under the playhead line: (offset − padding + playheadY) /
    // zoom.
    EXPECT_NEAR(fixture.calls.seeks.last(),
                (controller.contentOffset() - controller.leadingPadding() + controller.playheadY())
                    / controller.pixelsPerSecond(),
                1e-9);
    // A phaseless wheel event does not leave a scroll gesture running.
    EXPECT_FALSE(fixture.host().userIsScrolling());

    // An owner that answers the seek at once with a configuration that
    // follows playback: the timeline's own scroll inside the wheel's does not
    // seek again.
    fixture.calls.seeks.clear();
    KavroNativeTimelineConfiguration answering = fixture.timeline.configuration();
    // This owner answers each seek with a configuration that plays from 2 s later, so the timeline
    // scrolls itself while it is still handling the wheel.
    answering.seek = [&](double time) {
        fixture.calls.seeks.append(time);
        KavroNativeTimelineConfiguration following = fixture.timeline.configuration();
        following.isPlaying = true;
        following.sourceTime = time + 2;
        fixture.timeline.setConfiguration(following);
    };
    fixture.timeline.setConfiguration(answering);
    sendWheel(fixture.viewport(), Qt::NoScrollPhase);
    // No more than two seeks are allowed, so the scroll made inside the seek's answer cannot start
    // a chain of further seeks.
    EXPECT_LE(fixture.calls.seeks.size(), 2);
}

TEST_F(NativeTimelineTest, WheelIsIgnoredDuringADragOrScrubAndMomentumAfterAPress)
{
    {
        WidgetFixture fixture(1);
        const QPointF handle = fixture.startHandle();
        // A press on the handle starts an edit session straight away, a direct press.
        sendMouse(fixture.viewport(), QEvent::MouseButtonPress, handle);
        ASSERT_TRUE(fixture.host().pressIsDirect());
        ASSERT_TRUE(fixture.host().controller().session());
        const int value = fixture.host().verticalScrollBar()->value();
        sendWheel(fixture.viewport(), Qt::NoScrollPhase);
        EXPECT_EQ(fixture.host().verticalScrollBar()->value(), value);
        sendMouse(fixture.viewport(), QEvent::MouseButtonRelease, handle);
    }
    {
        WidgetFixture fixture;
        // The press is at x 40, in the ruler column.
        sendMouse(fixture.viewport(), QEvent::MouseButtonPress, QPointF(40, 200));   // the ruler
        ASSERT_TRUE(fixture.host().controller().pointerScrubbing());
        const qsizetype seeks = fixture.calls.seeks.size();
        const int value = fixture.host().verticalScrollBar()->value();
        sendWheel(fixture.viewport(), Qt::NoScrollPhase);
        EXPECT_EQ(fixture.host().verticalScrollBar()->value(), value);
        EXPECT_EQ(fixture.calls.seeks.size(), seeks);
        sendMouse(fixture.viewport(), QEvent::MouseButtonRelease, QPointF(40, 200));
        EXPECT_FALSE(fixture.host().controller().pointerScrubbing());
    }
    {
        WidgetFixture fixture;
        sendWheel(fixture.viewport(), Qt::ScrollBegin);
        // A gesture begins and its momentum scrolls before any press.
        sendWheel(fixture.viewport(), Qt::ScrollMomentum);   // a flick before any press scrolls
        const int flicked = fixture.host().verticalScrollBar()->value();
        EXPECT_GT(flicked, 0);
        sendMouse(fixture.viewport(), QEvent::MouseButtonPress, QPointF(300, 300));
        sendMouse(fixture.viewport(), QEvent::MouseButtonRelease, QPointF(300, 300));
        // A press stops a running flick: momentum events after it are ignored until a new gesture
        // begins.
        EXPECT_TRUE(fixture.host().ignoresMomentum());
        sendWheel(fixture.viewport(), Qt::ScrollMomentum);
        sendWheel(fixture.viewport(), Qt::ScrollMomentum);
        EXPECT_EQ(fixture.host().verticalScrollBar()->value(), flicked);
        sendWheel(fixture.viewport(), Qt::ScrollBegin);      // a new gesture
        EXPECT_FALSE(fixture.host().ignoresMomentum());
        const int scrolled = fixture.host().verticalScrollBar()->value();
        EXPECT_GT(scrolled, flicked);
        sendWheel(fixture.viewport(), Qt::ScrollMomentum);   // and its own momentum
        EXPECT_GT(fixture.host().verticalScrollBar()->value(), scrolled);
    }
}

TEST_F(NativeTimelineTest, APressIsAClickBelowFivePoints)
{
    struct Case {
        qreal moved;
        bool clicks;
    };
    for (const Case& c : {Case{0, true}, Case{4.9, true}, Case{5, false}, Case{12, false}}) {
        SCOPED_TRACE(c.moved);
        WidgetFixture fixture;
        // Inside the kept section, away from the ruler and the toggle.
        const QPointF down(300, fixture.host().controller().sectionRect(0, 4)->center().y());
        sendMouse(fixture.viewport(), QEvent::MouseButtonPress, down);
        EXPECT_FALSE(fixture.host().pressIsDirect());
        EXPECT_EQ(fixture.host().pressPoint(), std::optional(down));
        // The pointer moves in a 3-4-5 direction, 0.6 and 0.8 of `moved`, so the distance is
        // exactly `moved`; 4.9 stays a click and 5 does not.
        const QPointF up = down + QPointF(c.moved * 0.6, c.moved * 0.8);
        sendMouse(fixture.viewport(), QEvent::MouseButtonRelease, up);
        EXPECT_EQ(fixture.calls.selects, c.clicks ? QList<std::optional<qint64>>{1} : QList<std::optional<qint64>>{});
        // Whether or not it clicked, the release clears the held pointer and the press point.
        EXPECT_FALSE(fixture.host().controller().pointerHeld());
        EXPECT_FALSE(fixture.host().pressPoint());
    }
}

TEST_F(NativeTimelineTest, EscDeactivationHidingAndReparentingEndAnInteraction)
{
    // Four ways to end an interaction; Esc and leaving the application report the end at once,
    // while hiding and reparenting report it only after posted events run.
    enum class End { escape, deactivate, hide, reparent };
    struct Case {
        const char* name;
        End end;
        bool reportedAtOnce;
    };
    const Case cases[] = {
        {"Esc", End::escape, true},
        {"another application", End::deactivate, true},
        {"hidden", End::hide, false},
        {"reparented", End::reparent, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool drag : {true, false}) {
            SCOPED_TRACE(drag ? "drag" : "scrub");
            WidgetFixture fixture(1);
            // A copy of the document from before the drag, so the test can check that ending
            // restores it.
            const KavroTimelineDocument original = *fixture.host().controller().displayDocument();
            const QPointF press = drag ? fixture.startHandle() : QPointF(40, 200);
            sendMouse(fixture.viewport(), QEvent::MouseButtonPress, press);
            // A 40-point move after the press, so a drag changes the displayed document and a
            // scrub keeps going.
            sendMouse(fixture.viewport(), QEvent::MouseMove, press + QPointF(0, 40));
            ASSERT_TRUE(drag ? bool(fixture.host().controller().session())
                             : fixture.host().controller().pointerScrubbing());
            if (drag) {
                ASSERT_NE(*fixture.host().controller().displayDocument(), original);
            }
            // Only the interaction reports made by the ending itself are compared.
            fixture.calls.interactions.clear();

            // Declared before the switch so it outlives the reparented host until the host is
            // returned at the end of the iteration.
            QWidget otherParent;
            switch (c.end) {
            case End::escape: {
                QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(&fixture.host(), &escape);
                break;
            }
            case End::deactivate:
                // The application's signal is emitted directly, in place of a real switch to
                // another application.
                emit qApp->applicationStateChanged(Qt::ApplicationInactive);
                break;
            case End::hide:
                fixture.timeline.hide();
                break;
            case End::reparent:
                fixture.host().setParent(&otherParent);
                break;
            }
            EXPECT_TRUE(fixture.host().controller().isIdle());
            EXPECT_FALSE(fixture.host().pressIsDirect());
            EXPECT_FALSE(fixture.host().pressPoint());
            // Ending an interaction discards the drag's change to the document.
            EXPECT_EQ(*fixture.host().controller().displayDocument(), original);
            EXPECT_EQ(fixture.calls.interactions, c.reportedAtOnce ? QList<bool>{false} : QList<bool>{});
            settle();
            // After posted events each case has reported exactly one end, never two.
            EXPECT_EQ(fixture.calls.interactions, QList<bool>{false});
            // The release that follows commits nothing.
            sendMouse(fixture.viewport(), QEvent::MouseButtonRelease, press + QPointF(0, 40));
            EXPECT_EQ(fixture.calls.commits, 0);
            // The host goes back to the timeline so the fixture is torn down with its usual
            // parent.
            if (c.end == End::reparent)
                fixture.host().setParent(&fixture.timeline);
        }
    }
}

TEST_F(NativeTimelineTest, ADragReleasedCommitsAndFollowsTheAppearance)
{
    WidgetFixture fixture(1);
    const QPointF handle = fixture.startHandle();
    sendMouse(fixture.viewport(), QEvent::MouseButtonPress, handle);
    sendMouse(fixture.viewport(), QEvent::MouseMove, handle + QPointF(0, 40));
    sendMouse(fixture.viewport(), QEvent::MouseButtonRelease, handle + QPointF(0, 40));
    EXPECT_EQ(fixture.calls.commits, 1);
    // One commit, and one interaction that started and then ended.
    EXPECT_EQ(fixture.calls.interactions, (QList<bool>{true, false}));

    // Changing the shared appearance must reach the host's palette without a new configuration.
    KavroAppearance::shared().setColorScheme(KavroColorScheme::light);
    KavroAppearanceState light;
    EXPECT_EQ(fixture.host().drawing().palette().background,
              KavroNativeTimelinePalette::forAppearance(light).background);
    KavroAppearance::shared().setIncreasedContrast(true);
    light.increasedContrast = true;
    EXPECT_EQ(fixture.host().drawing().palette().mutedText, KavroNativeTimelinePalette::forAppearance(light).mutedText);
    // The contrast setting is shared across tests, so it is switched back off here.
    KavroAppearance::shared().setIncreasedContrast(false);
}

// A spoken retake (a first reading broken off, the whole sentence again, a
// second sentence) planned by the auto edit, shown as the review panel shows
// it: the kept reading selected, the playhead inside one of its words. Draws
// it in both schemes; with KAVRO_SCREENSHOT_DIR set the pictures are written
// there (from the window system when there is one, e.g. under Xvfb with
// QT_QPA_PLATFORM=xcb).
TEST_F(NativeTimelineTest, ScreenshotsOfASpokenScriptPlan)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The writer returns the movie's path, its duration and its spoken words, all used below.
    const testing::SpokenScriptMovie spoken = testing::writeSpokenScriptMovie(
        dir.filePath(QStringLiteral("retake.mp4")),
        {{QStringLiteral("Today we measure the"), 1.5},
         {QStringLiteral("Today we measure the light in our quiet studio"), 1.2},
         {QStringLiteral("Then we write down every number we see"), 1.0}});
    const PhoneSilenceAnalysis analysis =
        testing::runTask(PhoneSilenceAnalyzer::measure(spoken.path), std::chrono::seconds(60));
    QList<PhoneAutoEditWord> words = spoken.words;
    // Every word gets a confidence of 0.9, the same value the words in the other tests carry.
    for (PhoneAutoEditWord& word : words)
        word.confidence = 0.9;
    const QString script =
        QStringLiteral("Today we measure the light in our quiet studio. Then we write down every number we see.");
    const auto prepared = KavroScriptTakePlanner::prepare(words, script, {}, spoken.duration);
    const PhoneAutoEditResult plan = KavroScriptTakePlanner::plan(prepared, analysis.levels, double(analysis.fps),
                                                                  {26, 0.4, 0.2, 0.06}, {}, {}, false);
    QList<ReviewClip> clips;
    for (const PhoneAutoEditClip& planned : plan.clips) {
        ReviewClip made;
        made.id = planned.id;
        made.start = planned.start;
        made.end = planned.end;
        // Only a verdict of "keep" keeps a section; any other verdict counts as cut.
        made.keep = planned.verdict == QLatin1String("keep");
        made.transcript = planned.transcript;
        made.reason = planned.why;
        made.flag = planned.flag;
        made.words = planned.words;
        clips.append(made);
    }
    const KavroTimelineDocument document = KavroTimelineDocument::build(
        clips, QStringLiteral("retake"), words, spoken.duration, 1.0 / double(analysis.fps));
    const auto light = std::find_if(words.cbegin(), words.cend(),
                                    [](const PhoneAutoEditWord& w) { return w.word == QLatin1String("light"); });
    ASSERT_NE(light, words.cend());
    // The kept section holding "light" is the reading that gets selected; the playhead is then
    // placed in the middle of that word.
    const auto kept = std::find_if(document.sections().cbegin(), document.sections().cend(), [&](const auto& s) {
        return s.keep && s.start <= light->start && light->end <= s.end;
    });
    ASSERT_NE(kept, document.sections().cend());

    // The application palette is saved so it can be restored after both schemes have been drawn.
    const QPalette originalPalette = QApplication::palette();
    for (const KavroColorScheme scheme : {KavroColorScheme::light, KavroColorScheme::dark}) {
        const char* name = scheme == KavroColorScheme::dark ? "dark" : "light";
        SCOPED_TRACE(name);
        KavroAppearance::shared().setColorScheme(scheme);
        QApplication::setPalette(KavroAppearance::paletteFor(scheme, originalPalette));
        Calls calls;
        KavroNativeTimelineConfiguration configuration = configured(document, calls);
        configuration.analysis = analysis;
        configuration.selectedID = kept->id;
        configuration.pixelsPerSecond = 64;
        configuration.sourceTime = (light->start + light->end) / 2;
        configuration.focus = KavroTimelineFocusRequest::make(configuration.sourceTime);

        QWidget window;
        window.setWindowTitle(QStringLiteral("Review timeline"));
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(16, 16, 16, 16);
        auto* timeline = new KavroNativeTimeline(configuration, &window, testFonts());
        layout->addWidget(timeline);
        window.resize(560, 720);
        window.show();
        // Waits until the window is exposed, then gives it 100 ms to paint before grabbing.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        settle();
        QTest::qWait(100);

        QImage picture = window.grab().toImage();
        // On xcb the picture is taken from the screen instead of from the widget, so it shows the
        // window as the window system has it.
        if (QGuiApplication::platformName() == QLatin1String("xcb") && window.screen())
            picture = window.screen()->grabWindow(window.winId()).toImage();
        ASSERT_FALSE(picture.isNull());
        const KavroNativeTimelinePalette& palette = timeline->host()->drawing().palette();
        // The playhead's dot sits at the ruler's edge on the line at 0.36 × height.
        const KavroTimelineNativeController& controller = timeline->host()->controller();
        const QPoint dot = timeline->host()->viewport()->mapTo(
            &window, QPointF(controller.rulerWidth() - 0.5, controller.playheadY() - 0.5).toPoint());
        EXPECT_TRUE(near(picture.pixelColor(dot), palette.accent, 12));

        const QString folder = qEnvironmentVariable("KAVRO_SCREENSHOT_DIR");
        if (!folder.isEmpty()) {
            QDir().mkpath(folder);
            EXPECT_TRUE(picture.save(QDir(folder).filePath(QStringLiteral("review-timeline-%1.png").arg(QLatin1String(name)))));
        }
    }
    // Restores the palette and the dark scheme that SetUp expects, so later tests start from the
    // same state.
    QApplication::setPalette(originalPalette);
    KavroAppearance::shared().setColorScheme(KavroColorScheme::dark);
}

} // namespace
} // namespace kavro
