/*
 * Decides, frame by frame, whether a preview frame may be passed on, remembering the last accepted
 * project, stream, sequence and size. Both admit overloads and admitPacket end in admitValid.
 * admitValid turns away a repeated or older frame of the same stream as stale. After any break it
 * takes nothing but a key frame until one arrives.
 */
#include "protocol/VrelV2H264PreviewAdmission.h"

namespace kavro {

VrelV2H264PreviewAdmission::Outcome VrelV2H264PreviewAdmission::admit(const VrelV2H264PreviewFrame& frame, const QUuid& project)
{
    // An invalid frame counts as a break, so the next frame of any kind must be a key frame.
    if (!frame.isValid()) {
        waiting = true;
        return Outcome::needKeyframe;
    }
    return admitValid(project, frame.streamID, frame.sequence, frame.width, frame.height, frame.keyframe);
}

VrelV2H264PreviewAdmission::Outcome VrelV2H264PreviewAdmission::admit(const VrelV2H264PreviewFrame::PacketView& packet)
{
    return admitValid(packet.projectID, packet.streamID, packet.sequence, packet.width, packet.height, packet.keyframe);
}

std::optional<VrelV2H264PreviewAdmission::PacketOutcome> VrelV2H264PreviewAdmission::admitPacket(QByteArrayView packet)
{
    const auto view = VrelV2H264PreviewFrame::readPacket(packet);
    if (!view)
        return std::nullopt;
    PacketOutcome result;
    result.projectID = view->projectID;
    result.outcome = admitValid(view->projectID, view->streamID, view->sequence, view->width, view->height, view->keyframe);
    if (result.outcome == Outcome::accepted)
        result.frame = view->toPacket().frame;
    return result;
}

VrelV2H264PreviewAdmission::Outcome VrelV2H264PreviewAdmission::admitValid(const QUuid& project, const QUuid& frameStream,
    quint64 frameSequence, qint32 frameWidth, qint32 frameHeight, bool keyframe)
{
    bool inOrder = false;
    // Order is judged only within one project and stream. A frame of another project or stream is
    // never stale, but it is not in order either, so only a key frame starts it.
    if (projectID == project && streamID == frameStream && sequence) {
        if (frameSequence <= *sequence)
            return Outcome::stale;
        // Cannot overflow: the stored number is below the frame's.
        inOrder = frameSequence == *sequence + 1;
    }
    // Example: stored sequence 5 at 1280x720. A non-key frame 6 at 1280x720 is accepted. A non-key
    // frame 8 sets waiting, and from then on non-key frames are refused until a key frame arrives.
    if (!keyframe && (!inOrder || waiting || frameWidth != width || frameHeight != height)) {
        waiting = true;
        return Outcome::needKeyframe;
    }
    // Only an accepted frame moves the stored state. A refusal leaves everything but waiting as it
    // was.
    projectID = project;
    streamID = frameStream;
    sequence = frameSequence;
    width = frameWidth;
    height = frameHeight;
    waiting = false;
    return Outcome::accepted;
}

} // namespace kavro
