#pragma once

#include "style/KavroAppearance.h"

#include <QtGui/QColor>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPalette>

#include <optional>

namespace kavro {

// The three shared colours. The accent is the system cyan of the scheme; the
// two backgrounds are the palette's adaptive window and control colours.
QColor guidedAccent(KavroColorScheme scheme = KavroAppearance::shared().colorScheme());
QColor guidedWindowBackground(const QPalette& palette);
QColor guidedControlBackground(const QPalette& palette);

// What a glass surface draws, layer by layer, for one environment.
struct GlassSurfaceLook {
    std::optional<QColor> material;   // translucent "regular material" fill
    std::optional<QColor> fill;       // solid or tint fill above the material
    std::optional<QColor> border;     // 1-pixel border inside the shape
    std::optional<QColor> shadow;     // colour of the drop shadow, when any
    qreal shadowRadius = 10;
    QPointF shadowOffset{0, 4};
};

GlassSurfaceLook glassSurfaceLook(const std::optional<QColor>& tint, const KavroAppearanceState& environment,
                                  const QPalette& palette);

// The layers of the canvas behind a screen.
struct CanvasLook {
    QColor base;
    bool gradients = false;
    qreal linearCyanOpacity = 0;
    qreal linearIndigoOpacity = 0;
    qreal topRadialCyanOpacity = 0;
    qreal bottomRadialIndigoOpacity = 0;
    static constexpr qreal topRadius = 620;
    static constexpr qreal bottomRadius = 680;
};

CanvasLook canvasLook(const KavroAppearanceState& environment, const QPalette& palette);

// Composites `top` (with its alpha) over the opaque `bottom`: the opaque
// colour a translucent layer shows on it.
QColor compositeOver(const QColor& top, const QColor& bottom);

// The rounded rectangle with smoothly curved corners every surface layer uses.
QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius);

// Draws a whole glass surface (shadow, material, fill, border) into `shape`.
void paintGlassSurface(QPainter& painter, const QRectF& shape, qreal cornerRadius, const GlassSurfaceLook& look);

namespace colors {
QColor cyan(KavroColorScheme scheme);
QColor indigo(KavroColorScheme scheme);
// The system red: errors and destructive actions.
QColor red(KavroColorScheme scheme);
// The system orange: warnings.
QColor orange(KavroColorScheme scheme);
// The system green: a device that is ready.
QColor green(KavroColorScheme scheme);
} // namespace colors

} // namespace kavro
