/*
 * Moves H.264 preview data between the encoder's output, the wire frame, the decoder's input and
 * the decoded sample, checking each hand-over. A keyframe carries exactly two parameter sets, used
 * as SPS then PPS, and only a keyframe yields a format description. Later frames are turned into
 * decoder samples against that description, which must match their size.
 */
#include "preview/KavroH264PreviewConversions.h"

#include "media/H264Bitstream.h"

namespace kavro {

std::optional<VrelV2H264PreviewFrame> makeH264PreviewFrame(const H264EncodedSample& sample, const QUuid& streamID,
    quint64 sequence, qint32 width, qint32 height)
{
    // A sample whose size differs from the stream's announced size is refused, not resized.
    if (sample.width != width || sample.height != height)
        return std::nullopt;
    if (sample.avcc.isEmpty() || sample.avcc.size() > VrelV2H264PreviewFrame::maximumAVCCBytes)
        return std::nullopt;
    VrelV2H264PreviewFrame frame;
    frame.streamID = streamID;
    frame.sequence = sequence;
    frame.width = width;
    frame.height = height;
    frame.keyframe = sample.keyframe;
    if (sample.keyframe) {
        // Only keyframes carry parameter sets, and they need 4-byte NAL lengths because the format
        // description built from them always states 4; non-keyframes leave parameterSets empty.
        if (sample.parameterSets.size() != 2 || sample.nalUnitHeaderLength != 4)
            return std::nullopt;
        for (const QByteArray& set : sample.parameterSets) {
            if (set.isEmpty() || set.size() > VrelV2H264PreviewFrame::maximumParameterSetBytes)
                return std::nullopt;
        }
        frame.parameterSets = sample.parameterSets;
    }
    if (sample.ptsTimescale <= 0)
        return std::nullopt;
    frame.ptsValue = sample.ptsValue;
    frame.ptsTimescale = sample.ptsTimescale;
    frame.avcc = sample.avcc;
    if (!frame.isValid())
        return std::nullopt;
    return frame;
}

std::optional<KavroH264FormatDescription> makeH264FormatDescription(const VrelV2H264PreviewFrame& frame)
{
    if (!frame.isValid() || !frame.keyframe || frame.parameterSets.size() != 2)
        return std::nullopt;
    // The picture size is read from the SPS itself, so a frame whose declared size disagrees with
    // its SPS gives no format.
    const auto size = h264SpsPictureSize(frame.parameterSets[0]);
    if (!size || size->width != frame.width || size->height != frame.height)
        return std::nullopt;
    return KavroH264FormatDescription { frame.parameterSets[0], frame.parameterSets[1], size->width, size->height, 4 };
}

std::optional<KavroH264CompressedSample> makeH264SampleBuffer(const VrelV2H264PreviewFrame& frame,
    const KavroH264FormatDescription& format)
{
    if (!frame.isValid() || format.width != frame.width || format.height != frame.height)
        return std::nullopt;
    KavroH264CompressedSample sample;
    sample.avcc = frame.avcc;
    sample.ptsValue = frame.ptsValue;
    sample.ptsTimescale = frame.ptsTimescale;
    return sample;
}

std::optional<KavroDecodedPreviewSample> makeDecodedPreviewSample(const PixelBuffer& image, qint64 ptsValue, qint32 ptsTimescale)
{
    if (image.isNull() || ptsTimescale <= 0)
        return std::nullopt;
    return KavroDecodedPreviewSample { image, ptsValue, ptsTimescale };
}

} // namespace kavro
