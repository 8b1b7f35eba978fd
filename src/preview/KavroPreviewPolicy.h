#pragma once

#include <QtCore/QByteArray>

#include <optional>

namespace kavro {

// The preview's size rules, shared by both preview encoders and the
// receiving side.
namespace KavroPreviewPolicy {

struct Dimensions {
    int width = 0;
    int height = 0;
    friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

inline constexpr int maximumSourceSide = 8192;
inline constexpr int maximumPreviewSide = 1920;
inline constexpr qsizetype maximumJpegBytes = 393'216;

// The encoded size for a camera picture: shrunk with its aspect ratio kept
// until the long side is 1920, never enlarged; each side at least 1. Nothing
// when a side is outside 1 to 8,192. Computed in integers, so the long side
// of a shrunk picture is exactly 1920.
std::optional<Dimensions> previewDimensions(int width, int height);

// previewDimensions for a 4:2:0 video encoder: both sides rounded down to
// even numbers. Nothing when previewDimensions gives nothing or a side of
// one pixel.
std::optional<Dimensions> evenPreviewDimensions(int width, int height);

// The size of a received JPEG preview read from its header (the picture is
// not decoded); nothing when it is over 393,216 bytes, unreadable, or a side
// is outside 1 to 1,920.
std::optional<Dimensions> jpegDimensions(const QByteArray& jpeg);

} // namespace KavroPreviewPolicy

} // namespace kavro
