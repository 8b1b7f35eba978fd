// The preview framing on screen: the Qt layout's answers and placement, the
// frame's geometry in a window and what it paints (black, rounded, clipped).

#include "camera/ui/KavroCameraPreviewFrame.h"
#include "camera/ui/KavroCameraPreviewWidgetLayout.h"

#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>
#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace kavro {
namespace {

// 16:9; a maximum height of 200 then gives a widest area of 200 × 16/9 = 355.55…, rounded to 356.
constexpr double kWide = 16.0 / 9.0;

// A widget painted in one solid colour through the palette's Window role, so screenshot pixels can
// be matched to the widget that drew them.
QWidget* filled(const QColor& colour, QWidget* parent = nullptr)
{
    auto* widget = new QWidget(parent);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
    return widget;
}

QWidget* fixedChild(QSize size)
{
    auto* child = new QWidget;
    child->setFixedSize(size);
    return child;
}

// The fitted height is width / ratio, capped at the maximum height: 300 / 1.777… = 168.75 rounds
// to 169, while 500 would give 281.25 and is capped at 200. The width at the cap is 356.
TEST(CameraPreviewWidgetLayout, AnswersTheFittedSizeForEveryWidth)
{
    QWidget host;
    auto* layout = new KavroCameraPreviewWidgetLayout(KavroCameraPreviewLayout(kWide, 200), &host);
    EXPECT_TRUE(layout->hasHeightForWidth());
    EXPECT_EQ(layout->heightForWidth(300), 169);   // 168.75
    EXPECT_EQ(layout->heightForWidth(500), 200);
    EXPECT_EQ(layout->heightForWidth(0), 0);
    EXPECT_EQ(layout->sizeForWidth(500), QSize(356, 200));   // 355.55…
    EXPECT_EQ(layout->sizeHint(), QSize(356, 200));
    EXPECT_EQ(layout->maximumSize(), QSize(356, 200));
    EXPECT_EQ(layout->minimumSize(), QSize(0, 0));
    // The layout asks for extra width only; its height is fixed by the width through the rule.
    EXPECT_EQ(layout->expandingDirections(), Qt::Horizontal);
    // The host widget takes its height-for-width answer from this layout.
    EXPECT_EQ(host.heightForWidth(300), 169);

    // Margins are outside the area.
    layout->setContentsMargins(4, 3, 6, 7);
    // Margins add 10 in each direction. The inner width is 310 − 10 = 300, giving 169 + 10 = 179
    // high. The hint becomes 356 + 10 by 200 + 10.
    EXPECT_EQ(layout->sizeForWidth(310), QSize(310, 179));
    EXPECT_EQ(layout->sizeHint(), QSize(366, 210));

    struct Broken {
        const char* name;
        double ratio;
        double maximumHeight;
    };
    // A ratio or height that is zero, infinite, negative or NaN makes the rule answer an empty 0×0
    // size.
    const Broken broken[] = {
        {"zero ratio", 0, 200},
        {"infinite ratio", std::numeric_limits<double>::infinity(), 200},
        {"negative height", kWide, -200},
        {"height not a number", kWide, std::numeric_limits<double>::quiet_NaN()},
    };
    layout->setContentsMargins(0, 0, 0, 0);
    for (const Broken& b : broken) {
        SCOPED_TRACE(b.name);
        layout->setRule(KavroCameraPreviewLayout(b.ratio, b.maximumHeight));
        EXPECT_EQ(layout->sizeForWidth(300), QSize(0, 0));
        EXPECT_EQ(layout->sizeHint(), QSize(0, 0));
    }
    // A huge but finite area is capped at the largest widget size, not overflowed.
    layout->setRule(KavroCameraPreviewLayout(1e300, 1e300));
    // 300 / 1e300 rounds to a height of 0. With ratio 1 and a 1e12 height, both sides of the hint
    // are capped at QWIDGETSIZE_MAX.
    EXPECT_EQ(layout->sizeForWidth(300), QSize(300, 0));
    layout->setRule(KavroCameraPreviewLayout(1, 1e12));
    EXPECT_EQ(layout->sizeHint(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
}

// Every visible child is offered the whole bounds, clamped to its own minimum and maximum, and
// centred. Half-pixel offsets round down: (355 − 40) / 2 = 157.5 gives 157, and (355 − 400) / 2 =
// −22.5 gives −23. A hidden child is not moved.
TEST(CameraPreviewWidgetLayout, OffersEveryChildTheWholeBoundsAndCentresIt)
{
    QWidget host;
    auto* layout = new KavroCameraPreviewWidgetLayout(KavroCameraPreviewLayout(kWide, 200), &host);
    auto* stretching = new QWidget;
    stretching->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* small = fixedChild(QSize(40, 31));
    auto* large = new QWidget;
    large->setMinimumSize(400, 250);
    auto* capped = new QWidget;
    capped->setMaximumSize(100, 1000);
    auto* hidden = fixedChild(QSize(10, 10));
    for (QWidget* child : {stretching, small, large, capped, hidden})
        layout->addWidget(child);
    hidden->hide();
    const QRect hiddenBefore = hidden->geometry();

    layout->setGeometry(QRect(0, 0, 355, 200));
    EXPECT_EQ(stretching->geometry(), QRect(0, 0, 355, 200));
    EXPECT_EQ(small->geometry(), QRect(157, 84, 40, 31));
    EXPECT_EQ(large->geometry(), QRect(-23, -25, 400, 250));
    // A maximum width of 100 gives (355 − 100) / 2 = 127.5, placed at 127, with the full height of
    // 200.
    EXPECT_EQ(capped->geometry(), QRect(127, 0, 100, 200));
    EXPECT_EQ(hidden->geometry(), hiddenBefore);

    // The bounds given are used as they are, even when not of the ratio.
    layout->setGeometry(QRect(10, 20, 100, 300));
    EXPECT_EQ(stretching->geometry(), QRect(10, 20, 100, 300));
    // Offsets start from the rect's origin: 10 + (100 − 40) / 2 = 40 and 20 + (300 − 31) / 2 =
    // 154.5, placed at 154.
    EXPECT_EQ(small->geometry(), QRect(40, 154, 40, 31));

    EXPECT_EQ(layout->count(), 5);
    // takeAt removes the item and returns it to the caller, who deletes it. Index 4 is past the
    // remaining four items and gives nullptr.
    delete layout->takeAt(0);
    EXPECT_EQ(layout->count(), 4);
    EXPECT_EQ(layout->takeAt(4), nullptr);
}

// The frame widens without limit, but its preview area keeps the ratio and the height cap and is
// centred in it.
TEST(CameraPreviewFrame, TakesAnyWidthAndCentresTheFittedArea)
{
    auto* content = new QWidget;
    content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    KavroCameraPreviewFrame frame(kWide, 200, content);
    frame.show();
    EXPECT_EQ(frame.content(), content);
    EXPECT_EQ(frame.maximumWidth(), QWIDGETSIZE_MAX);
    EXPECT_EQ(frame.sizeHint(), QSize(356, 200));
    EXPECT_EQ(frame.heightForWidth(300), 169);

    struct Case {
        const char* name;
        QSize frame;
        QRect area;
    };
    // The wide frame's area is centred at (500 − 356) / 2 = 72, and the taller frame's at (300 −
    // 200) / 2 = 50. The shorter frame keeps the 169 fitted from its width and overhangs at (100 −
    // 169) / 2 = −34.5, placed at −35.
    const Case cases[] = {
        {"narrow", QSize(300, 169), QRect(0, 0, 300, 169)},
        {"wide", QSize(500, 200), QRect(72, 0, 356, 200)},
        {"taller than needed", QSize(500, 300), QRect(72, 50, 356, 200)},
        {"shorter than needed", QSize(300, 100), QRect(0, -35, 300, 169)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        frame.resize(c.frame);
        EXPECT_EQ(frame.previewRect(), c.area);
        // The content fills the area.
        EXPECT_EQ(content->geometry(), QRect(QPoint(0, 0), c.area.size()));
    }

    // A new shape re-frames at once.
    frame.resize(500, 200);
    frame.setAspectRatio(0.5625);
    // At ratio 0.5625, 200 × 0.5625 = 112.5 rounds to 113, centred at (500 − 113) / 2 = 193.5,
    // placed at 193.
    EXPECT_EQ(frame.previewRect(), QRect(193, 0, 113, 200));   // 112.5 wide
    EXPECT_EQ(content->geometry(), QRect(0, 0, 113, 200));
    frame.setMaximumHeight(100);
    EXPECT_EQ(frame.heightForWidth(500), 100);
    // At a 100 cap, 100 × 0.5625 = 56.25 gives 56 wide, centred at (500 − 56) / 2 = 222 and (200 −
    // 100) / 2 = 50.
    EXPECT_EQ(frame.previewRect(), QRect(222, 50, 56, 100));   // 56.25 wide
    EXPECT_DOUBLE_EQ(frame.aspectRatio(), 0.5625);
    EXPECT_DOUBLE_EQ(frame.maximumHeight(), 100);
}

TEST(CameraPreviewFrame, InAColumnItTakesTheWholeWidthAndTheHeightOfItsArea)
{
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* frame = new KavroCameraPreviewFrame(kWide, 200, new QWidget);
    column->addWidget(frame);
    column->addStretch(1);
    window.resize(640, 480);
    window.show();
    QApplication::processEvents();
    // The column gives the frame its full width of 640 but only the capped height of 200; the area
    // is centred at (640 − 356) / 2 = 142.
    EXPECT_EQ(frame->geometry(), QRect(0, 0, 640, 200));
    EXPECT_EQ(frame->previewRect(), QRect(142, 0, 356, 200));

    window.resize(300, 480);
    QApplication::processEvents();
    // At a width of 300 the height follows the width, 169, and the area fills the frame.
    EXPECT_EQ(frame->geometry(), QRect(0, 0, 300, 169));
    EXPECT_EQ(frame->previewRect(), QRect(0, 0, 300, 169));
}

TEST(CameraPreviewFrame, PaintsBlackAndClipsTheContentToRoundedCorners)
{
    const QColor backdrop(250, 250, 250);
    const QColor red(220, 30, 30);
    const QColor green(30, 200, 60);
    const std::unique_ptr<QWidget> window(filled(backdrop));
    window->resize(400, 200);
    auto* filling = new KavroCameraPreviewFrame(kWide, 100, filled(red), window.get());
    filling->setGeometry(0, 0, 400, 100);
    QWidget* small = filled(green);
    small->setFixedSize(40, 20);
    auto* framing = new KavroCameraPreviewFrame(kWide, 100, small, window.get());
    framing->setGeometry(0, 100, 400, 100);
    window->show();
    QApplication::processEvents();

    const QImage shot = window->grab().toImage();

    // Content that fills the area is cut off at the corners: the backdrop shows there.
    const QRect area = filling->previewRect();
    // With a height of 100 the area is 100 × 16/9 = 177.7… wide, rounded to 178, and centred at
    // (400 − 178) / 2 = 111.
    ASSERT_EQ(area, QRect(111, 0, 178, 100));
    for (const QPoint corner : {area.topLeft(), area.topRight(), area.bottomLeft(), area.bottomRight()})
        EXPECT_EQ(shot.pixelColor(corner), backdrop) << corner.x() << "," << corner.y();
    EXPECT_EQ(shot.pixelColor(area.center()), red);
    // Twenty pixels along the top edge is already red, so the rounding radius stays under 20
    // pixels.
    EXPECT_EQ(shot.pixelColor(area.left() + 20, area.top()), red);   // past the curve
    EXPECT_EQ(shot.pixelColor(area.left() - 1, area.center().y()), backdrop);
    // Outside its area the frame paints nothing: the window's backdrop shows on both sides.
    EXPECT_EQ(shot.pixelColor(area.right() + 1, area.center().y()), backdrop);

    // Smaller content sits in the middle of a black area.
    const QRect black = framing->previewRect().translated(0, 100);
    EXPECT_EQ(shot.pixelColor(black.center()), green);
    // Inside the area but outside the small content, the frame paints black.
    EXPECT_EQ(shot.pixelColor(black.left() + 4, black.center().y()), QColor(Qt::black));
    EXPECT_EQ(shot.pixelColor(black.center().x(), black.top() + 2), QColor(Qt::black));
    // The black area's own corner is also rounded away, showing the backdrop.
    EXPECT_EQ(shot.pixelColor(black.topLeft()), backdrop);
}

} // namespace
} // namespace kavro
