#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kavro {

// H.264 NAL unit types this code names.
enum H264NalType : int {
    H264NalSlice = 1,
    H264NalIdrSlice = 5,
    H264NalSei = 6,
    H264NalSps = 7,
    H264NalPps = 8,
    H264NalAccessUnitDelimiter = 9,
};

inline int h264NalType(std::uint8_t header)
{
    return header & 0x1F;
}

// One access unit taken out of an Annex B byte stream: every NAL unit but
// parameter sets and access-unit delimiters, each behind a 4-byte big-endian
// length (AVCC), and the parameter sets found on the way, in stream order.
struct H264AvccAccessUnit {
    QByteArray avcc;
    QList<QByteArray> sps;
    QList<QByteArray> pps;
    bool hasIdrSlice = false;
};

// Splits Annex B data (start codes of three or four bytes) into NAL units
// and rewrites it in AVCC form. Empty units and bytes before the first start
// code are skipped; trailing zero bytes of a unit belong to the next start
// code and are dropped.
//
// `buffer` is memory to write the AVCC form into: its bytes are dropped and,
// when nothing else shares it, its allocation is reused. An encoder passes
// back its previous frame's AVCC data, so that every frame is written into
// memory already in place instead of fresh pages.
H264AvccAccessUnit h264AnnexBToAvcc(const std::uint8_t* data, std::size_t size, QByteArray buffer = {});
inline H264AvccAccessUnit h264AnnexBToAvcc(const QByteArray& data)
{
    return h264AnnexBToAvcc(reinterpret_cast<const std::uint8_t*>(data.constData()), static_cast<std::size_t>(data.size()));
}

// The NAL units of an AVCC access unit (4-byte lengths), or nothing when a
// length is zero or runs past the end.
std::optional<QList<QByteArray>> h264AvccNalUnits(const QByteArray& avcc);

// Annex B form of an AVCC access unit with the given parameter sets put in
// front (four-byte start codes); empty when the AVCC walk fails.
QByteArray h264AvccToAnnexB(const QByteArray& avcc, const QList<QByteArray>& parameterSets = {});

// The avcC decoder configuration record for one SPS and one PPS with 4-byte
// NAL lengths; empty when the SPS is shorter than 4 bytes or a set exceeds
// 65,535 bytes.
QByteArray h264AvcConfigurationRecord(const QByteArray& sps, const QByteArray& pps);

struct H264PictureSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const H264PictureSize&, const H264PictureSize&) = default;
};

// The displayed picture size a sequence parameter set announces (coded size
// minus its cropping window), or nothing when the NAL unit is not an SPS or
// does not parse.
std::optional<H264PictureSize> h264SpsPictureSize(const QByteArray& sps);

} // namespace kavro
