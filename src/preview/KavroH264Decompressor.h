#pragma once

#include "media/PixelBuffer.h"
#include "preview/KavroH264PreviewConversions.h"

#include <functional>
#include <memory>

namespace kavro {

class H264Decoder;

// A decompression session for one H.264 format: it takes access units with
// 4-byte NAL lengths and reports each accepted one exactly once.
class KavroH264Decompressor {
public:
    // Status 0 with a picture, or a non-zero status. May run on any
    // thread, also before decode returns.
    using OutputHandler = std::function<void(int status, const PixelBuffer& image)>;

    virtual ~KavroH264Decompressor() = default;

    // 0 when the sample was taken (the handler will run once); otherwise the
    // sample was refused and the handler never runs.
    virtual int decode(const KavroH264CompressedSample& sample, OutputHandler handler) = 0;

    // Ends the session; no handler runs after this returns.
    virtual void invalidate() = 0;
};

// Makes a session for a format; null when none can be made.
using KavroH264DecompressorFactory = std::function<std::unique_ptr<KavroH264Decompressor>(const KavroH264FormatDescription&)>;

// The libavcodec session: decodes within decode() and reports there.
std::unique_ptr<KavroH264Decompressor> makeFFmpegH264Decompressor(const KavroH264FormatDescription& format);

} // namespace kavro
