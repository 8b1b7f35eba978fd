// Where the controller side's hook for a returning camera leads (the
// selected camera's preview intake is KavroCameraRouterPreviewIntake.cpp;
// the camera side's entries are KavroCameraRouterCommands.cpp and
// KavroCameraRouterPreviewPublishing.cpp). Until its feature fills it in it
// does nothing.

#include "router/KavroCameraRouter.h"

namespace kavro {

void KavroCameraRouter::selectCameraAgain() {}

} // namespace kavro
