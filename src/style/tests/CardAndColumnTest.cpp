/*
 * Checks the geometry of readableWidth and kavroGlassCard by placing each at the top of a shown
 * window of known width and reading the positions that layout gave.
 */
#include "style/KavroGlassSurface.h"
#include "style/KavroReadableWidth.h"

#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>
#include <gtest/gtest.h>

#include <cstdlib>

namespace kavro {
namespace {

// A top-level window of the given width laying out `child` at the top.
void layOut(QWidget& window, QWidget* child, int width)
{
    // Zero margins let the child span the whole window width, and the stretch keeps it at the top
    // at its own height.
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
    layout->addStretch(1);
    window.resize(width, 400);
    window.show();
    // Lets the show and layout requests run before the tests read any geometry.
    QApplication::processEvents();
}

TEST(ReadableWidthTest, TheColumnIsAtMostTheLimitAndCentred)
{
    struct Case {
        int window;
        int width;
        int left;
    };
    // A 1200-wide window with a 720 limit leaves 480, split 240 on each side; 500 is under the
    // limit and fills it; 720 is exactly at it.
    for (const Case c : { Case { 1200, 720, 240 }, Case { 500, 500, 0 }, Case { 720, 720, 0 } }) {
        SCOPED_TRACE(c.window);
        QWidget window;
        auto* content = new QWidget;
        content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        QWidget* column = readableWidth(content, 720);
        layOut(window, column, c.window);
        EXPECT_EQ(column->width(), c.window);
        EXPECT_EQ(content->width(), c.width);
        EXPECT_EQ(content->mapTo(&window, QPoint(0, 0)).x(), c.left);
        // What is left over is shared equally (up to the odd point).
        EXPECT_LE(std::abs(c.window - (content->geometry().right() + 1) - c.left), 1);
    }
}

TEST(GlassCardTest, TheCardSpansTheOfferedWidthWithItsContentSixteenPointsIn)
{
    QWidget window;
    auto* label = new QLabel(QStringLiteral("Short"));
    KavroGlassSurface* card = kavroGlassCard(label);
    layOut(window, card, 600);

    EXPECT_EQ(card->cornerRadius(), 18);
    EXPECT_FALSE(card->tint());
    EXPECT_FALSE(card->interactive());
    EXPECT_EQ(card->width(), 600);
    const QRectF shape = card->shapeRect();
    // Insets are measured from shapeRect, the drawn surface, and not from the widget's own edges.
    EXPECT_EQ(label->x() - shape.left(), 16);
    EXPECT_EQ(label->y() - shape.top(), 16);
    EXPECT_EQ(shape.right() - (label->x() + label->width()), 16); // a growable label fills the card
}

TEST(GlassCardTest, ContentThatCannotGrowKeepsToTheLeadingEdgeAndIsCentredVertically)
{
    QWidget window;
    auto* content = new QWidget;
    content->setFixedSize(100, 20);
    KavroGlassSurface* card = kavroGlassCard(content);
    card->setFixedHeight(200);
    layOut(window, card, 600);

    const QRectF shape = card->shapeRect();
    EXPECT_EQ(content->x() - shape.left(), 16);
    // QRect::center rounds down on integer pixels, so 0.5 is added before comparing to the exact
    // QRectF centre, within a pixel.
    EXPECT_NEAR(content->geometry().center().y() + 0.5, shape.center().y(), 1.0);
}

} // namespace
} // namespace kavro
