/*
 * Builds the camera's glass panel from the application surface, with an optional content widget
 * set inside its rounded corners. It reports its appearance as the shared one with the colour
 * scheme forced to dark.
 */
#include "recording/ui/KavroCameraGlassSurface.h"

#include "style/KavroAppearance.h"

#include <QtWidgets/QVBoxLayout>

namespace kavro {

KavroCameraGlassSurface::KavroCameraGlassSurface(qreal cornerRadius, QWidget* content, QWidget* parent)
    : KavroGlassSurface(cornerRadius, std::nullopt, true, parent)
{
    // Without content the surface gets no layout at all.
    if (!content)
        return;
    auto* layout = new QVBoxLayout(this);
    // The content stays clear of the rounded corners.
    const int inset = static_cast<int>(cornerRadius * 0.3);
    layout->setContentsMargins(inset, inset, inset, inset);
    layout->addWidget(content);
}

KavroAppearanceState KavroCameraGlassSurface::environment() const
{
    // Copies the shared state, so the accessibility settings still follow the application while
    // only the scheme changes.
    KavroAppearanceState state = KavroAppearance::shared().state();
    state.colorScheme = KavroColorScheme::dark;
    return state;
}

} // namespace kavro
