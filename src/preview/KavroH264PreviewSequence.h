#pragma once

#include "preview/KavroPreviewPolicy.h"
#include "protocol/VrelV2H264PreviewFrame.h"

#include <QtCore/QUuid>

#include <optional>

namespace kavro {

// The continuity of the preview stream being decoded: frames are admitted
// in order, and after any break only a key frame is.
struct KavroH264PreviewSequence {
    std::optional<QUuid> streamID;
    std::optional<quint64> nextSequence;
    bool awaitingKeyframe = true;
    std::optional<KavroPreviewPolicy::Dimensions> dimensions;

    bool admit(const VrelV2H264PreviewFrame& frame);

    friend bool operator==(const KavroH264PreviewSequence&, const KavroH264PreviewSequence&) = default;
};

} // namespace kavro
