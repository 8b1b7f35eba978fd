/*
 * Paints the glass rim over a camera preview. The widget lets every mouse event through and skips
 * the system background, then fills the band outlined by KavroPreviewRimShape with a colour picked
 * from the shared appearance state.
 */
#include "recording/ui/KavroPreviewGlassRim.h"

#include "recording/ui/KavroPreviewRimShape.h"
#include "style/KavroStyles.h"

#include <QtGui/QPainter>

namespace kavro {

KavroPreviewGlassRim::KavroPreviewGlassRim(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

QColor KavroPreviewGlassRim::fill(const KavroAppearanceState& environment, const QPalette& palette)
{
    if (environment.reduceTransparency) {
        const float level = environment.increasedContrast ? 0.65f : 0.25f;
        return QColor::fromRgbF(level, level, level, 1.0f);
    }
    // Thinner than the material of the glass surfaces: the rim only edges
    // the picture.
    const GlassSurfaceLook look = glassSurfaceLook(std::nullopt, environment, palette);
    // When the look has no material, white at alpha 158 of 255 (about 0.62) is used, and halving
    // it gives about 0.31.
    QColor material = look.material.value_or(QColor(255, 255, 255, 158));
    material.setAlphaF(material.alphaF() * 0.5f);
    return material;
}

void KavroPreviewGlassRim::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(KavroPreviewRimShape::path(QRectF(rect())), fill(KavroAppearance::shared().state(), palette()));
}

} // namespace kavro
