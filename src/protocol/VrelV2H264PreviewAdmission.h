#pragma once

#include "protocol/VrelV2H264PreviewFrame.h"

#include <QtCore/QUuid>

#include <optional>

namespace kavro {

// Admits the H.264 frames of one stream direction in order; after any gap
// only a key frame is admitted. Owned by one holder, which serialises calls.
struct VrelV2H264PreviewAdmission {
    enum class Outcome { accepted, needKeyframe, stale };

    std::optional<QUuid> projectID;
    std::optional<QUuid> streamID;
    std::optional<quint64> sequence;
    qint32 width = 0;
    qint32 height = 0;
    bool waiting = true;

    Outcome admit(const VrelV2H264PreviewFrame& frame, const QUuid& projectID);
    // The frame of a packet already read (and so known to be valid), for
    // the project the packet names.
    Outcome admit(const VrelV2H264PreviewFrame::PacketView& packet);

    // What admitting a packet's frame gave.
    struct PacketOutcome {
        Outcome outcome = Outcome::needKeyframe;
        QUuid projectID;
        // Only an accepted frame is copied out of the packet.
        std::optional<VrelV2H264PreviewFrame> frame;
    };

    // decodePacket then admit, in one pass over the packet's bytes: the
    // frame's validity is established while reading and not checked again.
    // Nothing, with the admission unchanged, when the packet does not read.
    std::optional<PacketOutcome> admitPacket(QByteArrayView packet);
    // Back to the state of a new admission.
    void reset() { *this = VrelV2H264PreviewAdmission(); }

    bool operator==(const VrelV2H264PreviewAdmission&) const = default;

private:
    // Admission of a frame already known to be valid.
    Outcome admitValid(const QUuid& project, const QUuid& frameStream, quint64 frameSequence, qint32 frameWidth,
        qint32 frameHeight, bool keyframe);
};

} // namespace kavro
