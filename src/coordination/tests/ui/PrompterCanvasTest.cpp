#include "coordination/ui/KavroPrompterCanvas.h"

#include "base/Clock.h"
#include "coordination/KavroPrompterModel.h"
#include "coordination/tests/ui/PrompterCanvasTestSupport.h"
#include "testing/WorkerPoolHold.h"

#include <QtCore/QThreadPool>
#include <QtGui/QImage>
#include <QtGui/QMouseEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <gtest/gtest.h>

#include <vector>

namespace kavro {
namespace {

struct Report {
    double progress;
    double height;
};

// A shown canvas of a fixed size over a manual clock, recording its reports.
struct Canvas {
    explicit Canvas(const QString& script, double scale = 1.0, QSize size = QSize(400, 400))
        : widget(scale, [this](double progress, double height) { reports.push_back({ progress, height }); }, nullptr,
                 &clock)
    {
        state = KavroPrompterModel::defaultState();
        state.script = script;
        state.fontSize = 60;
        state.sideMargin = 20;
        state.readingLinePosition = 0.25;
        widget.setState(state);
        widget.resize(size);
        widget.show();
        waitForLayout();
    }
    // Changes the state and waits for the layout it asks for.
    void apply(const std::function<void(TeleprompterState&)>& change)
    {
        change(state);
        widget.setState(state);
        waitForLayout();
    }
    void waitForLayout() { testing::waitForLayout(widget); }
    // The picture once every wanted line has its image and the image pool is full.
    QImage image()
    {
        testing::finishCanvas(widget);
        return frame();
    }
    // The picture as the next frame paints it.
    QImage frame() { return widget.grab().toImage().convertToFormat(QImage::Format_RGB32); }

    ManualClock clock;
    std::vector<Report> reports;
    TeleprompterState state;
    KavroPrompterCanvas widget;
};

bool isYellow(QRgb pixel)
{
    return qRed(pixel) > 200 && qGreen(pixel) > 180 && qBlue(pixel) < 60;
}

// Text pixels: light and not yellow.
bool isInk(QRgb pixel)
{
    return qRed(pixel) > 100 && qGreen(pixel) > 100 && qBlue(pixel) > 100;
}

// The box around the text pixels.
QRect inkBounds(const QImage& image)
{
    QRect bounds;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (isInk(image.pixel(x, y)))
                bounds |= QRect(x, y, 1, 1);
    return bounds;
}

int yellowPixels(const QImage& image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += isYellow(image.pixel(x, y)) ? 1 : 0;
    return count;
}

// Text pixels of `a` that differ from `b` flipped left to right and moved by
// `shift` pixels, over all pixels where either has ink.
double mirroredMismatch(const QImage& a, const QImage& b, int shift)
{
    int ink = 0;
    int differ = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const int mx = a.width() - 1 - x + shift;
            const bool inA = isInk(a.pixel(x, y));
            const bool inB = mx >= 0 && mx < b.width() && isInk(b.pixel(mx, y));
            ink += inA || inB ? 1 : 0;
            differ += inA != inB ? 1 : 0;
        }
    return ink ? double(differ) / ink : 0;
}

double bestMirroredMismatch(const QImage& a, const QImage& b)
{
    double best = 1;
    for (int shift : { -1, 0, 1 })
        best = std::min(best, mirroredMismatch(a, b, shift));
    return best;
}

QString numberedLines(int count)
{
    QString script;
    for (int i = 0; i < count; ++i)
        script += QStringLiteral("Line %1 of a long script\n").arg(i);
    return script;
}

TEST(PrompterCanvasTest, AnEmptyScriptShowsThePlaceholderWithoutAReadingLine)
{
    Canvas c{ QString() };
    auto* placeholder = c.widget.findChild<QWidget*>(QStringLiteral("prompterPlaceholder"));
    ASSERT_TRUE(placeholder);
    EXPECT_TRUE(placeholder->isVisible());
    EXPECT_EQ(c.widget.findChild<QLabel*>(QStringLiteral("prompterPlaceholderTitle"))->text(),
              QStringLiteral("Waiting for your script"));
    EXPECT_EQ(c.widget.findChild<QLabel*>(QStringLiteral("prompterPlaceholderDetail"))->text(),
              QStringLiteral("Select this device as the teleprompter from your control device."));
    const QImage image = c.image();
    EXPECT_EQ(yellowPixels(image), 0);
    EXPECT_FALSE(inkBounds(image).isEmpty()); // the placeholder's texts and symbol
    EXPECT_TRUE(c.reports.empty());

    // A script replaces it; emptying the script brings it back and keeps the height.
    c.apply([](TeleprompterState& s) { s.script = QStringLiteral("Hello"); });
    EXPECT_FALSE(placeholder->isVisible());
    ASSERT_GT(c.widget.scroll().contentHeight(), 0);
    const double height = c.widget.scroll().contentHeight();
    c.apply([](TeleprompterState& s) { s.script.clear(); });
    EXPECT_TRUE(placeholder->isVisible());
    EXPECT_EQ(c.widget.scroll().contentHeight(), height);
    EXPECT_EQ(yellowPixels(c.image()), 0);
}

TEST(PrompterCanvasTest, TheReadingLineIsATwoPointYellowRowAcrossTheWholeWidthAboveTheText)
{
    Canvas c(QStringLiteral("WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW"), 1.0, QSize(400, 400));
    c.apply([](TeleprompterState& s) {
        s.sideMargin = 0;
        s.readingLinePosition = 0.3;
    });
    const QImage image = c.image();
    for (int x : { 0, 1, 199, 398, 399 }) {
        SCOPED_TRACE(x);
        EXPECT_TRUE(isYellow(image.pixel(x, 120)));
        EXPECT_TRUE(isYellow(image.pixel(x, 121)));
        EXPECT_FALSE(isYellow(image.pixel(x, 119)));
        EXPECT_FALSE(isYellow(image.pixel(x, 122)));
    }
    EXPECT_EQ(yellowPixels(image), 2 * 400);
    // The first line starts on the reading line and nothing is drawn above it.
    const QRect ink = inkBounds(image);
    EXPECT_GE(ink.top(), 115);
    EXPECT_LE(ink.top(), 150);
}

TEST(PrompterCanvasTest, MirroringFlipsTheTextColumnAndLeavesTheReadingLine)
{
    Canvas plain(QStringLiteral("Left\nFrog"));
    Canvas mirrored(QStringLiteral("Left\nFrog"));
    mirrored.apply([](TeleprompterState& s) { s.mirror = true; });
    const QImage a = plain.image();
    const QImage b = mirrored.image();
    // The text is not symmetric, so a flip shows; the flipped one matches.
    EXPECT_GT(bestMirroredMismatch(a, a), 0.3);
    EXPECT_LT(bestMirroredMismatch(a, b), 0.05);
    EXPECT_EQ(yellowPixels(b), 2 * 400);
    for (int x : { 0, 399 })
        EXPECT_TRUE(isYellow(b.pixel(x, 100)));
    // Unmirroring gives the original picture back, from the same line images.
    const qint64 made = mirrored.widget.renderedLineCount();
    mirrored.apply([](TeleprompterState& s) { s.mirror = false; });
    EXPECT_EQ(mirrored.frame(), a);
    EXPECT_EQ(mirrored.widget.renderedLineCount(), made);
}

TEST(PrompterCanvasTest, TheScriptIsPlainTextNeverMarkup)
{
    Canvas markup(QStringLiteral("<b>x</b>"), 1.0, QSize(800, 400));
    Canvas letter(QStringLiteral("x"), 1.0, QSize(800, 400));
    const QRect drawn = inkBounds(markup.image());
    const QRect alone = inkBounds(letter.image());
    ASSERT_FALSE(alone.isEmpty());
    EXPECT_GT(drawn.width(), 5 * alone.width());
    EXPECT_EQ(markup.widget.lineCount(), 1);
}

TEST(PrompterCanvasTest, ItMeasuresOnceAndReportsTheHeightInUnscaledPoints)
{
    Canvas c(QStringLiteral("One line\nTwo lines\nThree"), 0.5);
    ASSERT_EQ(c.reports.size(), 1u);
    EXPECT_EQ(c.widget.lineCount(), 3);
    EXPECT_DOUBLE_EQ(c.reports[0].height, c.widget.laidOutHeight() / 0.5);
    EXPECT_EQ(c.reports[0].progress, 0);

    // Line spacing adds between lines (at the display scale), not after the last.
    const double before = c.widget.laidOutHeight();
    c.apply([](TeleprompterState& s) { s.lineSpacingScale += 1; });
    EXPECT_NEAR(c.widget.laidOutHeight(), before + 2 * 60 * 1 * 0.5, 0.01);
    // A wider margin wraps into more lines; a tick, a seek or a paint does not re-measure.
    c.reports.clear();
    c.widget.tick();
    c.image();
    EXPECT_TRUE(c.reports.empty());
    c.apply([](TeleprompterState& s) { s.sideMargin = 380; });
    EXPECT_GT(c.widget.lineCount(), 3);
    EXPECT_EQ(c.reports.size(), 1u);
}

TEST(PrompterCanvasTest, PlayingScrollsAtTheScaledSpeedAndPaintsOnlyTheVisibleLines)
{
    Canvas c(numberedLines(2000), 0.5);
    ASSERT_GT(c.widget.lineCount(), 1900);
    c.image();
    const qint64 firstFrame = c.widget.renderedLineCount();
    EXPECT_LE(firstFrame, 12);

    c.apply([](TeleprompterState& s) {
        s.speed = 120;
        s.isPlaying = true;
    });
    c.widget.tick();
    for (int i = 0; i < 120; ++i) {
        c.clock.advance(1.0 / 60);
        c.widget.tick();
    }
    EXPECT_NEAR(c.widget.scroll().offset(), 120 * 0.5 * 2, 1e-6);
    c.image();
    // Two seconds of scrolling showed only the few lines that came into view.
    EXPECT_LE(c.widget.renderedLineCount() - firstFrame, 6);
    // Measured, play, then ten a second: 121 ticks make 20 or 21 reports,
    // depending on where the shown canvas's own timer left the count.
    EXPECT_GE(c.reports.size(), 1u + 1u + 20u);
    EXPECT_LE(c.reports.size(), 1u + 1u + 21u);

    // A seek far down draws only where it lands.
    const qint64 before = c.widget.renderedLineCount();
    c.apply([](TeleprompterState& s) {
        s.seekProgress = 0.9;
        ++s.seekToken;
    });
    c.image();
    EXPECT_LE(c.widget.renderedLineCount() - before, 12);
}

TEST(PrompterCanvasTest, LinesAreDrawnBetweenFramesTheOneOnTheReadingLineFirst)
{
    Canvas c(numberedLines(2000), 0.5);
    c.image();
    c.apply([](TeleprompterState& s) {
        s.seekProgress = 0.6;
        ++s.seekToken;
    });

    // The frame after the seek draws no line image: the text it lands on is
    // missing from it, the reading line is not.
    const qint64 before = c.widget.renderedLineCount();
    QImage frame = c.frame();
    EXPECT_EQ(c.widget.renderedLineCount(), before);
    EXPECT_TRUE(inkBounds(frame).isEmpty());
    EXPECT_EQ(yellowPixels(frame), 2 * 400);

    // One line at a time, the one crossing the reading line (row 100) first.
    ASSERT_TRUE(c.widget.prepareNextLine());
    const QRect first = inkBounds(c.frame());
    EXPECT_NEAR(first.center().y(), 100, 30);
    EXPECT_LT(first.height(), 40);

    // The event loop draws the rest on its own, ending with a full picture.
    for (int turn = 0; turn < 100; ++turn)
        QCoreApplication::processEvents();
    EXPECT_FALSE(c.widget.prepareNextLine());
    frame = c.frame();
    const QRect all = inkBounds(frame);
    EXPECT_LT(all.top(), 10);
    EXPECT_GT(all.bottom(), 390);
}

TEST(PrompterCanvasTest, ANewLayoutAfterAnotherLooksLikeAFreshOne)
{
    // Smaller type draws into the larger images of the script before; larger
    // type must not draw into smaller ones.
    for (const auto& [before, after] : { std::pair{ 60.0, 50.0 }, std::pair{ 40.0, 80.0 } }) {
        SCOPED_TRACE(after);
        Canvas changed(QStringLiteral("Left\nFrog\nWalk"));
        changed.apply([&](TeleprompterState& s) {
            s.mirror = true;
            s.fontSize = before;
        });
        changed.image();
        changed.apply([&](TeleprompterState& s) {
            s.fontSize = after;
            s.script = QStringLiteral("Gold\nLeaf");
        });
        Canvas fresh(QStringLiteral("Gold\nLeaf"));
        fresh.apply([&](TeleprompterState& s) {
            s.mirror = true;
            s.fontSize = after;
        });
        EXPECT_EQ(changed.image(), fresh.image());
    }
}

TEST(PrompterCanvasTest, ANewScriptIsLaidOutOnAWorkerWhileTheOldOneStaysOnScreen)
{
    Canvas c(QStringLiteral("Left\nFrog"));
    const QImage before = c.image();
    const double height = c.widget.laidOutHeight();
    ASSERT_FALSE(inkBounds(before).isEmpty());
    c.reports.clear();

    testing::WorkerPoolHold busy;
    c.state.script = numberedLines(300);
    c.widget.setState(c.state);
    // Neither the call nor the event loop of this thread lays it out: with the
    // workers busy the old layout stays, and so does its picture.
    EXPECT_TRUE(c.widget.layingOut());
    QTest::qWait(100);
    EXPECT_TRUE(c.widget.layingOut());
    EXPECT_EQ(c.widget.lineCount(), 2);
    EXPECT_EQ(c.widget.laidOutHeight(), height);
    EXPECT_EQ(c.frame(), before);
    EXPECT_TRUE(c.reports.empty());

    busy.release();
    c.waitForLayout();
    EXPECT_GE(c.widget.lineCount(), 300);
    ASSERT_FALSE(c.reports.empty());
    EXPECT_DOUBLE_EQ(c.reports.back().height, c.widget.laidOutHeight());
    EXPECT_NE(c.image(), before);
}

TEST(PrompterCanvasTest, BlankLineImagesAreMadeOnAWorker)
{
    // A taller view needs more line images than the pool holds. Fresh memory
    // is slow to hand out, so they come from a worker: while none is free the
    // lines without one wait, and the spares go to the lines nearest the
    // reading line.
    Canvas c(numberedLines(200), 0.5);
    c.image();
    testing::WorkerPoolHold busy;
    c.widget.resize(400, 1600);
    for (int turn = 0; turn < 20; ++turn) {
        QCoreApplication::processEvents();
        c.widget.prepareNextLine();
    }
    EXPECT_TRUE(c.widget.waitsForWorker());
    const QRect waiting = inkBounds(c.frame());
    EXPECT_LT(waiting.top(), 410); // the reading line is at row 400
    EXPECT_LT(waiting.bottom(), 1200);

    busy.release();
    EXPECT_GT(inkBounds(c.image()).bottom(), 1580);
}

TEST(PrompterCanvasTest, ALayoutOvertakenByAnotherChangeIsDropped)
{
    // The script changes twice before a worker is free: to a long script and
    // then to a short one, or back to the one shown. The long one's layout
    // finishes last and must not replace the one wanted.
    const QString shown = QStringLiteral("Left\nFrog\nWalk");
    const QString longScript = numberedLines(3000);
    for (const QString& last : { QStringLiteral("Gold\nLeaf"), shown }) {
        SCOPED_TRACE(last.size());
        Canvas c(shown);
        c.image();
        const int linesBefore = c.widget.lineCount();
        c.reports.clear();
        {
            testing::WorkerPoolHold busy;
            c.state.script = longScript;
            c.widget.setState(c.state);
            c.state.script = last;
            c.widget.setState(c.state);
        }
        QThreadPool::globalInstance()->waitForDone();
        c.waitForLayout();
        QTest::qWait(50);
        EXPECT_FALSE(c.widget.layingOut());
        EXPECT_EQ(c.widget.lineCount(), last == shown ? linesBefore : 2);
        for (const Report& report : c.reports)
            EXPECT_EQ(report.height, c.widget.laidOutHeight());
        EXPECT_EQ(c.widget.scroll().contentHeight(), c.widget.laidOutHeight());
        Canvas fresh(last);
        EXPECT_EQ(c.image(), fresh.image());
    }
}

TEST(PrompterCanvasTest, ASeekThatComesWithANewScriptLandsInTheNewScript)
{
    Canvas c(QStringLiteral("One\nTwo\nThree"), 0.5);
    const double shortHeight = c.widget.laidOutHeight();
    c.apply([](TeleprompterState& s) {
        s.script = numberedLines(2000);
        s.seekProgress = 0.5;
        ++s.seekToken;
    });
    const double height = c.widget.laidOutHeight();
    ASSERT_GT(height, 100 * shortHeight);
    EXPECT_EQ(c.widget.scroll().contentHeight(), height);
    EXPECT_DOUBLE_EQ(c.widget.scroll().offset(), 0.5 * height);
    ASSERT_FALSE(c.reports.empty());
    EXPECT_DOUBLE_EQ(c.reports.back().progress, 0.5);
    EXPECT_DOUBLE_EQ(c.reports.back().height, height / 0.5);

    // The picture is text from edge to edge: the middle of the new script, not
    // its start (which begins at the reading line, row 100).
    const QRect all = inkBounds(c.image());
    EXPECT_LT(all.top(), 10);
    EXPECT_GT(all.bottom(), 390);
}

TEST(PrompterCanvasTest, DragsStartAfterTenPointsAndReportWhenReleased)
{
    Canvas c(QStringLiteral("A\nB\nC\nD\nE\nF"));
    c.reports.clear();
    const auto send = [&](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, c.widget.mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(&c.widget, &event);
    };
    send(QEvent::MouseButtonPress, QPointF(200, 300), Qt::LeftButton);
    send(QEvent::MouseMove, QPointF(203, 292), Qt::LeftButton); // under ten points
    EXPECT_EQ(c.widget.scroll().offset(), 0);
    EXPECT_FALSE(c.widget.scroll().dragging());
    send(QEvent::MouseMove, QPointF(200, 180), Qt::LeftButton);
    EXPECT_EQ(c.widget.scroll().offset(), 120);
    EXPECT_TRUE(c.reports.empty());
    send(QEvent::MouseMove, QPointF(200, 320), Qt::LeftButton);
    EXPECT_EQ(c.widget.scroll().offset(), 0);
    send(QEvent::MouseMove, QPointF(200, 250), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, QPointF(200, 250), Qt::NoButton);
    ASSERT_EQ(c.reports.size(), 1u);
    EXPECT_DOUBLE_EQ(c.reports[0].progress, 50 / c.widget.scroll().contentHeight());

    // A click without moving is no drag and reports nothing.
    send(QEvent::MouseButtonPress, QPointF(200, 300), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, QPointF(200, 300), Qt::NoButton);
    EXPECT_EQ(c.reports.size(), 1u);
}

TEST(PrompterCanvasTest, TheTimerRunsWhileShown)
{
    Canvas c(QStringLiteral("Hello"));
    EXPECT_TRUE(c.widget.timerRunning());
    c.widget.hide();
    EXPECT_FALSE(c.widget.timerRunning());
}

} // namespace
} // namespace kavro
