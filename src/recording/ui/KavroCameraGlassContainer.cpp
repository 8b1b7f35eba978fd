/*
 * Builds the camera glass group with its fixed panel spacing and the given orientation.
 */
#include "recording/ui/KavroCameraGlassContainer.h"

namespace kavro {

KavroCameraGlassContainer::KavroCameraGlassContainer(Qt::Orientation orientation, QWidget* parent)
    : KavroGlassGroup(panelSpacing, orientation, parent)
{
}

} // namespace kavro
