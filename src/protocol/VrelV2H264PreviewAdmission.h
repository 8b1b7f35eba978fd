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
    // Back to the state of a new admission.
    void reset() { *this = VrelV2H264PreviewAdmission(); }

    bool operator==(const VrelV2H264PreviewAdmission&) const = default;
};

} // namespace kavro
