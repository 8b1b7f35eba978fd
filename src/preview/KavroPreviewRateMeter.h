#pragma once

#include <optional>

namespace kavro {

// Frame rate of a preview stream over windows of at least one second. The
// frame that opens a window is not counted; the one that closes it is.
struct KavroPreviewRateMeter {
    std::optional<double> windowStart;
    long long frameCount = 0;

    // Frames per second when this frame closes a window, else nothing.
    std::optional<double> record(double at);
    void reset();
};

} // namespace kavro
