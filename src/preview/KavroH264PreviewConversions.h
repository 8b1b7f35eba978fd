#pragma once

#include "media/H264Encoder.h"
#include "media/PixelBuffer.h"
#include "protocol/VrelV2H264PreviewFrame.h"

#include <QtCore/QByteArray>
#include <QtCore/QUuid>

#include <optional>

namespace kavro {

// What a decoding session is made for: a key frame's SPS and PPS and the
// picture size they announce. Two sessions are interchangeable exactly
// when their descriptions are equal.
struct KavroH264FormatDescription {
    QByteArray sps;
    QByteArray pps;
    int width = 0;
    int height = 0;
    int nalUnitHeaderLength = 4;
    friend bool operator==(const KavroH264FormatDescription&, const KavroH264FormatDescription&) = default;
};

// One access unit ready for a decoding session.
struct KavroH264CompressedSample {
    QByteArray avcc;
    qint64 ptsValue = 0;
    qint32 ptsTimescale = 0;
    // Every preview frame lasts 1/30 s.
    qint64 durationValue = 1;
    qint32 durationTimescale = 30;
};

// A decoded preview picture stamped with its frame's presentation time.
struct KavroDecodedPreviewSample {
    PixelBuffer image;
    qint64 ptsValue = 0;
    qint32 ptsTimescale = 0;
};

// The encoder's output as a bounded preview frame, or nothing when the
// sample is not H.264 of the given size, its payload is outside 1 to
// 524,288 bytes, a key frame lacks exactly two parameter sets of 1 to 8,192
// bytes with 4-byte NAL lengths, its presentation time has no positive
// timescale, or the frame is not valid.
std::optional<VrelV2H264PreviewFrame> makeH264PreviewFrame(const H264EncodedSample& sample, const QUuid& streamID,
    quint64 sequence, qint32 width, qint32 height);

// The format a valid key frame's parameter sets describe, or nothing when
// they do not describe a picture of the frame's size.
std::optional<KavroH264FormatDescription> makeH264FormatDescription(const VrelV2H264PreviewFrame& frame);

// The compressed sample for a valid frame whose size matches the format.
std::optional<KavroH264CompressedSample> makeH264SampleBuffer(const VrelV2H264PreviewFrame& frame,
    const KavroH264FormatDescription& format);

// A displayable sample for a decoded picture; nothing without a picture or
// a positive timescale.
std::optional<KavroDecodedPreviewSample> makeDecodedPreviewSample(const PixelBuffer& image, qint64 ptsValue, qint32 ptsTimescale);

} // namespace kavro
