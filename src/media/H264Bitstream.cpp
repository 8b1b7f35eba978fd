/*
 * Converts H.264 between Annex B start-code streams and AVCC length-prefixed form, builds the avcC
 * configuration record for one SPS and one PPS, and reads the displayed picture size out of an
 * SPS. The Annex B conversion scans for start codes, moves parameter sets into their own lists and
 * writes every other kept unit behind a 4-byte big-endian length; the reverse walk checks each
 * length before splitting. Size parsing first strips emulation-prevention bytes, then a bit reader
 * walks the SPS fields in order with a sticky failure flag, so one check at the end rejects any
 * read that ran out.
 */
#include "media/H264Bitstream.h"

#include <cstring>
#include <limits>

namespace kavro {

namespace {

// Writes the low 32 bits big-endian: a length of 300 gives the bytes 00 00 01 2C.
void appendLength(QByteArray& out, std::size_t length)
{
    const auto value = static_cast<std::uint32_t>(length);
    const char bytes[4] = { static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
        static_cast<char>(value) };
    out.append(bytes, 4);
}

// Needs four bytes at `at`; h264AvccNalUnits checks that before each call.
std::uint32_t readLength(const QByteArray& data, qsizetype at)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.constData()) + at;
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// Reads the bits of an RBSP (emulation-prevention bytes already removed).
class BitReader {
public:
    explicit BitReader(QByteArray bytes) : m_bytes(std::move(bytes)) {}

    bool failed() const { return m_failed; }
    void fail() { m_failed = true; }

    // Past the end it sets the failure flag and yields 0, so the reads that follow go on without
    // harm and the caller checks failed() once.
    std::uint32_t bit()
    {
        if (m_position >= static_cast<std::size_t>(m_bytes.size()) * 8) {
            m_failed = true;
            return 0;
        }
        const auto byte = static_cast<std::uint8_t>(m_bytes[static_cast<qsizetype>(m_position / 8)]);
        const std::uint32_t value = (byte >> (7 - m_position % 8)) & 1U;
        ++m_position;
        return value;
    }

    std::uint32_t bits(int count)
    {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i)
            value = (value << 1) | bit();
        return value;
    }

    // Exp-Golomb: counts zeros up to the first 1, then reads that many bits as a suffix. Bits
    // 00101 give two zeros and suffix 01, so (1 << 2) - 1 + 1 = 4. More than 31 zeros, or running
    // out of bits, fails.
    std::uint32_t ue()
    {
        int zeros = 0;
        while (bit() == 0) {
            if (m_failed || ++zeros > 31) {
                m_failed = true;
                return 0;
            }
        }
        if (zeros == 0)
            return 0;
        const std::uint64_t value = (std::uint64_t(1) << zeros) - 1 + bits(zeros);
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            m_failed = true;
            return 0;
        }
        return static_cast<std::uint32_t>(value);
    }

    // Odd codes are positive: codes 0, 1, 2, 3, 4 give 0, 1, -1, 2, -2.
    std::int32_t se()
    {
        const std::int64_t code = ue();
        const std::int64_t magnitude = (code + 1) / 2;
        return static_cast<std::int32_t>(code % 2 == 1 ? magnitude : -magnitude);
    }

private:
    QByteArray m_bytes;
    std::size_t m_position = 0;
    bool m_failed = false;
};

// Drops the header byte and each 3 that follows two zero bytes; the zero count restarts after a
// dropped 3, so 00 00 03 00 00 03 loses both 3s.
QByteArray unescapeRbsp(const QByteArray& nal)
{
    QByteArray out;
    out.reserve(nal.size());
    int zeros = 0;
    for (qsizetype i = 1; i < nal.size(); ++i) { // byte 0 is the NAL header
        const auto byte = static_cast<std::uint8_t>(nal[i]);
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.append(static_cast<char>(byte));
    }
    return out;
}

// Only moves the reader past the list. Each scale is the previous one plus a delta, modulo 256;
// once the next scale is 0 the rest repeat the last scale and no further bits are read.
void skipScalingList(BitReader& reader, int size)
{
    int last = 8;
    int next = 8;
    for (int j = 0; j < size && !reader.failed(); ++j) {
        if (next != 0) {
            // A scale step is -128 to 127; anything else is no valid SPS
            // (and would overflow the sum below).
            const std::int32_t delta = reader.se();
            if (delta < -128 || delta > 127) {
                reader.fail();
                return;
            }
            // Adding 256 keeps the sum non-negative before the modulo: last 8 and delta -20 give
            // 244.
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

} // namespace

H264AvccAccessUnit h264AnnexBToAvcc(const std::uint8_t* data, std::size_t size, QByteArray buffer)
{
    H264AvccAccessUnit unit;
    if (!data)
        return unit;
    // Written into while another holder shares it, the buffer would be
    // copied first; fresh memory is cheaper then.
    if (buffer.isDetached()) {
        buffer.resize(0);
        unit.avcc = std::move(buffer);
    }
    // The encoder's output for every frame passes through here on the way to
    // the peer, so the scan looks for zero bytes with memchr and the AVCC
    // form is written once into memory taken once: a length in place of
    // each start code adds at most a byte per unit.
    const auto nextStartCode = [&](std::size_t from) {
        // Returns the offset of the next 00 00 01 at or after `from`, or `size`. A four-byte code
        // 00 00 00 01 is found at its second zero; the first zero stays at the end of the previous
        // unit and is trimmed below.
        while (from + 2 < size) {
            // The search stops two bytes short of the end so that from + 2 stays inside the data.
            const void* zero = std::memchr(data + from, 0, size - 2 - from);
            if (!zero)
                return size;
            from = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - data);
            if (data[from + 1] == 0 && data[from + 2] == 1)
                return from;
            ++from;
        }
        return size;
    };

    std::size_t i = nextStartCode(0);
    if (i < size)
        unit.avcc.reserve(static_cast<qsizetype>(size - i + 64));
    while (i < size) {
        // Skips the three start-code bytes; the unit runs to the next start code.
        const std::size_t begin = i + 3;
        const std::size_t end = nextStartCode(begin);
        std::size_t last = end;
        // A unit made only of zero bytes ends with last == begin and is skipped.
        while (last > begin && data[last - 1] == 0)
            --last;
        if (last > begin) {
            const char* nal = reinterpret_cast<const char*>(data + begin);
            const auto length = static_cast<qsizetype>(last - begin);
            // The type is the low five bits of the header byte. Parameter sets keep their header
            // byte and leave the AVCC data, delimiters are dropped, and an IDR slice marks the
            // unit and falls through to be written like any other unit.
            switch (h264NalType(data[begin])) {
            case H264NalSps:
                unit.sps.append(QByteArray(nal, length));
                break;
            case H264NalPps:
                unit.pps.append(QByteArray(nal, length));
                break;
            case H264NalAccessUnitDelimiter:
                break;
            case H264NalIdrSlice:
                unit.hasIdrSlice = true;
                [[fallthrough]];
            default:
                appendLength(unit.avcc, last - begin);
                unit.avcc.append(nal, length);
                break;
            }
        }
        i = end;
    }
    return unit;
}

// Example: 00 00 00 02 65 88 gives one unit 65 88. One to three bytes left over, a zero length or
// a length past the end rejects the whole access unit, not just the bad part.
std::optional<QList<QByteArray>> h264AvccNalUnits(const QByteArray& avcc)
{
    QList<QByteArray> units;
    qsizetype at = 0;
    while (at < avcc.size()) {
        if (avcc.size() - at < 4)
            return std::nullopt;
        const std::uint32_t length = readLength(avcc, at);
        at += 4;
        // The comparison is made in 64 bits because the length is unsigned.
        if (length == 0 || length > static_cast<std::uint64_t>(avcc.size() - at))
            return std::nullopt;
        units.append(avcc.mid(at, static_cast<qsizetype>(length)));
        at += static_cast<qsizetype>(length);
    }
    return units;
}

// Parameter sets are copied as given, each behind its own start code, ahead of the units.
QByteArray h264AvccToAnnexB(const QByteArray& avcc, const QList<QByteArray>& parameterSets)
{
    const auto units = h264AvccNalUnits(avcc);
    if (!units)
        return {};
    static const QByteArray startCode("\x00\x00\x00\x01", 4);
    QByteArray out;
    for (const QByteArray& set : parameterSets)
        out.append(startCode).append(set);
    for (const QByteArray& nal : *units)
        out.append(startCode).append(nal);
    return out;
}

// Version 1, then profile, compatibility flags and level copied from SPS bytes 1 to 3 (after the
// header byte); the low two bits of 0xFF give the length size minus one, the low five bits of 0xE1
// the SPS count; each set follows its 16-bit big-endian size.
QByteArray h264AvcConfigurationRecord(const QByteArray& sps, const QByteArray& pps)
{
    if (sps.size() < 4 || pps.isEmpty() || sps.size() > 0xFFFF || pps.size() > 0xFFFF)
        return {};
    QByteArray record;
    record.append(char(1)).append(sps[1]).append(sps[2]).append(sps[3]);
    record.append(char(0xFF)); // 4-byte NAL lengths
    record.append(char(0xE1)); // one SPS
    record.append(static_cast<char>(sps.size() >> 8)).append(static_cast<char>(sps.size() & 0xFF)).append(sps);
    record.append(char(1)); // one PPS
    record.append(static_cast<char>(pps.size() >> 8)).append(static_cast<char>(pps.size() & 0xFF)).append(pps);
    return record;
}

std::optional<H264PictureSize> h264SpsPictureSize(const QByteArray& sps)
{
    // The forbidden zero bit must be clear and the type must be 7.
    if (sps.size() < 4 || (static_cast<std::uint8_t>(sps[0]) & 0x80) != 0 || h264NalType(static_cast<std::uint8_t>(sps[0])) != H264NalSps)
        return std::nullopt;
    BitReader r(unescapeRbsp(sps));
    const std::uint32_t profile = r.bits(8);
    r.bits(8); // constraint flags
    r.bits(8); // level
    r.ue();    // seq_parameter_set_id
    std::uint32_t chromaFormat = 1;
    bool separateColourPlanes = false;
    // These profiles carry chroma format, bit depths and scaling lists; for any other profile
    // 4:2:0 (chromaFormat 1) is assumed and these fields are absent.
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139: case 134: case 135:
        chromaFormat = r.ue();
        if (chromaFormat > 3)
            return std::nullopt;
        if (chromaFormat == 3)
            separateColourPlanes = r.bit() != 0;
        r.ue(); // bit_depth_luma_minus8
        r.ue(); // bit_depth_chroma_minus8
        r.bit(); // qpprime_y_zero_transform_bypass_flag
        if (r.bit() != 0) { // seq_scaling_matrix_present_flag
            // 4:4:4 has twelve lists, otherwise eight; the first six have 16 entries, the rest 64.
            const int lists = chromaFormat != 3 ? 8 : 12;
            for (int i = 0; i < lists && !r.failed(); ++i) {
                if (r.bit() != 0)
                    skipScalingList(r, i < 6 ? 16 : 64);
            }
        }
        break;
    default:
        break;
    }
    r.ue(); // log2_max_frame_num_minus4
    const std::uint32_t pocType = r.ue();
    // Type 0 carries one field, type 1 a set of offsets whose cycle count is capped at 255, type 2
    // nothing; any other type is rejected.
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.bit();
        r.se();
        r.se();
        const std::uint32_t cycle = r.ue();
        if (cycle > 255)
            return std::nullopt;
        for (std::uint32_t i = 0; i < cycle && !r.failed(); ++i)
            r.se();
    } else if (pocType != 2) {
        return std::nullopt;
    }
    r.ue(); // max_num_ref_frames
    r.bit(); // gaps_in_frame_num_value_allowed_flag
    // Held in 64 bits so that the +1 and the multiplications below cannot overflow.
    const std::uint64_t widthInMbs = std::uint64_t(r.ue()) + 1;
    const std::uint64_t heightInMapUnits = std::uint64_t(r.ue()) + 1;
    const std::uint32_t frameMbsOnly = r.bit();
    if (frameMbsOnly == 0)
        r.bit(); // mb_adaptive_frame_field_flag
    r.bit(); // direct_8x8_inference_flag
    std::uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.bit() != 0) {
        cropLeft = r.ue();
        cropRight = r.ue();
        cropTop = r.ue();
        cropBottom = r.ue();
    }
    // One check covers every read above, since a failure sticks.
    if (r.failed())
        return std::nullopt;

    // Worked 4:2:0 frame case: width 120 and height 68 macroblocks code 1920x1088; cropUnitY is 2
    // × 1, so cropBottom 4 removes 8 rows, giving 1920x1080.
    const std::uint32_t chromaArrayType = separateColourPlanes ? 0 : chromaFormat;
    const std::uint64_t subWidth = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
    const std::uint64_t subHeight = chromaArrayType == 1 ? 2 : 1;
    // Without frame_mbs_only, map units are field pairs, so heights and vertical crop units
    // double.
    const std::uint64_t fieldFactor = 2 - frameMbsOnly;
    const std::uint64_t cropUnitX = chromaArrayType == 0 ? 1 : subWidth;
    const std::uint64_t cropUnitY = chromaArrayType == 0 ? fieldFactor : subHeight * fieldFactor;

    const std::uint64_t codedWidth = widthInMbs * 16;
    const std::uint64_t codedHeight = heightInMapUnits * 16 * fieldFactor;
    const std::uint64_t cropX = cropUnitX * (cropLeft + cropRight);
    const std::uint64_t cropY = cropUnitY * (cropTop + cropBottom);
    // The limits keep the result within int, and a crop as large as the coded size is rejected.
    if (codedWidth > 1'000'000 || codedHeight > 1'000'000 || cropX >= codedWidth || cropY >= codedHeight)
        return std::nullopt;
    return H264PictureSize { static_cast<int>(codedWidth - cropX), static_cast<int>(codedHeight - cropY) };
}

} // namespace kavro
