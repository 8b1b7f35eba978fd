/*
 * Checks the preview chrome's drawing rules. The rim path is probed point by point for a small and
 * a large rectangle, plus two degenerate sizes. The glass rim and the camera glass surface are
 * rendered offscreen under each combination of the shared appearance's reduce-transparency and
 * increased-contrast flags, and single pixels are compared. AppearanceScope sets both flags for
 * one case and resets them to false when it goes out of scope, so each case and each later test
 * starts from the default appearance.
 */
#include "recording/ui/KavroCameraGlassContainer.h"
#include "recording/ui/KavroCameraGlassSurface.h"
#include "recording/ui/KavroPreviewGlassRim.h"
#include "recording/ui/KavroPreviewRimShape.h"
#include "style/KavroAppearance.h"

#include <QtGui/QImage>
#include <QtWidgets/QLabel>
#include <gtest/gtest.h>

namespace kavro {
namespace {

// One sample point, whether the rim path must contain it, and a label that SCOPED_TRACE prints if
// the expectation fails.
struct Probe {
    QPointF point;
    bool inRim;
    const char* where;
};

TEST(PreviewChromeTest, TheRimIsABandWithRoundedCorners)
{
    // 40 × 30: outer radius 15 (half the height); inner 28 × 18 with radius 9.
    // 400 × 300: outer radius 28, inner 22. Probes at the corners tell the
    // radii apart: the outer curve passes (3.75, 3.75) and (7, 7), the inner
    // one (8.25, 8.25) and (11.5, 11.5), (13, 13) with a radius of 28.
    const struct {
        QRectF rect;
        QList<Probe> probes;
    } cases[] = {
        {QRectF(0, 0, 40, 30),
         {{{20, 3}, true, "top band"},
          {{37, 15}, true, "right band"},
          {{20, 15}, false, "centre"},
          {{3, 3}, false, "outside the outer corner"},
          {{7, 7}, true, "between the corners"},
          {{9.5, 9.5}, false, "inside the inner corner"},
          {{20, 27}, true, "bottom band"},
          {{41, 15}, false, "outside the rectangle"}}},
        {QRectF(0, 0, 400, 300),
         {{{200, 3}, true, "top band"},
          {{397, 150}, true, "right band"},
          {{200, 150}, false, "centre"},
          {{6, 6}, false, "outside the outer corner"},
          {{10, 10}, true, "between the corners"},
          {{12.3, 12.3}, false, "inside the inner corner"},
          {{200, 7}, false, "just inside the band"},
          {{390, 290}, true, "bottom right between the corners"}}},
    };
    for (const auto& c : cases) {
        const QPainterPath rim = KavroPreviewRimShape::path(c.rect);
        // The fill rule is asserted for every rectangle, alongside the containment probes.
        EXPECT_EQ(rim.fillRule(), Qt::WindingFill);
        for (const Probe& probe : c.probes) {
            // The trace names the case by its width (40 or 400) and the probe label, so a failure
            // says which rectangle and which point.
            SCOPED_TRACE(std::to_string(int(c.rect.width())) + " " + probe.where);
            EXPECT_EQ(rim.contains(probe.point), probe.inRim);
        }
    }
    // Rectangles too small for the band are all rim; an empty one draws nothing.
    EXPECT_TRUE(KavroPreviewRimShape::path(QRectF(0, 0, 10, 40)).contains(QPointF(5, 20)));
    EXPECT_TRUE(KavroPreviewRimShape::path(QRectF(0, 0, 0, 40)).isEmpty());
}

// Sets the two shared appearance flags for the lifetime of one case.
class AppearanceScope {
public:
    AppearanceScope(bool reduceTransparency, bool increasedContrast)
    {
        KavroAppearance::shared().setReduceTransparency(reduceTransparency);
        KavroAppearance::shared().setIncreasedContrast(increasedContrast);
    }
    // Resets to false whatever the flags held before, so the scope assumes the default appearance
    // was in force when it was created.
    ~AppearanceScope()
    {
        KavroAppearance::shared().setReduceTransparency(false);
        KavroAppearance::shared().setIncreasedContrast(false);
    }
};

// The widget drawn alone onto a transparent image.
QImage rendered(QWidget& widget)
{
    // Premultiplied ARGB cleared to transparent: any pixel the widget does not paint reads alpha
    // 0, which the centre check relies on.
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Only DrawChildren is passed, so Qt's window-background fill is skipped and only what the
    // widget paints itself lands in the image.
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

TEST(PreviewChromeTest, GlassFollowsReduceTransparency)
{
    const struct {
        bool reduce;
        bool contrast;
        // With reduce on, the band must be an exact opaque grey, 166 with contrast and 64 without.
        // With reduce off it only has to be partly transparent, whatever the contrast flag.
        int rimGrey; // -1: translucent
    } cases[] = {{true, true, 166}, {true, false, 64}, {false, false, -1}, {false, true, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("reduce ") + (c.reduce ? "on" : "off") + ", contrast " + (c.contrast ? "on" : "off"));
        const AppearanceScope scope(c.reduce, c.contrast);

        KavroPreviewGlassRim rim;
        rim.resize(400, 300);
        EXPECT_TRUE(rim.testAttribute(Qt::WA_TransparentForMouseEvents));
        const QImage rimImage = rendered(rim);
        const QColor band = rimImage.pixelColor(200, 3);
        if (c.rimGrey >= 0) {
            EXPECT_EQ(band, QColor(c.rimGrey, c.rimGrey, c.rimGrey));
        } else {
            EXPECT_GT(band.alpha(), 0);
            EXPECT_LT(band.alpha(), 255);
        }
        EXPECT_EQ(rimImage.pixelColor(200, 150).alpha(), 0); // the picture shows through

        KavroCameraGlassSurface surface(24, new QLabel(QStringLiteral("Zoom")));
        EXPECT_TRUE(surface.interactive());
        EXPECT_EQ(surface.tint(), std::nullopt);
        surface.resize(120, 80);
        // The sample point is 25 below the centre of the surface's shape, so it lies inside the
        // drawn glass and away from the label.
        const QPoint inside = surface.shapeRect().center().toPoint() + QPoint(0, 25);
        const int alpha = rendered(surface).pixelColor(inside).alpha();
        // Reduce transparency must make the glass fully opaque at that point; otherwise some of
        // the picture behind shows through.
        if (c.reduce)
            EXPECT_EQ(alpha, 255);
        else
            EXPECT_LT(alpha, 255);
    }
    // Checked once, after the loop, with the scope gone and the appearance back to its defaults.
    KavroCameraGlassContainer container;
    EXPECT_EQ(container.spacing(), 8);
}

} // namespace
} // namespace kavro
