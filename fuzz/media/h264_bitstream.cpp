// Feeds arbitrary bytes to the H.264 bitstream helpers: as one NAL unit to
// the SPS reader, and as an Annex B byte stream to the AVCC conversion,
// whose result must walk as AVCC and come back unchanged through Annex B.
#include "media/H264Bitstream.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kavro;
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    if (const auto picture = h264SpsPictureSize(input)) {
        if (picture->width <= 0 || picture->height <= 0)
            std::abort();
    }

    const H264AvccAccessUnit unit = h264AnnexBToAvcc(input);
    const auto units = h264AvccNalUnits(unit.avcc);
    if (!units)
        std::abort();
    const QByteArray annexB = h264AvccToAnnexB(unit.avcc, unit.sps + unit.pps);
    if (unit.avcc.isEmpty() != units->isEmpty() || (annexB.isEmpty() && !(unit.sps + unit.pps + *units).isEmpty()))
        std::abort();
    const H264AvccAccessUnit again = h264AnnexBToAvcc(annexB);
    if (again.avcc != unit.avcc || again.sps != unit.sps || again.pps != unit.pps || again.hasIdrSlice != unit.hasIdrSlice)
        std::abort();

    if (!unit.sps.isEmpty() && !unit.pps.isEmpty()) {
        const QByteArray record = h264AvcConfigurationRecord(unit.sps.first(), unit.pps.first());
        if (!record.isEmpty() && record.size() != 11 + unit.sps.first().size() + unit.pps.first().size())
            std::abort();
        h264SpsPictureSize(unit.sps.first());
    }
    return 0;
}
