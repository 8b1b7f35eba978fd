#pragma once

#include "media/PixelBuffer.h"
#include "media/PixelBufferScaler.h"
#include "preview/KavroCameraPreviewInfo.h"

#include <QtCore/QByteArray>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kavro {

class JpegEncoder;

// Turns a camera picture into one JPEG preview frame of at most 393,216
// bytes, lowering the quality in three fixed steps until it fits. Used on
// its owner's thread.
class KavroFullHDPreviewEncoder {
public:
    struct Frame {
        QByteArray jpeg;
        KavroCameraPreviewInfo info;
    };

    static constexpr std::array<double, 3> qualitySteps { 0.82, 0.76, 0.72 };

    // Compresses a planar 4:2:0 picture at a quality between 0 and 1;
    // empty when it cannot.
    using Compressor = std::function<QByteArray(const I420Planes& picture, double quality)>;

    // With no compressor, libturbojpeg is used.
    explicit KavroFullHDPreviewEncoder(Compressor compressor = {});
    ~KavroFullHDPreviewEncoder();
    KavroFullHDPreviewEncoder(const KavroFullHDPreviewEncoder&) = delete;
    KavroFullHDPreviewEncoder& operator=(const KavroFullHDPreviewEncoder&) = delete;

    // Nothing when the picture is empty or a side is above 8,192, or when no
    // quality step gives a small enough JPEG.
    std::optional<Frame> encode(const PixelBuffer& image);

private:
    Compressor m_compressor;
    std::unique_ptr<JpegEncoder> m_jpeg;
    std::unique_ptr<PixelBufferScaler> m_scaler;
    I420Planes m_planes;
};

} // namespace kavro
