// Feeds arbitrary bytes to the JPEG decoder as a camera's live-view picture.
// A picture it gives must have the size the header names, within the limit,
// and every pixel must be readable.
#include "media/JpegDecoder.h"
#include "media/JpegEncoder.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kavro;
    static JpegDecoder decoder(2048);
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const PixelBuffer picture = decoder.decodeNV12(input);
    if (picture.isNull())
        return 0;
    const std::optional<JpegPictureSize> header = jpegPictureSize(input);
    if (!header || header->width != picture.width() || header->height != picture.height() || picture.width() > 2048
        || picture.height() > 2048)
        std::abort();
    // The last pixel of every row is there (the sanitizer checks the reads).
    volatile unsigned sum = 0;
    for (int y = 0; y < picture.height(); ++y)
        sum = sum + picture.data(0)[y * picture.stride(0) + picture.width() - 1];
    for (int y = 0; y < (picture.height() + 1) / 2; ++y)
        sum = sum + picture.data(1)[y * picture.stride(1) + ((picture.width() + 1) / 2) * 2 - 1];
    return 0;
}
