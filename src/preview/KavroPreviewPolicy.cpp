#include "preview/KavroPreviewPolicy.h"

#include "media/JpegEncoder.h"

#include <algorithm>
#include <cstdint>

namespace kavro::KavroPreviewPolicy {

std::optional<Dimensions> previewDimensions(int width, int height)
{
    if (width < 1 || width > maximumSourceSide || height < 1 || height > maximumSourceSide)
        return std::nullopt;
    const int longSide = std::max(width, height);
    if (longSide <= maximumPreviewSide)
        return Dimensions { width, height };
    // A floating-point scale factor makes floor(L × 1920 / L) come out as 1919
    // for many long sides; integer arithmetic keeps the long side exact.
    auto scaled = [&](int side) {
        const std::int64_t value = std::int64_t(side) * maximumPreviewSide / longSide;
        return std::max<int>(1, static_cast<int>(value));
    };
    return Dimensions { scaled(width), scaled(height) };
}

std::optional<Dimensions> evenPreviewDimensions(int width, int height)
{
    const auto dimensions = previewDimensions(width, height);
    if (!dimensions)
        return std::nullopt;
    // A side of one pixel has no even size below it; making it two would
    // enlarge the picture, which the preview never does.
    if (dimensions->width < 2 || dimensions->height < 2)
        return std::nullopt;
    return Dimensions { dimensions->width & ~1, dimensions->height & ~1 };
}

std::optional<Dimensions> jpegDimensions(const QByteArray& jpeg)
{
    if (jpeg.size() > maximumJpegBytes)
        return std::nullopt;
    const auto size = jpegPictureSize(jpeg);
    if (!size || size->width < 1 || size->width > maximumPreviewSide || size->height < 1 || size->height > maximumPreviewSide)
        return std::nullopt;
    return Dimensions { size->width, size->height };
}

} // namespace kavro::KavroPreviewPolicy
