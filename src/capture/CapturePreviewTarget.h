#pragma once

#include "model/KavroRecordingOrientation.h"

#include <QtMultimedia/QVideoFrame>

namespace kavro {

// An on-screen preview of the capture session: it shows the camera's
// pictures turned into the orientation it was attached with, fitted into its
// area with their proportions kept.
//
// The driver holds attached targets weakly, so a target whose owner is gone
// is detached on its own. presentFrame is called on the camera's delivery
// thread for every picture while the target is attached: it must return
// quickly and carry the picture to its own thread itself.
class CapturePreviewTarget {
public:
    virtual ~CapturePreviewTarget() = default;
    virtual void presentFrame(const QVideoFrame& frame, KavroRecordingOrientation orientation) = 0;
};

} // namespace kavro
