/*
 * Decides whether a received preview frame may be decoded next, updating the expected sequence and
 * dimensions only when it is accepted.
 */
#include "preview/KavroH264PreviewSequence.h"

#include <limits>

namespace kavro {

bool KavroH264PreviewSequence::admit(const VrelV2H264PreviewFrame& frame)
{
    if (!frame.isValid())
        return false;
    if (streamID && *streamID == frame.streamID && nextSequence && frame.sequence < *nextSequence)
        return false;
    if (!streamID || *streamID != frame.streamID) {
        if (!frame.keyframe)
            return false;
        streamID = frame.streamID;
        awaitingKeyframe = true;
        nextSequence.reset();
    }
    // A gap, for example expecting 8 and receiving 10, forces a wait for a key frame; an accepted
    // key frame 10 then sets the expectation to 11.
    if (nextSequence && *nextSequence != frame.sequence)
        awaitingKeyframe = true;
    const KavroPreviewPolicy::Dimensions size { frame.width, frame.height };
    if (dimensions && !(*dimensions == size))
        awaitingKeyframe = true;
    if (awaitingKeyframe && !frame.keyframe)
        return false;
    // Rejecting the maximum keeps sequence + 1 from wrapping to 0.
    if (frame.sequence == std::numeric_limits<quint64>::max())
        return false;
    awaitingKeyframe = false;
    nextSequence = frame.sequence + 1;
    dimensions = size;
    return true;
}

} // namespace kavro
