/*
 * Wraps the libavcodec H.264 decoder as a decompression session that decodes each sample
 * synchronously inside decode.
 */
#include "preview/KavroH264Decompressor.h"

#include "media/H264Decoder.h"

namespace kavro {

namespace {

class FFmpegDecompressor final : public KavroH264Decompressor {
public:
    explicit FFmpegDecompressor(std::unique_ptr<H264Decoder> decoder) : m_decoder(std::move(decoder)) {}

    int decode(const KavroH264CompressedSample& sample, OutputHandler handler) override
    {
        // After invalidate the decoder is gone, so samples are refused with -1 and the handler is
        // not called.
        if (!m_decoder)
            return -1;
        PixelBuffer picture;
        const int status = m_decoder->decode(sample.avcc, picture);
        // The handler gets the decoder's status, so a failed decode is still reported once.
        handler(status, picture);
        return 0;
    }

    void invalidate() override { m_decoder.reset(); }

private:
    std::unique_ptr<H264Decoder> m_decoder;
};

} // namespace

std::unique_ptr<KavroH264Decompressor> makeFFmpegH264Decompressor(const KavroH264FormatDescription& format)
{
    auto decoder = H264Decoder::open(format.sps, format.pps);
    if (!decoder)
        return nullptr;
    return std::make_unique<FFmpegDecompressor>(std::move(decoder));
}

} // namespace kavro
