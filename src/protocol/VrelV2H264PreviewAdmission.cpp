#include "protocol/VrelV2H264PreviewAdmission.h"

namespace kavro {

VrelV2H264PreviewAdmission::Outcome VrelV2H264PreviewAdmission::admit(const VrelV2H264PreviewFrame& frame, const QUuid& project)
{
    if (!frame.isValid()) {
        waiting = true;
        return Outcome::needKeyframe;
    }
    bool inOrder = false;
    if (projectID == project && streamID == frame.streamID && sequence) {
        if (frame.sequence <= *sequence)
            return Outcome::stale;
        // Cannot overflow: the stored number is below the frame's.
        inOrder = frame.sequence == *sequence + 1;
    }
    if (!frame.keyframe && (!inOrder || waiting || frame.width != width || frame.height != height)) {
        waiting = true;
        return Outcome::needKeyframe;
    }
    projectID = project;
    streamID = frame.streamID;
    sequence = frame.sequence;
    width = frame.width;
    height = frame.height;
    waiting = false;
    return Outcome::accepted;
}

} // namespace kavro
